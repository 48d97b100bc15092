/*
 * Checks on one small tree that moving or forgetting a path takes along what lies below it and
 * leaves alone the neighbours whose names merely start the same.
 */
#include "desktop/cloudfiles/known_entries.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

Uuid id(int n)
{
    Uuid value;
    value.bytes[15] = uint8_t(n);
    return value;
}

KnownEntry at(std::string path, int n, bool is_dir = false)
{
    return KnownEntry { std::move(path), FileIdentity { id(n), std::nullopt, false }, is_dir, true, std::nullopt };
}

TEST(KnownEntries, PathsAtAndBelowMoveAndGoTogetherOnly)
{
    // "ab", "a.txt" and "a!" are the neighbours that a plain prefix match on "a" would wrongly
    // catch.
    KnownEntries known;
    known.replace({ { id(1), at("a", 1, true) }, { id(2), at("a/x", 2) }, { id(3), at("a/b/y", 3) }, { id(4), at("ab", 4) },
        { id(5), at("a.txt", 5) }, { id(6), at("a!", 6) } });
    known.move_at_or_below("a", "c/a");
    EXPECT_EQ(known.find(id(1))->path, "c/a");
    EXPECT_EQ(known.find(id(2))->path, "c/a/x");
    EXPECT_EQ(known.find(id(3))->path, "c/a/b/y");
    EXPECT_EQ(known.find(id(4))->path, "ab");
    EXPECT_EQ(known.find(id(5))->path, "a.txt");
    EXPECT_EQ(known.find(id(6))->path, "a!");
    ASSERT_EQ(known.at_path("c/a/x").size(), 1u);

    known.forget_at_or_below("c/a/b");
    EXPECT_FALSE(known.find(id(3)));
    EXPECT_EQ(known.size(), 5u);
    // No entry lies at "c" itself, yet "c/a" and "c/a/x" below it go, so 5 - 2 leaves the three
    // neighbours.
    known.forget_at_or_below("c");
    EXPECT_EQ(known.size(), 3u);
    known.record(id(4), at("z", 4));
    EXPECT_TRUE(known.at_path("ab").empty());
    EXPECT_EQ(known.at_path("z").front().first, id(4));
    known.forget_at_or_below("");
    EXPECT_EQ(known.size(), 0u);
}

}
}
