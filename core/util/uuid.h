#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive {

// A UUID held as its sixteen bytes. Ordering compares the bytes as unsigned values, first byte
// first, which is the order of every id-keyed map in the core.
struct Uuid {
    std::array<uint8_t, 16> bytes {};

    static constexpr Uuid nil() { return Uuid {}; }
    bool is_nil() const;

    // 36 characters, lowercase, hyphenated 8-4-4-4-12.
    std::string to_string() const;

    // Two big-endian words give the byte order: maps and sorted tables of a million ids compare
    // them tens of millions of times, and a library memcmp call costs more than the comparison.
    friend std::strong_ordering operator<=>(Uuid const& a, Uuid const& b) noexcept
    {
        uint64_t a_high = a.word(0), b_high = b.word(0);
        if (a_high != b_high)
            return a_high < b_high ? std::strong_ordering::less : std::strong_ordering::greater;
        uint64_t a_low = a.word(8), b_low = b.word(8);
        return a_low == b_low ? std::strong_ordering::equal : a_low < b_low ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    friend bool operator==(Uuid const& a, Uuid const& b) noexcept { return a.word(0) == b.word(0) && a.word(8) == b.word(8); }

private:
    // Eight bytes from `offset` as one number, first byte most significant.
    uint64_t word(size_t offset) const noexcept
    {
        uint64_t value;
        __builtin_memcpy(&value, bytes.data() + offset, 8);
        if constexpr (std::endian::native == std::endian::little)
            value = __builtin_bswap64(value);
        return value;
    }
};

// Reads the 36-character hyphenated form, 32 bare hex digits, the hyphenated form in braces,
// or "urn:uuid:" and the hyphenated form; letters in either case. Anything else fails with
// InvalidId carrying the whole text.
Result<Uuid> parse_id(std::string_view text);

// A fresh version 7 UUID. Strictly increasing within the process, across threads and when the
// wall clock steps back: the 42-bit counter carries ids within one millisecond, and the
// timestamp moves on by one when it would overflow.
Uuid new_id();

struct UuidHash {
    size_t operator()(Uuid const& id) const noexcept;
};

}

template<>
struct std::hash<drive::Uuid> : drive::UuidHash { };
