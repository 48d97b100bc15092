/*
 * Runs the trim against real stream stores in a temporary folder, with recorders in place of the
 * sync roots and the app events. The fixture's drive() fills a store with database rows for 100 MB
 * files, marks them as fetched and registers the drive; evictions() builds the calls a test
 * expects. Evictions are only recorded and never reported back to the stores, so a store's cached
 * size stays the same from one trim to the next.
 */
#include "desktop/provider/stream_cache.h"

#include <gtest/gtest.h>
#include <numeric>

#include "core/store/store_identity.h"
#include "core/stream/change_token.h"
#include "core/stream/hydrate.h"
#include "core/stream/local_ops.h"
#include "core/stream/stream_store.h"
#include "core/util/sqlite.h"
#include "tests/support/recording_app_events.h"
#include "tests/support/recording_sync_roots.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

constexpr int64_t megabytes = 1'000'000;

// An on-demand drive whose files of 100 MB each are all held locally, the first fetched first.
struct CachedDrive {
    std::string key;
    std::shared_ptr<StreamStore> store;
    std::vector<Uuid> files; // in fetch order
};

class StreamCacheTest : public ::testing::Test {
protected:
    // Makes a drive whose root key is `key_digit` 64 times over, so the digit decides its place in
    // the trim order. `pinned` is an index into the drive's files.
    CachedDrive drive(char key_digit, int files, std::optional<int> pinned = std::nullopt)
    {
        CachedDrive made;
        StoreIdentity identity { "https://api.example.test", new_id(), new_id() };
        made.key = std::string(64, key_digit);
        auto opened = open_stream_store(m_folder.path() / (made.key + ".stream.sqlite"), identity, nullptr,
            ConflictNameContext { "Laptop", "2024-03-05" });
        EXPECT_TRUE(opened) << opened.error().to_string();
        made.store = std::move(*opened);
        {
            // The block gives the database handle back before record_materialized_at works on the
            // store itself.
            auto db = made.store->lock_stream_db();
            auto change = next_change(*db).value();
            for (int n = 0; n < files; ++n) {
                StreamItem file;
                file.id = new_id();
                file.parent_id = identity.namespace_id;
                file.name = "f" + std::to_string(n);
                file.kind = NodeKind::File;
                file.version = 1;
                file.size = 100 * megabytes;
                file.revision_id = new_id();
                EXPECT_TRUE(upsert_item(*db, file, change));
                made.files.push_back(file.id);
            }
            if (pinned) {
                EXPECT_TRUE(db->exec("INSERT INTO pins VALUES ('" + made.files[size_t(*pinned)].to_string() + "', 1)"));
            }
        }
        // The fetch times run 1, 2, 3 and so on in file order, so the least recently fetched file
        // is the one with the lowest index.
        for (size_t n = 0; n < made.files.size(); ++n)
            EXPECT_TRUE(record_materialized_at(*made.store, made.files[n], int64_t(n + 1)));
        m_roots.connect(made.key, m_folder.path() / made.key);
        m_providers.insert({ made.key, "Drive", made.store, identity.namespace_id });
        return made;
    }
    // The calls the recorder should hold after the files at these indexes were evicted in this
    // order.
    static std::vector<std::string> evictions(CachedDrive const& drive, std::vector<size_t> const& files)
    {
        std::vector<std::string> calls;
        for (auto n : files)
            calls.push_back("evict " + drive.key + " " + drive.files[n].to_string());
        return calls;
    }

    // Declared before the registry and so destroyed after it: the folder outlasts the stores whose
    // databases lie in it.
    test::TemporaryFolder m_folder;
    Providers m_providers { "/g" };
    testing::RecordingSyncRoots m_roots;
    testing::RecordingAppEvents m_app;
};

TEST_F(StreamCacheTest, TheExcessIsTakenFromTheFirstDrivesInKeyOrderSparingPinnedFiles)
{
    // Registered ahead of the drive that sorts before it, so a trim in registration order would
    // fail the test.
    auto second = drive('b', 3);
    auto first = drive('a', 7, 0); // 700 MB held, the oldest pinned: 600 MB may go
    // 1000 MB held under a 600 MB limit: the first drive keeps 300 MB, the second all of it.
    enforce_stream_cache(m_providers, m_roots, m_app, 600 * megabytes);
    // The excess of 400 MB takes four files. File 0 is the oldest but pinned, so 1 to 4 go and 0,
    // 5 and 6 make up the 300 MB kept.
    EXPECT_EQ(m_roots.calls(), evictions(first, { 1, 2, 3, 4 }));
    EXPECT_EQ(m_app.count("native-error"), 0u);
}

TEST_F(StreamCacheTest, DrivesOf600And300MegabytesUnderALimitOf500)
{
    struct Case {
        int64_t limit;
        size_t first_evicted;
        size_t second_evicted;
    };
    // The drives hold 900 MB together. A limit of 500 leaves an excess of 400, which is four files
    // of the first drive; a limit of 100 leaves 800, of which the first gives all its 600 and the
    // second 200, two files.
    Case const cases[] = {
        { 500 * megabytes, 4, 0 }, // the first is trimmed to 200 MB
        { 900 * megabytes, 0, 0 }, // fits
        { 2000 * megabytes, 0, 0 },
        { 100 * megabytes, 6, 2 },
        { 0, 6, 3 },
    };
    auto first = drive('a', 6);
    auto second = drive('b', 3);
    for (auto const& c : cases) {
        // A new recorder for each case keeps the calls of earlier limits out of the comparison.
        testing::RecordingSyncRoots roots;
        roots.connect(first.key, "/a");
        roots.connect(second.key, "/b");
        enforce_stream_cache(m_providers, roots, m_app, c.limit);
        std::vector<size_t> a(c.first_evicted), b(c.second_evicted);
        // Counts up from 0, since the oldest files are expected to go first.
        std::iota(a.begin(), a.end(), 0);
        std::iota(b.begin(), b.end(), 0);
        auto expected = evictions(first, a);
        for (auto& call : evictions(second, b))
            expected.push_back(call);
        EXPECT_EQ(roots.calls(), expected) << c.limit;
    }
}

TEST_F(StreamCacheTest, AnUnreadableDriveCountsNothingAndFailedEvictionsAreReportedOneByOne)
{
    auto first = drive('b', 6);
    auto second = drive('c', 3);
    // Sorts first and has no store to ask: counts 0, keeps nothing, lowers no excess.
    m_providers.insert({ std::string(64, 'a'), "Broken", nullptr, new_id() });
    m_roots.refuse(first.key);
    enforce_stream_cache(m_providers, m_roots, m_app, 500 * megabytes);
    // The excess is 400 MB, so four files of the first drive are tried. Their refusals do not put
    // the bytes back into the excess, so the 'c' drive is left alone, and each refusal gives one
    // event.
    EXPECT_EQ(m_roots.calls(), evictions(first, { 0, 1, 2, 3 }));
    EXPECT_EQ(m_app.count("native-error"), 4u);
    EXPECT_EQ(m_app.last("native-error"), "\"provider.evict\"");
}

}
}
