#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive {

// A 32-byte BLAKE3 digest; its text form is 64 lowercase hex digits, byte 0 first.
struct ContentHash {
    std::array<uint8_t, 32> bytes {};

    std::string to_hex() const;

    friend auto operator<=>(ContentHash const&, ContentHash const&) = default;
    friend bool operator==(ContentHash const&, ContentHash const&) = default;
};

// Exactly 64 characters, each 0-9 or a-f. Anything else (upper case included) fails with
// InvalidHash carrying the whole text.
Result<ContentHash> parse_content_hash(std::string_view text);

// BLAKE3 of a byte string in one call.
ContentHash blake3_of(std::span<uint8_t const> bytes);
ContentHash blake3_of(std::string_view bytes);

// Incremental BLAKE3 for content that arrives in pieces.
class Blake3Hasher {
public:
    Blake3Hasher();
    void update(std::span<uint8_t const> bytes);
    void update(std::string_view bytes);
    ContentHash finish() const;

private:
    // Opaque storage for blake3_hasher (1912 bytes in the C library), kept inline so a hasher
    // costs no allocation.
    alignas(16) std::array<uint8_t, 1920> m_state;
};

struct ContentHashHash {
    size_t operator()(ContentHash const& hash) const noexcept;
};

}
