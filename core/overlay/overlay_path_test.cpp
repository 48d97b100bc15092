/*
 * Pins how path texts are compared, cut and joined, plus the UTF-8 check that
 * overlay_relative_path applies to each remaining name. The cases concentrate on spare separators,
 * on folder names that are prefixes only as text, and on names that must be refused.
 */
#include "core/overlay/overlay_path.h"

#include <gtest/gtest.h>
#include <set>

namespace drive {

TEST(OverlayPath, RelativePath)
{
    struct Case {
        std::string_view folder;
        std::string_view path;
        std::optional<std::string> relative;
    };
    // An empty expected text means the folder itself, while nullopt means no answer; the two must
    // stay distinct. "/home/u/B" against "/home/u/Bc/x" fails because "B" and "Bc" are compared as
    // whole names.
    Case cases[] = {
        { "/home/u/Drive", "/home/u/Drive", "" },
        { "/home/u/Drive/", "/home/u/Drive", "" },
        { "/home/u/Drive", "/home/u/Drive/", "" },
        { "/home/u/Drive", "/home/u/Drive/a/b.txt", "a/b.txt" },
        { "/home/u/Drive", "/home/u//Drive//a/", "a" },
        { "/home/u/B", "/home/u/Bc/x", std::nullopt },
        { "/home/u/Drive", "/home/u", std::nullopt },
        { "/home/u/Drive", "home/u/Drive/a", std::nullopt },
        { "/home/u/Drive", "/home/u/Drive/./a", std::nullopt },
        { "/home/u/Drive", "/home/u/Drive/a/../b", std::nullopt },
        { "/home/u/Drive", "/home/u/Drive/caf\xc3\xa9", "caf\xc3\xa9" },
        { "/home/u/Drive", "/home/u/Drive/bad\xff", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(overlay_relative_path(c.folder, c.path), c.relative) << c.folder << " | " << c.path;
}

TEST(OverlayPath, AbsolutePathAndComponentOrder)
{
    EXPECT_EQ(overlay_absolute_path("/d/Drive", ""), "/d/Drive");
    EXPECT_EQ(overlay_absolute_path("/d/Drive/", "a/b"), "/d/Drive/a/b");
    EXPECT_EQ(overlay_absolute_path("/", "a"), "/a");

    EXPECT_TRUE(same_local_path("/a//b/", "/a/b"));
    EXPECT_FALSE(same_local_path("/a/b", "a/b"));
    EXPECT_FALSE(same_local_path("/a/b", "/a/bc"));

    // Component by component, a folder's contents sort before its byte-wise neighbours.
    std::set<std::string, ComponentOrder> paths = { "/a-c", "/a/b", "/a", "/a/b/c", "/a0" };
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
        (std::vector<std::string> { "/a", "/a/b", "/a/b/c", "/a-c", "/a0" }));
}

TEST(OverlayPath, Utf8)
{
    // The empty text counts as valid.
    for (std::string_view good : { "", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80" })
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    for (std::string_view bad : { "\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
             "\xe2\x82" })
        EXPECT_FALSE(is_valid_utf8(bad));
}

}
