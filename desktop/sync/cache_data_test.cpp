/*
 * Runs cache clearing and the location report against a real sync service with databases in its
 * test data folder. Clearing goes through the cache_clear command, so both the JSON replies and
 * the refusal texts are checked, while locations are read straight from the service's cache(). The
 * wait for the web view is tested apart, with a small host class that answers at once or not at
 * all. In the clearing test the order matters: resetting an unused database leaves the statistics
 * file that the next step removes.
 */
#include "desktop/sync/cache_data.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "core/stream/stream_store.h"
#include "desktop/sync/drive_commands.h"
#include "desktop/sync/reconcile.h"
#include "tests/support/sync_service_fixture.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// These ids differ only in the last digit. They are well-formed UUIDs because a binding with a
// malformed id gets no database name, as the locations test shows with "not-a-uuid".
constexpr char bound[] = "0190a1b2-c3d4-7e5f-8a9b-00000000000a";
constexpr char gone_busy[] = "0190a1b2-c3d4-7e5f-8a9b-00000000000b";
constexpr char gone_clean[] = "0190a1b2-c3d4-7e5f-8a9b-00000000000c";

// Inside this namespace the fixture's name hides the class under test, which the tests reach
// through m_service->cache().
class CacheData : public testing::SyncServiceTest {
protected:
    void SetUp() override
    {
        SyncServiceTest::SetUp();
        m_session->sign_in(testing::test_user);
        make_service();
    }
    // value() throws when no path can be given, so `ns` must be a valid id.
    std::pair<StoreIdentity, fs::path> located(std::string const& ns)
    {
        return m_service->store_database_path(testing::test_user, ns).value();
    }
    fs::path make_store(std::string const& ns)
    {
        auto [identity, path] = located(ns);
        fs::create_directories(path.parent_path());
        // The opened store is a temporary and closes at the end of this statement. The file stays
        // behind with no open handle, as a database left by an earlier drive would.
        EXPECT_TRUE(Store::open(path, identity).has_value());
        return path;
    }
    std::vector<std::string> stores_folder()
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(data_dir() / "stores"))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting lets two listings be compared directly.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CacheData, UnusedDatabasesWithoutUnsyncedWorkAreResetAndTheOthersHeld)
{
    // Only this id is bound, which makes the databases of the other two ids unused.
    m_service->settings().change([&](SyncConfig& settings) { settings.bindings.push_back(binding(bound)); });
    auto used = make_store(bound);
    auto busy = make_store(gone_busy);
    {
        // The queued import is unsynced work, which must stop the reset. The enclosing block
        // closes the store before clearing starts, so the queue is the reason it is held, not an
        // open handle.
        auto store = Store::open_existing(busy).value();
        ASSERT_TRUE(store.apply_intent(intents::AddImport { Import { new_id(), parse_id(gone_busy).value(), "queued.txt", "/src/q", 1, {}, true, false } }, 1)
                        .has_value());
    }
    auto clean = make_store(gone_clean);
    auto identity = located(gone_clean).first;
    // Plain text under an on-demand database name: the suffix gets it listed, but it cannot be
    // opened as a state database, so it has to end up as held.
    testing::write_bytes(data_dir() / "stores" / stream_store_file_name(identity), "an on-demand database of a removed drive");

    auto reply = commands::cache_clear(*m_service, CacheKind::UnusedStores);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The clean database is the one cleared; the busy one and the on-demand file are the two held.
    // The bound database is in neither number.
    EXPECT_EQ(*reply, R"({"kind":"unusedStores","cleared":1,"held":2})");
    EXPECT_TRUE(fs::exists(used));
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_FALSE(fs::exists(clean));
    EXPECT_TRUE(fs::exists(fs::path(clean).replace_extension("stats.json"))) << "its statistics are kept";

    // Statistics whose database is gone go next; those beside their database stay.
    auto beside = fs::path(used).replace_extension("stats.json");
    // The bound database still exists, so this file has an owner. Only the statistics left by the
    // reset above are orphaned, hence one cleared below.
    testing::write_bytes(beside, "{}");
    auto reply_statistics = commands::cache_clear(*m_service, CacheKind::Statistics);
    ASSERT_TRUE(reply_statistics.has_value());
    EXPECT_EQ(*reply_statistics, R"({"kind":"statistics","cleared":1,"held":0})");
    EXPECT_FALSE(fs::exists(fs::path(clean).replace_extension("stats.json")));
    EXPECT_TRUE(fs::exists(beside));
    // With no orphan left the command still succeeds and reports zeros.
    EXPECT_EQ(commands::cache_clear(*m_service, CacheKind::Statistics), R"({"kind":"statistics","cleared":0,"held":0})");
}

