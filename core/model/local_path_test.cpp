/*
 * Tests the name rules, the joining of paths and the walk through a node tree. Name cases run from
 * a table that gives the expected answer of both validity functions, while the tree tests build a
 * NodeMap by hand from small numbered ids. The tests do not touch the disk: paths such as "/r" are
 * only text.
 */
#include "core/model/local_path.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drive {

TEST(LocalPath, NameRules)
{
    struct Case {
        std::string name;
        bool valid;
        bool windows;
    };
    // The 255 and 256 "x" rows sit on the two sides of the length limit, and "COM0", "COM10" and
    // "CONSOLE" lie next to reserved names without being one.
    Case cases[] = {
        { "", false, false },
        { ".", false, false },
        { "..", false, false },
        { "...", true, false }, // final dot
        { "a/b", false, false },
        { "a\\b", false, false },
        { std::string("a\0b", 3), false, false },
        { std::string(255, 'x'), true, true },
        { std::string(256, 'x'), false, false },
        { "report.", true, false },
        { "report ", true, false },
        { "nul.txt", true, false },
        { "Lpt9", true, false },
        { "con", true, false },
        { "CON.txt", true, false },
        { "Con .tar.gz", true, false },
        { "com1.log", true, false },
        { "COM0", true, true },
        { "COM10", true, true },
        { "CONSOLE", true, true },
        { " CON.txt", true, true },
        { "con\xe3\x80\x80.txt", true, false }, // ideographic space before the dot
        { "a:b", true, false },
        { "tab\t", true, false },
        { "x\xc2\x85y", true, false }, // U+0085 is a control character
        { "caf\xc3\xa9", true, true },
        { "a?b", true, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name;
        EXPECT_EQ(is_valid_windows_name(c.name), c.windows) << c.name;
    }
}

TEST(LocalPath, IgnoredNames)
{
    for (auto const* name : { ".tarvikdrive-0190.tmp", "Icon\r", ".DS_Store", "Thumbs.db", ".localized", "desktop.ini",
             "$RECYCLE.BIN", "~$budget.xlsx", ".~lock.notes.odt#" })
        EXPECT_TRUE(is_ignored_name(name)) << name;
    // Near misses: matching is case-sensitive, the lock file needs its final "#", "~$" counts only
    // at the start, and the download prefix includes its dash.
    for (auto const* name : { ".~lock.notes.odt", "thumbs.db", "Desktop.ini", "Icon", "~", "a~$b", ".tarvikdrive" })
        EXPECT_FALSE(is_ignored_name(name)) << name;
}

TEST(LocalPath, JoinStaysUnderTheRoot)
{
    // The parts are "a", "", "b" and ""; the empty ones add no slash.
    EXPECT_EQ(join_local_path("/r", "a//b/").value(), "/r/a/b");
    EXPECT_EQ(join_local_path("/r", "").value(), "/r");
    EXPECT_EQ(join_local_path("/r/", "x").value(), "/r/x");
    for (auto const* unsafe : { "a/../b", "a/c:d", "..", "./a", "a/nul", "a\\..\\b" }) {
        auto result = join_local_path("/r", unsafe);
        // ASSERT rather than EXPECT, because error() below may be read only when the join failed.
        ASSERT_FALSE(result) << unsafe;
        // The message quotes the whole relative path, not just the part that was refused.
        EXPECT_EQ(result.error().to_string(), std::string("invalid value: unsafe local path ") + unsafe);
    }
}

TEST(LocalPath, NodePathWalksToTheRoot)
{
    auto make = [](uint8_t n) {
        Uuid id;
        id.bytes[15] = n;
        id.bytes[14] = uint8_t(n >> 8);
        return id;
    };
    Uuid root = make(1);
    NodeMap tree;
    auto put = [&](Uuid id, std::optional<Uuid> parent, std::string name) {
        tree[id] = NodeState { id, parent, std::move(name), NodeKind::Folder, std::nullopt, std::nullopt, 0 };
    };
    put(root, std::nullopt, "");
    put(make(2), root, "a");
    put(make(3), make(2), "b");
    put(make(4), make(9), "orphan");
    // Nodes 5 and 6 are each other's parent, so the walk never meets the root and ends at the step
    // limit.
    put(make(5), make(6), "x");
    put(make(6), make(5), "y");
    put(make(7), root, "evil/name");
    // Its own name is fine; it has no path because its parent's name holds a slash.
    put(make(8), make(7), "child");
    EXPECT_EQ(node_path(tree, root, root), "");
    EXPECT_EQ(node_path(tree, root, make(3)), "a/b");
    EXPECT_EQ(node_path(tree, root, make(4)), std::nullopt);
    EXPECT_EQ(node_path(tree, root, make(5)), std::nullopt); // cycle
    EXPECT_EQ(node_path(tree, root, make(7)), std::nullopt);
    EXPECT_EQ(node_path(tree, root, make(8)), std::nullopt);
    EXPECT_EQ(node_path(tree, root, make(99)), std::nullopt);
}

TEST(LocalPath, ChainLengthLimit)
{
    auto make = [](uint32_t n) {
        Uuid id;
        id.bytes[12] = uint8_t(n >> 24);
        id.bytes[13] = uint8_t(n >> 16);
        id.bytes[14] = uint8_t(n >> 8);
        id.bytes[15] = uint8_t(n);
        return id;
    };
    NodeMap tree;
    Uuid root = make(0);
    tree[root] = NodeState { root, std::nullopt, "", NodeKind::Folder, std::nullopt, std::nullopt, 0 };
    // Each node hangs under the one before it, so node i is i steps below the root.
    for (uint32_t i = 1; i <= 4098; ++i)
        tree[make(i)] = NodeState { make(i), make(i - 1), "n", NodeKind::Folder, std::nullopt, std::nullopt, 0 };
    EXPECT_TRUE(node_path(tree, root, make(4097)).has_value());
    EXPECT_FALSE(node_path(tree, root, make(4098)).has_value());
}

TEST(LocalPath, CompareByDepth)
{
    EXPECT_TRUE(compare_by_depth("b", "a/a"));
    EXPECT_FALSE(compare_by_depth("a/a", "b"));
    EXPECT_TRUE(compare_by_depth("a", "b"));
    // Equal paths must give false, since sorting and ordered containers need a strict order.
    EXPECT_FALSE(compare_by_depth("a", "a"));
    EXPECT_TRUE(compare_by_depth("a", "ab"));
}

}
