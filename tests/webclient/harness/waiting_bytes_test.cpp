/*
 * Drives WaitingBytes through put, take and size alone: answers of several lengths are read part
 * by part and compared with what was put, then expiry and token matching are tried. Each store is
 * local to its test, so no state carries over.
 */
#include "tests/webclient/harness/waiting_bytes.h"

#include <gtest/gtest.h>

namespace drive::harness {
namespace {

using namespace std::chrono_literals;

TEST(WaitingBytes, EachPartIsTakenOnceInOrderAndTheAnswerIsForgottenAfterItsLast)
{
    struct Case {
        char const* name;
        size_t size;
        size_t part_size;
        // Written out by hand, not asked of parts_of: 5 bytes in parts of 4 make 2, the last
        // holding one byte.
        size_t parts;
    };
    Case const cases[] = {
        { "empty: one empty part", 0, 4, 1 },
        { "shorter than a part", 3, 4, 1 },
        { "exactly one part", 4, 4, 1 },
        { "one byte more", 5, 4, 2 },
        { "whole parts", 12, 4, 3 },
    };
    for (auto const& c : cases) {
        WaitingBytes waiting(60s, c.part_size);
        std::string bytes;
        // Differing letters make swapped parts show: 12 bytes give "abcd", "efgh", "ijkl".
        for (size_t i = 0; i < c.size; ++i)
            bytes += static_cast<char>('a' + i % 26);
        auto token = waiting.put(bytes);
        EXPECT_EQ(token.size(), 32u) << c.name;
        // The refusal must not use up the answer, since the loop below still starts at part 0.
        EXPECT_FALSE(waiting.take(token, 1).has_value()) << c.name << ": a part before its turn";
        std::string read;
        for (size_t part = 0; part < c.parts; ++part) {
            auto piece = waiting.take(token, part);
            ASSERT_TRUE(piece.has_value()) << c.name << " part " << part;
            EXPECT_FALSE(waiting.take(token, part).has_value()) << c.name << ": part " << part << " twice";
            read += *piece;
        }
        EXPECT_EQ(read, bytes) << c.name;
        EXPECT_EQ(waiting.size(), 0u) << c.name;
        EXPECT_FALSE(waiting.take(token, c.parts).has_value()) << c.name;
    }
}

TEST(WaitingBytes, AnAnswerNobodyFetchesGoesAndTokensAreNotGuessable)
{
    // With a limit of zero the deadline has passed by the time of the take, so no sleep is needed.
    WaitingBytes expired(0ms, 4);
    auto token = expired.put("abcdef");
    EXPECT_FALSE(expired.take(token, 0).has_value());
    EXPECT_EQ(expired.size(), 0u);

    WaitingBytes waiting(60s, 4);
    auto first = waiting.put("one");
    auto second = waiting.put("two");
    EXPECT_NE(first, second);
    EXPECT_FALSE(waiting.take("", 0).has_value());
    EXPECT_FALSE(waiting.take(first.substr(0, 31), 0).has_value());
    // Taken in the reverse order of the puts: order binds the parts of one answer, not separate
    // answers.
    EXPECT_EQ(waiting.take(second, 0), "two");
    EXPECT_EQ(waiting.take(first, 0), "one");
}

}
}
