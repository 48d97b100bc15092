/*
 * Exercises the set of byte ranges through its text form, its queries and its decoder. Edits are
 * written as short lists of steps whose encoded result is compared with a literal, which checks
 * order and merging at once.
 */
#include "desktop/platform/cloudfiles/byte_ranges.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

// Applies the steps in order to an empty set: '+' adds, '-' removes, and any other character clips
// (the tests use 'c').
std::string after(std::initializer_list<std::pair<char, ByteRange>> steps)
{
    ByteRanges ranges;
    for (auto [operation, range] : steps) {
        if (operation == '+')
            ranges.add(range);
        else if (operation == '-')
            ranges.remove(range);
        else
            ranges.clip(range);
    }
    return ranges.encode();
}

TEST(ByteRanges, AddMergesTouchingAndOverlappingRanges)
{
    EXPECT_EQ(after({ { '+', { 10, 20 } }, { '+', { 0, 5 } } }), "0-5,10-20");
    EXPECT_EQ(after({ { '+', { 10, 20 } }, { '+', { 20, 30 } } }), "10-30");
    EXPECT_EQ(after({ { '+', { 10, 20 } }, { '+', { 30, 40 } }, { '+', { 15, 35 } } }), "10-40");
    EXPECT_EQ(after({ { '+', { 10, 20 } }, { '+', { 30, 40 } }, { '+', { 0, 100 } } }), "0-100");
    // The empty range 12-12 changes nothing.
    EXPECT_EQ(after({ { '+', { 10, 20 } }, { '+', { 12, 12 } } }), "10-20");
    EXPECT_EQ(after({ { '+', { 0, 10 } }, { '-', { 3, 5 } } }), "0-3,5-10");
    EXPECT_EQ(after({ { '+', { 0, 10 } }, { '+', { 20, 30 } }, { '-', { 5, 25 } } }), "0-5,25-30");
    EXPECT_EQ(after({ { '+', { 0, 10 } }, { '-', { 0, 10 } } }), "");
    EXPECT_EQ(after({ { '+', { 0, 10 } }, { '+', { 20, 30 } }, { 'c', { 5, 22 } } }), "5-10,20-22");
}

// The set has a gap from 10 to 20. Since ends are exclusive, 10-20 fits that gap without meeting
// either neighbour, and offset 30 is already outside.
TEST(ByteRanges, CoversAndMissing)
{
    ByteRanges ranges;
    ranges.add({ 0, 10 });
    ranges.add({ 20, 30 });
    EXPECT_TRUE(ranges.covers({ 0, 10 }));
    EXPECT_TRUE(ranges.covers({ 22, 25 }));
    EXPECT_TRUE(ranges.covers({ 40, 40 }));
    EXPECT_FALSE(ranges.covers({ 5, 21 }));
    EXPECT_FALSE(ranges.covers({ 30, 31 }));
    EXPECT_TRUE(ranges.intersects({ 9, 12 }));
    EXPECT_FALSE(ranges.intersects({ 10, 20 }));
    auto gaps = ranges.missing({ 5, 35 });
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0], (ByteRange { 10, 20 }));
    EXPECT_EQ(gaps[1], (ByteRange { 30, 35 }));
    EXPECT_TRUE(ranges.missing({ 0, 10 }).empty());
    EXPECT_EQ(ranges.total(), 20);
}

TEST(ByteRanges, DecodeAcceptsOnlyWhatEncodeWrites)
{
    for (std::string text : { "", "0-1", "0-4096,8192-9000" }) {
        auto decoded = ByteRanges::decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->encode(), text);
    }
    // Besides malformed text, this list holds well-formed ranges that are empty, reversed,
    // touching, overlapping or out of order, and a number that overflows int64_t.
    for (std::string text : { "1", "5-5", "5-3", "0-4,4-8", "0-10,5-20", "10-20,0-5", "-1-5", "0-5,", "a-b", "0-5 ", "+1-5",
             "0-99999999999999999999" })
        EXPECT_FALSE(ByteRanges::decode(text)) << text;
}

}
}
