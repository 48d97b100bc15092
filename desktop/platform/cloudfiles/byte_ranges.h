#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drive {

// A half-open range of byte offsets [begin, end).
struct ByteRange {
    int64_t begin = 0;
    int64_t end = 0;

    int64_t length() const { return end - begin; }
    bool empty() const { return end <= begin; }
    friend bool operator==(ByteRange const&, ByteRange const&) = default;
};

// A set of byte offsets kept as sorted, disjoint, non-touching ranges: which parts of a
// placeholder's content are on disk. Empty ranges are ignored everywhere.
class ByteRanges {
public:
    ByteRanges() = default;

    void add(ByteRange range);
    void remove(ByteRange range);
    // Keeps only what lies inside `range`.
    void clip(ByteRange range);

    bool covers(ByteRange range) const;
    bool intersects(ByteRange range) const;
    // The parts of `range` not in the set, in order.
    std::vector<ByteRange> missing(ByteRange range) const;

    bool empty() const { return m_ranges.empty(); }
    std::vector<ByteRange> const& ranges() const { return m_ranges; }
    int64_t total() const;

    // "0-4096,8192-9000"; the empty set is the empty text.
    std::string encode() const;
    // The inverse of encode(); nothing for text it did not write (unsorted, overlapping,
    // touching or empty ranges, negative numbers, anything else).
    static std::optional<ByteRanges> decode(std::string_view text);

    friend bool operator==(ByteRanges const&, ByteRanges const&) = default;

private:
    std::vector<ByteRange> m_ranges;
};

}
