/*
 * Keeps a set of byte offsets as a sorted vector of ranges that neither overlap nor touch. Adding,
 * removing, clipping and decoding all preserve that order, and the queries rely on it to search by
 * halves, stop early or look at a single range. The text form has exactly one spelling for each
 * set, and decoding refuses any other.
 */
#include "desktop/platform/cloudfiles/byte_ranges.h"

#include <algorithm>
#include <charconv>

namespace drive {

// With 10-20 and 30-40 stored, adding 15-35 starts at 10-20, grows to 10-35, then takes in 30-40
// and ends as 10-40.
void ByteRanges::add(ByteRange range)
{
    if (range.empty())
        return;
    // The first range that ends at or after range.begin may touch it; merge every range that
    // starts at or before range.end.
    auto first = std::lower_bound(m_ranges.begin(), m_ranges.end(), range.begin,
        [](ByteRange const& existing, int64_t begin) { return existing.end < begin; });
    auto last = first;
    while (last != m_ranges.end() && last->begin <= range.end) {
        range.begin = std::min(range.begin, last->begin);
        range.end = std::max(range.end, last->end);
        ++last;
    }
    // erase returns the place where the merged ranges stood, so inserting there keeps the order;
    // when nothing was merged it is simply the sorted position.
    first = m_ranges.erase(first, last);
    m_ranges.insert(first, range);
}

void ByteRanges::remove(ByteRange range)
{
    if (range.empty())
        return;
    std::vector<ByteRange> kept;
    // At most one range can be split in two, which happens when `range` lies strictly inside it:
    // 0-10 without 3-5 leaves 0-3 and 5-10. Hence the one extra place.
    kept.reserve(m_ranges.size() + 1);
    for (auto const& existing : m_ranges) {
        if (existing.end <= range.begin || existing.begin >= range.end) {
            kept.push_back(existing);
            continue;
        }
        if (existing.begin < range.begin)
            kept.push_back({ existing.begin, range.begin });
        if (existing.end > range.end)
            kept.push_back({ range.end, existing.end });
    }
    m_ranges = std::move(kept);
}

// Intersects each stored range with `range`; an empty `range` therefore leaves the set empty.
void ByteRanges::clip(ByteRange range)
{
    std::vector<ByteRange> kept;
    for (auto const& existing : m_ranges) {
        ByteRange part { std::max(existing.begin, range.begin), std::min(existing.end, range.end) };
        if (!part.empty())
            kept.push_back(part);
    }
    m_ranges = std::move(kept);
}

bool ByteRanges::covers(ByteRange range) const
{
    if (range.empty())
        return true;
    // Stored ranges never touch, so a covered range must lie within a single one, and only the
    // last that begins at or before range.begin can hold it. For 5-21 in 0-10,20-30 that is 0-10,
    // which ends too early.
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), range.begin,
        [](int64_t begin, ByteRange const& existing) { return begin < existing.begin; });
    if (it == m_ranges.begin())
        return false;
    --it;
    return it->begin <= range.begin && it->end >= range.end;
}

bool ByteRanges::intersects(ByteRange range) const
{
    if (range.empty())
        return false;
    for (auto const& existing : m_ranges) {
        if (existing.begin >= range.end)
            break;
        if (existing.end > range.begin)
            return true;
    }
    return false;
}

// `position` is the first offset not yet accounted for. Asking for 5-35 in 0-10,20-30 moves it to
// 10, reports 10-20, moves it to 30 and reports 30-35 after the loop.
std::vector<ByteRange> ByteRanges::missing(ByteRange range) const
{
    std::vector<ByteRange> gaps;
    if (range.empty())
        return gaps;
    int64_t position = range.begin;
    for (auto const& existing : m_ranges) {
        if (existing.end <= position)
            continue;
        if (existing.begin >= range.end)
            break;
        if (existing.begin > position)
            gaps.push_back({ position, existing.begin });
        position = std::max(position, existing.end);
        if (position >= range.end)
            break;
    }
    if (position < range.end)
        gaps.push_back({ position, range.end });
    return gaps;
}

int64_t ByteRanges::total() const
{
    int64_t sum = 0;
    for (auto const& range : m_ranges)
        sum += range.length();
    return sum;
}

std::string ByteRanges::encode() const
{
    std::string text;
    for (auto const& range : m_ranges) {
        if (!text.empty())
            text += ',';
        text += std::to_string(range.begin);
        text += '-';
        text += std::to_string(range.end);
    }
    return text;
}

std::optional<ByteRanges> ByteRanges::decode(std::string_view text)
{
    ByteRanges result;
    if (text.empty())
        return result;
    char const* position = text.data();
    char const* end = text.data() + text.size();
    auto number = [&](int64_t& value) {
        // from_chars would accept a minus sign, so a digit is required first; a number too large
        // for int64_t fails through `error`.
        if (position == end || *position < '0' || *position > '9')
            return false;
        auto [next, error] = std::from_chars(position, end, value);
        if (error != std::errc())
            return false;
        position = next;
        return true;
    };
    while (true) {
        ByteRange range;
        if (!number(range.begin) || position == end || *position != '-')
            return std::nullopt;
        ++position;
        if (!number(range.end) || range.end <= range.begin)
            return std::nullopt;
        // Equal ends are refused as well: "0-4,4-8" would be written as "0-8".
        if (!result.m_ranges.empty() && result.m_ranges.back().end >= range.begin)
            return std::nullopt;
        result.m_ranges.push_back(range);
        if (position == end)
            return result;
        if (*position != ',')
            return std::nullopt;
        // A range must follow the comma, so "0-5," fails at the next number.
        ++position;
    }
}

}
