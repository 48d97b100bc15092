/*
 * Builds small trees in a temporary folder and checks the figures measured on them: which names a
 * suffix search returns, how database companions add up, and how walks treat links and a shared
 * budget. The file contents are filler; only their lengths matter.
 */
#include "desktop/cache/cache_measure.h"

#include <fstream>
#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

void write(fs::path const& path, size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(CacheMeasure, FilesWithASuffixAndDatabasesWithTheirCompanions)
{
    test::TemporaryFolder folder;
    auto stores = folder.path() / "stores";
    write(stores / "b.sqlite", 10);
    write(stores / "b.sqlite-wal", 5);
    write(stores / "a.sqlite", 1);
    fs::create_directories(stores / "dir.sqlite");
    fs::create_symlink(stores / "a.sqlite", stores / "link.sqlite");
    // The byte 0xff occurs in no UTF-8 text, so this name has the right suffix and must still be
    // left out.
    write(stores / "bad\xff.sqlite", 1);
    EXPECT_EQ(list_files_with_suffix(stores, ".sqlite"), (std::vector<std::string> { "a.sqlite", "b.sqlite" }));
    EXPECT_TRUE(list_files_with_suffix(folder.path() / "missing", ".sqlite").empty());
    // 10 bytes of the database plus 5 of its "-wal"; the absent "-shm" adds nothing.
    EXPECT_EQ(database_size(stores, "b.sqlite"), 15u);
    EXPECT_EQ(database_size(stores, "link.sqlite"), 0u);
    EXPECT_EQ(database_size(stores, "none.sqlite"), 0u);
}

TEST(CacheMeasure, FolderWalksNeverFollowLinksAndStopWithTheirBudget)
{
    test::TemporaryFolder folder;
    auto kept = folder.path() / "kept";
    write(kept / "a", 100);
    write(kept / "sub/b", 20);
    write(folder.path() / "outside/big", 5000);
    fs::create_symlink(folder.path() / "outside", kept / "link");
    fs::create_symlink(folder.path() / "outside/big", kept / "sub/file-link");

    auto budget = WalkBudget::start();
    auto whole = dir_size(kept, budget);
    EXPECT_EQ(whole.bytes, 120u);
    EXPECT_FALSE(whole.partial);
    // The five entries are a, sub, link, sub/b and sub/file-link: links add no bytes but do use up
    // budget.
    EXPECT_EQ(budget.entries_left, 200'000 - 5);

    // The budget is shared: a second folder gets only what is left.
    auto small = WalkBudget::start(3);
    auto first = dir_size(kept, small);
    EXPECT_TRUE(first.partial);
    // The order in which a folder lists its entries is not fixed, so only an upper bound can be
    // checked here.
    EXPECT_LE(first.bytes, 120u);
    EXPECT_TRUE(dir_size(kept, small).partial);
    // A time of zero puts the deadline at the moment of the call, so the walk stops before its
    // first entry.
    auto late = WalkBudget::start(100, std::chrono::milliseconds(0));
    EXPECT_TRUE(dir_size(kept, late).partial);

    auto missing = WalkBudget::start();
    EXPECT_EQ(dir_size(folder.path() / "missing", missing).bytes, 0u);
    EXPECT_EQ(saturating_sum(uint64_t(INT64_MAX), 5), uint64_t(INT64_MAX));
}

}
}
