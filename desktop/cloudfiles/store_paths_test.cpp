/*
 * Pins down the text rules of store paths with literal examples; no folder has to exist. Joining
 * is checked for refused names, the way back for exact comparison, and the small helpers for
 * top-level and root paths.
 */
#include "desktop/cloudfiles/store_paths.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

TEST(StorePaths, JoinRefusesNamesThatCouldLeaveTheFolderOrNotExistElsewhere)
{
    EXPECT_EQ(root_path_join("/d/Drive", "").value(), "/d/Drive");
    EXPECT_EQ(root_path_join("/d/Drive", "a/b c.txt").value(), "/d/Drive/a/b c.txt");
    // Empty names from doubled or trailing separators drop out instead of being refused.
    EXPECT_EQ(root_path_join("/d/Drive", "a//b/").value(), "/d/Drive/a/b");
    // Covers climbing out of the folder as well as names Windows does not accept, such as a device
    // name or a trailing dot.
    for (auto const* unsafe : { "..", "a/../..", "a:b", "CON", "name.", "x\\y" }) {
        auto joined = root_path_join("/d/Drive", unsafe);
        ASSERT_FALSE(joined) << unsafe;
        EXPECT_EQ(joined.error().message(), "unsafe_name");
    }
}

TEST(StorePaths, RelativePathsCompareByteForByte)
{
    EXPECT_EQ(relative_path("/d/Drive", "/d/Drive"), "");
    EXPECT_EQ(relative_path("/d/Drive", "/d/Drive/a/b"), "a/b");
    EXPECT_EQ(relative_path("/d/Drive/", "/d/Drive/a"), "a");
    EXPECT_FALSE(relative_path("/d/Drive", "/d/drive/a"));
    // "Drive2" begins with the same text but is another component.
    EXPECT_FALSE(relative_path("/d/Drive", "/d/Drive2/a"));
    EXPECT_FALSE(relative_path("/d/Drive", "/d"));
    // A name that is not UTF-8 could not reach the service as it is.
    EXPECT_FALSE(relative_path("/d/Drive", "/d/Drive/a\xff"));
}

TEST(StorePaths, PartsAndDepth)
{
    EXPECT_EQ(path_depth("a"), 0u);
    EXPECT_EQ(path_depth("a/b/c"), 2u);
    EXPECT_EQ(parent_store_path("a/b/c"), "a/b");
    EXPECT_EQ(parent_store_path("a"), "");
    EXPECT_EQ(store_path_name("a/b/c"), "c");
    EXPECT_TRUE(is_at_or_below("a/b", "a"));
    EXPECT_TRUE(is_at_or_below("a", "a"));
    EXPECT_FALSE(is_at_or_below("ab", "a"));
    EXPECT_TRUE(is_at_or_below("x", ""));
}

}
}