TEST_F(CacheData, KindsThatCannotBeClearedAndTheWebViewWithoutAWindow)
{
    make_store(bound);
    // Compared after the loop to prove that a refusal leaves the stores folder as it was.
    auto before = stores_folder();
    for (auto kind : { CacheKind::Stores, CacheKind::KeptFolders, CacheKind::DownloadedFiles }) {
        auto reply = commands::cache_clear(*m_service, kind);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "this data cannot be cleared") << cache_kind_text(kind);
    }
    EXPECT_EQ(stores_folder(), before);
    // The web view has a refusal of its own: the kind can be cleared, but this fixture's host has
    // no main window to ask.
    EXPECT_EQ(commands::cache_clear(*m_service, CacheKind::WebView).error(), "no window");
    EXPECT_EQ(m_events->count("native-warning"), 0u);
    // Each text must survive parsing and formatting, which catches a text list out of step with
    // the enum.
    for (auto text : { "stores", "unusedStores", "statistics", "keptFolders", "webView", "downloadedFiles" })
        EXPECT_EQ(cache_kind_text(parse_cache_kind(text).value()), text);
    EXPECT_FALSE(parse_cache_kind("Stores").has_value());
}

// A host whose web view answers as told, or never.
class WindowedEvents final : public AppEvents {
public:
    // No outer value means the host never replies; an outer value with nothing inside means it
    // replies with success.
    explicit WindowedEvents(std::optional<std::optional<std::string>> answer)
        : m_answer(std::move(answer))
    {
    }
    bool emit(std::string const& event, std::string const& payload) override { return m_recorded.emit(event, payload); }
    bool has_main_window() override { return true; }
    void clear_web_view_cache(std::function<void(std::optional<std::string>)> reply) override
    {
        // Replies on the caller's own thread before clear_web_view_cache returns, so the caller's
        // wait has to notice an outcome that is already there.
        if (m_answer)
            reply(*m_answer);
    }
    testing::RecordingAppEvents m_recorded;

private:
    std::optional<std::optional<std::string>> m_answer;
};

TEST(WebViewData, ClearedRefusedOrNeverAnswered)
{
    // The typed empty optional becomes a present outer value with an empty inner one. A bare
    // std::nullopt, as for `silent`, would leave the outer one empty.
    WindowedEvents cleared(std::optional<std::string> {});
    EXPECT_EQ(clear_webview_cache(cleared, std::chrono::seconds(1)), std::nullopt);
    WindowedEvents refused(std::optional<std::string>("busy"));
    EXPECT_EQ(clear_webview_cache(refused, std::chrono::seconds(1)), "busy");
    WindowedEvents silent(std::nullopt);
    // This case always lasts the full limit, hence the short one.
    EXPECT_EQ(clear_webview_cache(silent, std::chrono::milliseconds(50)), "web view cache was not cleared");
}

TEST_F(CacheData, LocationsNameTheBoundDatabasesAndTheFoldersLeftOnDisk)
{
    auto off_kept = binding(bound);
    off_kept.enabled = false;
    off_kept.kept = true;
    off_kept.folder = home() / "Kept";
    fs::create_directories(off_kept.folder);
    // Has the same flags as `off_kept`, but its folder is never created, so it must be missing
    // from the kept folders.
    auto off_deleted = binding(gone_busy);
    off_deleted.enabled = false;
    off_deleted.kept = true;
    off_deleted.folder = home() / "Deleted meanwhile";
    auto copy = binding(gone_clean);
    copy.copy = true;
    copy.copy_folder = home() / "Work (copy)";
    fs::create_directories(*copy.copy_folder);
    // Adds neither a database name nor a folder, yet must not spoil the result for the other
    // bindings.
    auto foreign = binding("not-a-uuid");
    auto locations = m_service->cache().cache_locations(home() / "webview");
    // Read before any binding is stored, to show that the folders found later come from the
    // bindings.
    EXPECT_EQ(locations.kept_folders, (std::vector<fs::path> {}));
    m_service->settings().change([&](SyncConfig& settings) { settings.bindings = { off_kept, off_deleted, copy, foreign }; });
    locations = m_service->cache().cache_locations(home() / "webview");
    // Kept folders come first and preserved copies after them, as the vector comparison is
    // ordered.
    EXPECT_EQ(locations.kept_folders, (std::vector { off_kept.folder, *copy.copy_folder }));
    EXPECT_EQ(locations.webview_dir, home() / "webview");
    EXPECT_EQ(locations.stores_dir, data_dir() / "stores");
    // `off_kept`, `off_deleted` and `copy` give two names each, 3 × 2 = 6. Drives that are turned
    // off still count as using their databases.
    EXPECT_EQ(locations.used_store_files.size(), 6u) << "three bindings, each with its two database names";
    EXPECT_TRUE(locations.used_store_files.contains(stream_store_file_name(located(bound).first)));
    EXPECT_FALSE(locations.has_providers);
    EXPECT_EQ(unbound_store_files({ store_file_name(located(bound).first), "x.sqlite" }, locations), std::vector<std::string> { "x.sqlite" });
}

