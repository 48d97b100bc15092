/*
 * Computes BLAKE3 digests through the C library and converts them to and from hex text. The
 * one-shot functions build a temporary hasher, feed it once and finalize it, so they share one
 * path with incremental hashing. A hasher's state lives in a raw byte array that is cast to the
 * library's struct at each call, which is why the constructor has to initialise it before any
 * update or finish.
 */
#include "core/util/content_hash.h"

#include <blake3.h>
#include <cstring>

namespace drive {

// A library whose struct outgrows the array must stop the build, or the casts below would write
// past the end of m_state.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher storage is too small");

std::string ContentHash::to_hex() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (size_t i = 0; i < 32; ++i) {
        // The high half of the byte comes first: 0xaf becomes 'a' then 'f'.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

Result<ContentHash> parse_content_hash(std::string_view text)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    if (text.size() != 64)
        return fail(CoreError::invalid_hash(std::string(text)));
    ContentHash hash;
    for (size_t i = 0; i < 32; ++i) {
        int high = digit(text[2 * i]);
        int low = digit(text[2 * i + 1]);
        // The -1 must be caught before the shift. From here both digits are 0 to 15, so "af" gives
        // 10 << 4 | 15 = 175.
        if (high < 0 || low < 0)
            return fail(CoreError::invalid_hash(std::string(text)));
        hash.bytes[i] = uint8_t(high << 4 | low);
    }
    return hash;
}

namespace {

// The C library finds the processor's features on its first compression and keeps them in a
// plain global: first uses on several threads at once (a download's block workers in a fresh
// process) write it together. One compression under a thread-safe static settles it first.
void detect_processor_features_once()
{
    static bool const detected = [] {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        // The update would merely buffer an input of up to 64 bytes, and this hasher is not
        // finalized. Two whole chunks make it compress at once.
        uint8_t const block[2048] = {};
        blake3_hasher_update(&hasher, block, sizeof block);
        return true;
    }();
    (void)detected;
}

}

Blake3Hasher::Blake3Hasher()
{
    detect_processor_features_once();
    blake3_hasher_init(reinterpret_cast<blake3_hasher*>(m_state.data()));
}

void Blake3Hasher::update(std::span<uint8_t const> bytes)
{
    blake3_hasher_update(reinterpret_cast<blake3_hasher*>(m_state.data()), bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes)
{
    update(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
}

ContentHash Blake3Hasher::finish() const
{
    // Finalizing leaves the state as it was, so the hasher can take more bytes and be finished
    // again.
    ContentHash hash;
    blake3_hasher_finalize(reinterpret_cast<blake3_hasher const*>(m_state.data()), hash.bytes.data(), hash.bytes.size());
    return hash;
}

ContentHash blake3_of(std::span<uint8_t const> bytes)
{
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

ContentHash blake3_of(std::string_view bytes)
{
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

size_t ContentHashHash::operator()(ContentHash const& hash) const noexcept
{
    size_t value;
    // Digest bits are already evenly spread, so the leading bytes serve as the table hash. The
    // value depends on the machine's byte order and should not be stored.
    std::memcpy(&value, hash.bytes.data(), sizeof value);
    return value;
}

}
