/*
 * Checks the two helpers that keep callers inside a root: relative_below, which works on path text
 * alone, and the open_beneath pair, which walks real folders. The second test builds a root with a
 * link pointing to a sibling folder and tries to reach that sibling.
 */
#include "desktop/platform/cloudfiles/placeholder_files.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/platform/cloudfiles/cf_result.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

TEST(PlaceholderFiles, PathsBelowARootCompareByteForByte)
{
    struct Case {
        char const* root;
        char const* path;
        std::optional<std::string> expected;
    };
    // Drive2 begins with the text "/home/u/Drive" but is another component, and "Drive/../Other"
    // normalises to /home/u/Other, so neither is below the root.
    Case const cases[] = {
        { "/home/u/Drive", "/home/u/Drive", "" },
        { "/home/u/Drive", "/home/u/Drive/", "" },
        { "/home/u/Drive/", "/home/u/Drive/a/b.txt", "a/b.txt" },
        { "/home/u/Drive", "/home/u//Drive/./a", "a" },
        { "/home/u/Drive", "/home/u/DRIVE/a", std::nullopt },
        { "/home/u/Drive", "/home/u/Drive2/a", std::nullopt },
        { "/home/u/Drive", "/home/u/Drive/../Other", std::nullopt },
        { "/home/u/Drive", "relative/a", std::nullopt },
        { "/home/u/Drive", "/home/u/Drive/Ä", "Ä" },
    };
    for (auto const& item : cases)
        EXPECT_EQ(relative_below(item.root, item.path), item.expected) << item.root << " " << item.path;
}

TEST(PlaceholderFiles, OpeningBeneathARootNeverLeavesIt)
{
    // The process id in the name keeps test processes running at the same time apart.
    auto base = fs::temp_directory_path() / ("placeholder-files-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "root" / "inside");
    fs::create_directories(base / "outside");
    // The target must exist: otherwise the opens below could fail just because nothing is there.
    std::ofstream(base / "outside" / "secret") << "s";
    fs::create_directory_symlink(base / "outside", base / "root" / "link");
    int root = ::open((base / "root").c_str(), O_PATH | O_DIRECTORY);
    EXPECT_TRUE(open_beneath(root, "inside", O_PATH));
    EXPECT_TRUE(open_beneath(root, "", O_PATH));
    // As the last component a link opens as itself, since O_PATH with O_NOFOLLOW yields a
    // descriptor of the link.
    auto link = open_beneath(root, "link", O_PATH);
    ASSERT_TRUE(link) << "the link itself";
    EXPECT_EQ(entry_kind(stat_of(link->get())->st_mode), CfEntryKind::Link);
    for (char const* relative : { "link/secret", "inside/../../outside/secret", "../outside/secret" }) {
        auto opened = open_beneath(root, relative, O_PATH);
        EXPECT_FALSE(opened) << relative;
    }
    auto parent = open_parent_beneath(root, "inside/new.txt");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->second, "new.txt");
    // A final ".." would name a folder outside the returned parent.
    EXPECT_FALSE(open_parent_beneath(root, "inside/.."));
    ::close(root);
    fs::remove_all(base);
}

}
}