// The downloaded contents in the report are what the on-demand drives' stores hold: live
// files with content on disk, summed over every registered drive; a removed file, a folder and a
// file without content on disk count nothing, and a provider without a store adds nothing.
TEST_F(CacheData, DownloadedFilesAreTheSumOfTheOnDemandStoresCachedBytes)
{
    // These stores lie in the home folder, outside the stores folder: the byte sum comes from the
    // registered providers, not from listing files.
    auto open_store = [&](std::string const& name) {
        auto identity = StoreIdentity { "https://api.example.test", new_id(), new_id() };
        fs::create_directories(home());
        auto store = open_stream_store(home() / (name + ".stream.sqlite"), identity, nullptr, ConflictNameContext { "Laptop", "2024-03-05" });
        EXPECT_TRUE(store) << store.error().to_string();
        return *store;
    };
    struct Row {
        char const* name;
        NodeKind kind;
        std::optional<int64_t> size;
        bool on_disk;
        bool removed;
    };
    auto fill = [](StreamStore& store, std::vector<Row> const& rows) {
        // The database lock lasts until the lambda returns. It must be free again before
        // cache_locations asks the same store, which takes that lock itself.
        auto db = store.lock_stream_db();
        for (auto const& row : rows) {
            StreamItem item { new_id(), store.root_id(), row.name, row.kind, row.size };
            ASSERT_TRUE(upsert_item(*db, item, 1));
            if (row.removed)
                ASSERT_TRUE(mark_item_removed(*db, item.id, 2));
            // A row in this table is what marks an item's content as being on disk; no real file
            // is needed.
            if (row.on_disk)
                ASSERT_TRUE(db->exec("INSERT INTO materialized VALUES ('" + item.id.to_string() + "', 1)"));
        }
    };
    auto work = open_store("work");
    // Only "held.bin" meets every condition. Each other row fails exactly one: removed, not on
    // disk, a folder, or without a size. The store therefore adds 1234.
    fill(*work, { { "held.bin", NodeKind::File, 1234, true, false }, { "gone.bin", NodeKind::File, 100000, true, true },
                    { "placeholder.bin", NodeKind::File, 77777, false, false }, { "folder", NodeKind::Folder, 4096, true, false },
                    { "sizeless.bin", NodeKind::File, std::nullopt, true, false } });
    auto team = open_store("team");
    // 3 << 32 is 12884901888, too large for 32 bits, so a narrower sum anywhere on the way would
    // show.
    fill(*team, { { "a.bin", NodeKind::File, int64_t(3) << 32, true, false }, { "b.bin", NodeKind::File, 66, true, false } });

    // Both stores are open and filled by now, but only registration makes them count.
    EXPECT_FALSE(m_service->cache().cache_locations(std::nullopt).has_providers);
    m_service->environment().providers->insert(Provider { "work", "Work", work, work->root_id() });
    m_service->environment().providers->insert(Provider { "team", "Team", team, team->root_id() });
    // Has no store: it raises provider_count to 3 but adds no bytes.
    m_service->environment().providers->insert(Provider { "empty", "Empty", nullptr, new_id() });
    auto locations = m_service->cache().cache_locations(std::nullopt);
    EXPECT_TRUE(locations.has_providers);
    EXPECT_EQ(locations.provider_count, 3u);
    // 1234 + 12884901888 + 66 = 12884903188.
    EXPECT_EQ(locations.download_bytes, 1234 + (int64_t(3) << 32) + 66);
}

}
}
