#pragma once

#include <array>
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

    friend auto operator<=>(Uuid const&, Uuid const&) = default;
    friend bool operator==(Uuid const&, Uuid const&) = default;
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
