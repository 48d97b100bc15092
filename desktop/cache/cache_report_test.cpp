/*
 * Runs the whole report against real files in a temporary folder and compares its lines. Databases
 * that the report has to open are made with the real store, while those it only measures are
 * filler of a known length, so the expected bytes can be added up by hand. The first test covers
 * which lines appear and in what order, the second how databases, statistics and kept folders are
 * counted.
 */
#include "desktop/cache/cache_report.h"

#include <fstream>
#include <gtest/gtest.h>

#include "core/store/intents.h"
#include "core/store/store.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

void write(fs::path const& path, size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

class CacheReportTest : public ::testing::Test {
protected:
    // A real state database in the stores folder, with an import queued when `work`.
    void make_store(std::string const& name, bool work)
    {
        fs::create_directories(stores());
        StoreIdentity identity { "https://api.example.test", new_id(), new_id() };
        // The store is a local and is destroyed when this function returns, before the report
        // opens the same file.
        auto store = Store::open(stores() / name, identity);
        // A failed ASSERT leaves only this helper; the test that called it carries on.
        ASSERT_TRUE(store) << store.error().to_string();
        if (work) {
            Import import { new_id(), identity.namespace_id, "n", "/src", 1, {}, true, false };
            ASSERT_TRUE(store->apply_intent(intents::AddImport { import }, 5));
        }
    }
    fs::path stores() const { return m_folder.path() / "stores"; }
    CacheEntry line(std::vector<CacheEntry> const& entries, std::string const& kind)
    {
        for (auto const& entry : entries) {
            if (entry.kind == kind)
                return entry;
        }
        // Marks the test as failed without ending it, so the caller still gets an entry to
        // compare.
        ADD_FAILURE() << "no line " << kind;
        return {};
    }

    test::TemporaryFolder m_folder;
};

TEST_F(CacheReportTest, AMissingStoresFolderGivesEmptyLinesAndOptionalLinesOnlyWhenKnown)
{
    // Nothing has created the stores folder at this point: the four fixed lines must appear with
    // zeros all the same.
    CacheLocations locations { .stores_folder = stores() };
    auto entries = cache_report_entries(locations);
    EXPECT_EQ(cache_report_json(entries),
        R"([{"kind":"stores","bytes":0,"items":0,"partial":false,"clearable":false,"held":0},)"
        R"({"kind":"unusedStores","bytes":0,"items":0,"partial":false,"clearable":false,"held":0},)"
        R"({"kind":"statistics","bytes":0,"items":0,"partial":false,"clearable":false,"held":0},)"
        R"({"kind":"keptFolders","bytes":0,"items":0,"partial":false,"clearable":false,"held":0}])");

    // With an on-demand drive and a known web view: both lines, downloaded files before the web
    // view, which measures only its cache folder.
    auto webview = m_folder.path() / "data" / "webview";
    write(webview / "cache" / "WebKitCache" / "Version 16" / "Records" / "r1", 300);
    write(webview / "cache" / "CacheStorage" / "salt", 20);
    // Lies beside "cache", so these 5000 bytes must not show up: the web view line expects 300 +
    // 20 = 320.
    write(webview / "localstorage" / "x.sqlite3", 5000);
    locations.downloaded = CacheLocations::Downloaded { 123456, 2 };
    locations.webview_folder = webview;
    entries = cache_report_entries(locations);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[4], (CacheEntry { "downloadedFiles", 123456, 2, false, false, 0 }));
    EXPECT_EQ(entries[5], (CacheEntry { "webView", 320, 0, false, true, 0 }));

    locations.downloaded.reset();
    fs::remove_all(webview / "cache");
    entries = cache_report_entries(locations);
    // Without the downloaded files the web view line moves up from index 5 to 4. It stays although
    // its cache folder is gone, because the line depends on the location being known.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[4], (CacheEntry { "webView", 0, 0, false, false, 0 }));
}

TEST_F(CacheReportTest, DatabasesInUseUnusedOnesWithTheirWorkAndStatisticsOfGoneDatabases)
{
    // Filler is enough here: a database in use is measured but not opened.
    write(stores() / "used.sqlite", 10);
    write(stores() / "used.sqlite-wal", 5);
    make_store("clean.sqlite", false);
    make_store("busy.sqlite", true);
    write(stores() / "broken.sqlite", 7); // not a database: cannot be asked, so held
    write(stores() / "used.stats.json", 3); // its database exists: not counted
    write(stores() / "gone.stats.json", 4);
    auto kept = m_folder.path() / "Kept";
    write(kept / "a", 100);
    write(kept / "sub" / "b", 20);
    // The link leads to the stores folder, whose bytes must not be added to the kept folder's 120.
    fs::create_symlink(stores(), kept / "link");

    // "absent.sqlite" is named as used but has no file, so it must not raise the item count.
    CacheLocations locations { .stores_folder = stores(), .used_store_files = { "used.sqlite", "absent.sqlite" } };
    locations.kept_folders = { kept, m_folder.path() / "missing" };
    auto entries = cache_report_entries(locations);
    // 10 + 5 bytes but one item, since the "-wal" file belongs to its database.
    EXPECT_EQ(line(entries, "stores"), (CacheEntry { "stores", 15, 1, false, false, 0 }));
    auto unused = line(entries, "unusedStores");
    EXPECT_EQ(unused.items, 3u);
    // "busy.sqlite" has a queued import and "broken.sqlite" cannot be asked; "clean.sqlite" is the
    // one left to clear.
    EXPECT_EQ(unused.held, 2u);
    EXPECT_TRUE(unused.clearable);
    // The size of a real database is not fixed by this test, so it checks only for more than the 7
    // bytes of the broken one.
    EXPECT_GT(unused.bytes, 7u);
    EXPECT_EQ(line(entries, "statistics"), (CacheEntry { "statistics", 4, 1, false, true, 0 }));
    // 100 + 20 bytes, and two items because the missing folder is counted too.
    EXPECT_EQ(line(entries, "keptFolders"), (CacheEntry { "keptFolders", 120, 2, false, false, 0 }));
    // Asking changed nothing: the unused databases are all still there, with their work.
    EXPECT_TRUE(Store::open_existing(stores() / "busy.sqlite")->has_unsynced_work().value());
    EXPECT_EQ(fs::file_size(stores() / "broken.sqlite"), 7u);
}

}
}
