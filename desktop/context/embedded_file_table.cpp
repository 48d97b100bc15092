#include "desktop/context/embedded_file_table.h"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

#include "desktop/context/web_path_hash.h"

namespace drive {

namespace {

constexpr size_t buffer_size = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}

std::optional<std::vector<uint8_t>> decode_stored_file(std::span<uint8_t const> stored)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;
    std::vector<uint8_t> decoded;
    decoded.reserve(stored.size());
    std::array<uint8_t, buffer_size> output;
    size_t offset = 0;
    for (;;) {
        size_t input_size = std::min(buffer_size, stored.size() - offset);
        uint8_t const* input = stored.data() + offset;
        size_t available_in = input_size;
        BrotliDecoderResult result;
        do {
            uint8_t* next_out = output.data();
            size_t available_out = output.size();
            result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &input, &available_out, &next_out, nullptr);
            decoded.insert(decoded.end(), output.data(), next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        offset += input_size - available_in;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not what the build stored.
            if (offset != stored.size())
                return std::nullopt;
            return decoded;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (offset == stored.size())
                return std::nullopt;  // cut short
            break;
        default:
            return std::nullopt;
        }
    }
}

std::optional<EmbeddedEntry> EmbeddedFileTable::find(std::string_view path) const
{
    auto entries = m_data.entries;
    if (entries.empty() || m_data.displacements.empty())
        return std::nullopt;
    uint32_t slot = web_path_slot(path, m_data.salt, m_data.displacements, static_cast<uint32_t>(entries.size()));
    EmbeddedEntry const& entry = entries[slot];
    if (entry.path != path)
        return std::nullopt;
    return entry;
}

std::optional<std::vector<uint8_t>> EmbeddedFileTable::get(std::string_view path) const
{
    auto entry = find(path);
    if (!entry)
        return std::nullopt;
    return decode_stored_file(entry->stored);
}

std::vector<std::string_view> EmbeddedFileTable::script_hashes(std::string_view page) const
{
    std::vector<std::string_view> hashes(m_data.global_script_hashes.begin(), m_data.global_script_hashes.end());
    for (auto const& own : m_data.page_script_hashes) {
        if (own.page == page) {
            hashes.insert(hashes.end(), own.hashes.begin(), own.hashes.end());
            break;
        }
    }
    return hashes;
}

}
