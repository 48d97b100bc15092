// The chunk module: the core's chunker built for WebAssembly, for the web client's worker. The
// host hands it a source (a Blob in the worker) by number and answers its synchronous reads.
// The answer is the manifest in its JSON form, or an error text, left in `g_answer` for the host.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/manifest/block_sizes.h"
#include "core/manifest/sequential_manifest.h"
#include "core/util/content_hash.h"

#define DRIVE_IMPORT(name) __attribute__((import_module("drive_host"), import_name(name)))
#define DRIVE_EXPORT(name) __attribute__((export_name(name)))

extern "C" {
// The source's length in bytes.
DRIVE_IMPORT("source_size") double drive_source_size(int32_t source);
// Copies the source's bytes [offset, offset + length) to `destination`; answers how many were
// copied, or -1 when the host's reader failed (the host keeps that failure to raise it).
DRIVE_IMPORT("source_read") int32_t drive_source_read(int32_t source, double offset, int32_t length, uint8_t* destination);
}

namespace drive {
namespace {

// The host reads at most this much at once, so a read never holds more than one block's worth.
constexpr size_t slice_limit = chunk_max_size;

// The version of the core this module was built from.
constexpr char core_version[] = "0.1.0";

std::string g_answer;

class HostSource final : public ByteSource {
public:
    HostSource(int32_t source, uint64_t size)
        : m_source(source)
        , m_size(size)
    {
    }

    Result<size_t> read(std::span<uint8_t> buffer) override
    {
        size_t length = size_t(std::min<uint64_t>({ buffer.size(), slice_limit, m_size - m_position }));
        if (length == 0)
            return size_t(0);
        int32_t count = drive_source_read(m_source, double(m_position), int32_t(length), buffer.data());
        if (count < 0)
            return fail(CoreError::io(std::make_error_code(std::errc::io_error), "the file could not be read"));
        if (size_t(count) != length)
            return fail(CoreError::io(std::make_error_code(std::errc::io_error), "source returned a short slice"));
        m_position += length;
        return length;
    }

private:
    int32_t m_source;
    uint64_t m_size;
    uint64_t m_position = 0;
};

void append_number(std::string& text, uint64_t value) { text += std::to_string(value); }

// The manifest's JSON form, keys in the order the service's clients write them.
void write_manifest(ContentManifest const& manifest)
{
    g_answer = "{\"contentHash\":\"" + manifest.content_hash.to_hex() + "\",\"size\":";
    append_number(g_answer, manifest.size);
    g_answer += ",\"blocks\":[";
    for (size_t index = 0; index < manifest.blocks.size(); ++index) {
        auto const& block = manifest.blocks[index];
        if (index > 0)
            g_answer += ',';
        g_answer += "{\"hash\":\"" + block.hash.to_hex() + "\",\"offset\":";
        append_number(g_answer, block.offset);
        g_answer += ",\"size\":";
        append_number(g_answer, block.size);
        g_answer += '}';
    }
    g_answer += "]}";
}

}
}

extern "C" {

// Chunks the host's source: 0 with the manifest's JSON as the answer, 1 with an error text as
// the answer.
DRIVE_EXPORT("chunkBlob") int32_t drive_chunk_blob(int32_t source)
{
    using namespace drive;
    double size = drive_source_size(source);
    // Beyond 2^53 a length is no longer exact as a host number.
    if (!(size >= 0 && size <= 9007199254740992.0)) {
        g_answer = "the file's length is out of range";
        return 1;
    }
    HostSource reader(source, uint64_t(size));
    auto manifest = sequential_content_manifest(reader, chunk_min_size, chunk_avg_size, chunk_max_size);
    if (!manifest) {
        g_answer = manifest.error().to_string();
        return 1;
    }
    write_manifest(*manifest);
    return 0;
}

// Hashes the host's source whole (a downloaded block): 0 with the BLAKE3 digest in hexadecimal as
// the answer, 1 with an error text. The source is read in the same bounded slices as a file.
DRIVE_EXPORT("blockHash") int32_t drive_block_hash(int32_t source)
{
    using namespace drive;
    double size = drive_source_size(source);
    if (!(size >= 0 && size <= 9007199254740992.0)) {
        g_answer = "the block's length is out of range";
        return 1;
    }
    HostSource reader(source, uint64_t(size));
    Blake3Hasher hasher;
    std::string buffer(std::min<uint64_t>(uint64_t(size), slice_limit), '\0');
    for (uint64_t done = 0; done < uint64_t(size);) {
        auto count = reader.read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
        if (!count) {
            g_answer = count.error().to_string();
            return 1;
        }
        hasher.update(std::string_view(buffer.data(), *count));
        done += *count;
    }
    g_answer = hasher.finish().to_hex();
    return 0;
}

DRIVE_EXPORT("answerPointer") char const* drive_answer_pointer() { return drive::g_answer.data(); }
DRIVE_EXPORT("answerLength") int32_t drive_answer_length() { return int32_t(drive::g_answer.size()); }

// The answer's storage is given back once the host has read it, so an idle module holds none.
DRIVE_EXPORT("answerRelease") void drive_answer_release() { std::string().swap(drive::g_answer); }

DRIVE_EXPORT("coreVersion") char const* drive_core_version() { return drive::core_version; }

}
