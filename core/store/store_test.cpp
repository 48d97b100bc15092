/*
 * Covers the life of a store file: creating and claiming it, refusing a wrong identity, detecting
 * unsynced work, and removing it by reset or discard. Statistics outlive a removal in a side file,
 * which the next open takes in and deletes. Removal depends on a registry of open handles shared
 * by the whole process, so several tests run opens and resets on different threads. Many tests
 * close the store in an inner block first, because a reset refuses while a handle is open.
 */
#include "core/store/store.h"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/store/schema.h"
#include "tests/support/store_test_support.h"

namespace drive {
namespace {

using testing::StoreFixture;

class StoreTest : public StoreFixture {
protected:
    static std::string read(std::filesystem::path const& path)
    {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    static void write(std::filesystem::path const& path, std::string const& text)
    {
        std::ofstream(path) << text;
    }
    // `+=` adds to the file name itself, where `/` would add a path component. It changes the path
    // in place, hence the copy.
    std::filesystem::path companion(char const* suffix)
    {
        auto path = m_path;
        path += suffix;
        return path;
    }
    // A bare file at the current schema without an identity row.
    void make_unclaimed_file()
    {
        // Goes past Store::open, which would write the identity row.
        auto database = sql::Database::open(m_path.string()).value();
        ASSERT_TRUE(migrate_store_schema(database));
    }
    // Loads the generation before each commit, so calls can follow one another on the same handle.
    static void add_stats(Store& store, int64_t at, Counts counts)
    {
        StoreCommit commit;
        commit.generation = store.load(false).value().generation;
        commit.changes.push_back(changes::AddStats { at, counts });
        ASSERT_TRUE(store.apply(std::move(commit)));
    }
};

TEST_F(StoreTest, OpenCreatesTheFileAndClaimsIt)
{
    {
        auto store = open_store();
        EXPECT_EQ(store.identity(), identity());
    }
    EXPECT_EQ(query_int("PRAGMA user_version"), store_schema_version);
    EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
    // Claiming the file is not counted as a commit: the generation is still 0.
    EXPECT_EQ(query_text("SELECT server || ' ' || account_id || ' ' || namespace_id || ' ' || generation FROM store_identity"),
        "https://api.example.test 0190a0b0-0000-7000-8000-00000000000a 0190a0b0-0000-7000-8000-00000000000b 0");
    // Opening again with the same identity changes nothing.
    auto again = Store::open(m_path, identity());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(query_int("SELECT count(*) FROM store_identity"), 1);
}

TEST_F(StoreTest, StoreIdHashesServerZeroByteAndTheTwoIds)
{
    // b3sum of "https://api.example.test", one zero byte and the two ids' 16 bytes each.
    EXPECT_EQ(store_id(identity()), "2fd653d7936e8a0615fd5858d361889d64af244248d50cfb9378eb3010392c20");
    StoreIdentity nil_identity { "s", Uuid::nil(), Uuid::nil() };
    std::string input("s");
    // One separating zero byte and two nil ids of 16 bytes each make 33 zero bytes after the "s".
    input.append(33, '\0');
    EXPECT_EQ(store_id(nil_identity), blake3_of(input).to_hex());
    auto other = identity();
    // The server text is not normalised, so a trailing slash already names another database file.
    other.server += "/";
    EXPECT_NE(store_id(other), store_id(identity()));
}

TEST_F(StoreTest, AnotherIdentityIsRefusedWithBothLabels)
{
    { auto store = open_store(); }
    std::string const stored = "https://api.example.test/0190a0b0-0000-7000-8000-00000000000a/0190a0b0-0000-7000-8000-00000000000b";
    struct Case {
        char const* what;
        StoreIdentity identity;
    };
    // Each of the three identities differs from the stored one in a single part, so each part is
    // shown to be compared on its own. The server differs only in letter case.
    auto server = identity();
    server.server = "https://API.example.test";
    auto account = identity();
    account.account = id(1);
    auto namespace_id = identity();
    namespace_id.namespace_id = id(2);
    for (auto const& [what, other] : { Case { "server", server }, Case { "account", account }, Case { "namespace", namespace_id } }) {
        SCOPED_TRACE(what);
        auto result = Store::open(m_path, other);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(CoreError::Kind::IdentityMismatch));
        EXPECT_EQ(result.error().to_string(), "store belongs to " + stored + ", not " + identity_label(other));
    }
    // The refused opens have not rewritten the stored identity.
    EXPECT_EQ(query_text("SELECT server FROM store_identity"), "https://api.example.test");
}

TEST_F(StoreTest, AnUnidentifiedFileWithDataIsRefused)
{
    make_unclaimed_file();
    // A single sync row counts as data. Nothing tells which drive it came from, so the file cannot
    // be claimed for this one.
    execute("INSERT INTO sync_state VALUES ('x', 4)");
    auto result = Store::open(m_path, identity());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "store belongs to an unidentified store with data, not " + identity_label(identity()));
    // The refusal leaves the file unclaimed.
    EXPECT_EQ(query_int("SELECT count(*) FROM store_identity"), 0);
}

TEST_F(StoreTest, AnUnidentifiedFileWithOnlyPinsAndImportsIsClaimed)
{
    make_unclaimed_file();
    // Rows in these two tables do not stop a claim, unlike the sync row in the test before.
    execute("INSERT INTO pins VALUES ('x', 'pinned', 1, 1)");
    execute("INSERT INTO imports (id, parent_id, name, source, created_at) VALUES ('i', 'p', 'n', 's', 1)");
    auto result = Store::open(m_path, identity());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(query_int("SELECT count(*) FROM store_identity"), 1);
}

TEST_F(StoreTest, OpenExistingUsesTheStoredIdentity)
{
    // open_existing does not create a file, so the path is still free after the failure.
    auto missing = Store::open_existing(m_path);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(CoreError::Kind::Database));
    EXPECT_FALSE(std::filesystem::exists(m_path));

    { auto store = open_store(); }
    auto store = Store::open_existing(m_path);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(store->identity(), identity());
}

TEST_F(StoreTest, OpenExistingRefusesAStoredIdThatIsNotAUuid)
{
    { auto store = open_store(); }
    execute("UPDATE store_identity SET account_id = 'not-a-uuid'");
    auto result = Store::open_existing(m_path);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::InvalidId));
    // The message carries the text that could not be read as an id.
    EXPECT_EQ(result.error().message(), "not-a-uuid");
}

TEST_F(StoreTest, UnsyncedWorkComparesLocalAndSyncedTreesAndQueues)
{
    struct Case {
        char const* what;
        std::string sql;
        bool unsynced;
    };
    // The two rows agree in parent, name, kind and hash and differ in the last two columns,
    // revision and version, which must not count as work. The cases below change one of the
    // compared columns at a time.
    std::string const same = "INSERT INTO local_nodes VALUES ('a', 'r', 'n', 'file', 'h', 'rev1', 1);"
                             "INSERT INTO synced_nodes VALUES ('a', 'r', 'n', 'file', 'h', 'rev2', 9);";
    // The null case needs a comparison that treats two NULLs as equal. With a plain SQL `=` the
    // result is NULL, and an unchanged folder could be taken for a changed one.
    std::vector<Case> cases = {
        { "empty", "", false },
        { "same nodes, other revision and version", same, false },
        { "null parents and hashes on both sides", "INSERT INTO local_nodes VALUES ('a', NULL, 'n', 'folder', NULL, NULL, 1);"
                                                  "INSERT INTO synced_nodes VALUES ('a', NULL, 'n', 'folder', NULL, NULL, 1);", false },
        { "remote only", "INSERT INTO remote_nodes VALUES ('a', 'r', 'n', 'file', 'h', NULL, 1)", false },
        { "local only", "INSERT INTO local_nodes VALUES ('a', 'r', 'n', 'file', 'h', NULL, 1)", true },
        { "synced only", "INSERT INTO synced_nodes VALUES ('a', 'r', 'n', 'file', 'h', NULL, 1)", true },
        { "other name", same + "UPDATE local_nodes SET name = 'N'", true },
        { "other parent", same + "UPDATE local_nodes SET parent_id = NULL", true },
        { "other kind", same + "UPDATE local_nodes SET kind = 'folder'", true },
        { "other hash", same + "UPDATE local_nodes SET content_hash = NULL", true },
        { "an in-flight op", "INSERT INTO pending_ops (id, dedupe_key, kind, node_id, payload, state, next_attempt_at, created_at) VALUES ('o', 'k', 'upload', 'a', '{}', 'in_flight', 0, 0)", true },
        { "an import", "INSERT INTO imports (id, parent_id, name, source, created_at) VALUES ('i', 'p', 'n', 's', 1)", true },
        { "pins, discards, held nodes, index", "INSERT INTO pins VALUES ('x', 'pinned', 1, 1); INSERT INTO discards VALUES ('d', 1);"
                                               "INSERT INTO held_nodes VALUES ('h', 1); INSERT INTO local_index VALUES ('p', 'a', 'file', 1, 1, NULL, NULL, NULL, NULL)", false },
    };
    for (auto const& [what, sql, unsynced] : cases) {
        SCOPED_TRACE(what);
        // The companions go with the database, so that nothing written for one case can reach the
        // next.
        std::filesystem::remove(m_path);
        std::filesystem::remove(companion("-wal"));
        std::filesystem::remove(companion("-shm"));
        auto store = open_store();
        if (!sql.empty())
            execute(sql);
        // The rows were inserted after the store was opened, so the answer has to come from the
        // tables at the time of the call.
        EXPECT_EQ(store.has_unsynced_work().value(), unsynced);
    }
}

TEST_F(StoreTest, DiscardIfCleanKeepsAStoreWithWork)
{
    {
        auto store = open_store();
        // A waiting import counts as unsynced work, so the discard has to keep the file.
        ASSERT_TRUE(store.apply_intent(intents::AddImport { Import { id(1), root(), "n", "/src", 1, {}, true, false } }, 5));
    }
    // False is a normal answer here and not an error: the store was kept.
    EXPECT_FALSE(Store::discard_if_clean(m_path).value());
    EXPECT_TRUE(std::filesystem::exists(m_path));
    // No statistics are written out for a store that stays.
    EXPECT_FALSE(std::filesystem::exists(stats_side_file_path(m_path)));
}

TEST_F(StoreTest, DiscardIfCleanResetsACleanStore)
{
    { auto store = open_store(); }
    EXPECT_TRUE(Store::discard_if_clean(m_path).value());
    std::vector<std::string> left;
    // Lists the whole folder, so a leftover companion or temporary file would show as well.
    for (auto const& entry : std::filesystem::directory_iterator(m_folder))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> { stats_side_file_path(m_path).filename().string() });
}

TEST_F(StoreTest, ResetKeepsStatisticsForTheNextOpen)
{
    // 5 milliseconds into day 20.
    int64_t const now = 20 * 86'400'000LL + 5;
    StatsSummary before;
    {
        auto store = open_store();
        // The days are added as 20, 3 and 19, while the side file lists them in rising order.
        add_stats(store, 20 * 86'400'000LL, Counts { 1, 2, 3, 4, 5 });
        add_stats(store, 3 * 86'400'000LL, Counts { 10, 0, 0, 0, 0 });
        add_stats(store, 19 * 86'400'000LL, Counts { 0, 100, 0, 0, 0 });
        ASSERT_TRUE(store.record_full_sync(777));
        before = store.stats_summary(now).value();
    }
    ASSERT_TRUE(Store::reset(m_path));
    for (auto const* suffix : { "", "-wal", "-shm" })
        EXPECT_FALSE(std::filesystem::exists(companion(suffix))) << suffix;
    // The temporary file must not remain once the side file is in place.
    EXPECT_FALSE(std::filesystem::exists(stats_temp_file_path(m_path)));
    auto const side = read(stats_side_file_path(m_path));
    EXPECT_EQ(side,
        R"({"identity":{"server":"https://api.example.test","account":"0190a0b0-0000-7000-8000-00000000000a","namespace":"0190a0b0-0000-7000-8000-00000000000b"},)"
        R"("days":[[3,{"uploadBytes":10,"downloadBytes":0,"uploadFiles":0,"downloadFiles":0,"conflicts":0}],)"
        R"([19,{"uploadBytes":0,"downloadBytes":100,"uploadFiles":0,"downloadFiles":0,"conflicts":0}],)"
        R"([20,{"uploadBytes":1,"downloadBytes":2,"uploadFiles":3,"downloadFiles":4,"conflicts":5}]],"last_full_sync":777})");
    // The kept statistics can be read without a database and give the same summary as before the
    // reset.
    EXPECT_EQ(read_kept_stats(m_path, identity(), now).value(), before);
    // The side file names its drive, so its numbers are not handed to another one.
    auto other = identity();
    other.namespace_id = id(3);
    auto mismatch = read_kept_stats(m_path, other, now);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(), "invalid value: statistics identity mismatch");

    // The open takes the side file in and then removes it. Left in place, it would be read again
    // at the next open.
    auto store = open_store();
    EXPECT_EQ(store.stats_summary(now).value(), before);
    EXPECT_FALSE(std::filesystem::exists(stats_side_file_path(m_path)));
    // Taking in the statistics does not raise the generation, so the new file starts at 0.
    EXPECT_EQ(store.load(false).value().generation, 0);
}

TEST_F(StoreTest, ResetOfAMissingDatabaseRemovesLeftoversOnly)
{
    // There is no database to take statistics from, so the reset only deletes the two leftovers
    // and writes no side file.
    write(companion("-wal"), "x");
    write(companion("-shm"), "x");
    ASSERT_TRUE(Store::reset(m_path));
    EXPECT_TRUE(std::filesystem::is_empty(m_folder));
}

TEST_F(StoreTest, ResetOfAFileWithoutIdentityRemovesNothing)
{
    // The side file needs an identity and this database has none. The reset fails before it
    // deletes anything, and the statistics are not lost.
    make_unclaimed_file();
    auto result = Store::reset(m_path);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::Database));
    EXPECT_TRUE(std::filesystem::exists(m_path));
    EXPECT_FALSE(std::filesystem::exists(stats_side_file_path(m_path)));
}

// Linux removes a file that is still open: the open handle would go on writing into a file
// nobody can reach, and its work would be lost.
TEST_F(StoreTest, ResetAndDiscardRefuseWhileAHandleIsOpen)
{
    auto store = open_store();
    // This held node is the work that would vanish with the file.
    ASSERT_TRUE(store.apply_intent(intents::HoldNode { id(1) }, 1));
    // Tried twice, since a refused attempt must not leave the registry in a state that lets the
    // next one through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result<void> reset;
        Result<bool> discarded;
        // From another thread too: the registry is the process's.
        std::thread([&] {
            reset = Store::reset(m_path);
            // The same file written with "..": the registry has to recognise it under another
            // spelling.
            discarded = Store::discard_if_clean(m_folder / ".." / m_folder.filename() / m_path.filename());
        }).join();
        ASSERT_FALSE(reset);
        EXPECT_TRUE(reset.error().is(CoreError::Kind::Io));
        ASSERT_FALSE(discarded);
        EXPECT_TRUE(discarded.error().is(CoreError::Kind::Io));
    }
    EXPECT_TRUE(std::filesystem::exists(m_path));
    // The open handle still works and still sees its row.
    EXPECT_EQ(store.load(false).value().held_nodes.size(), 1u);

    auto moved = std::move(store); // the registration moves with the handle
    // Still refused: moving the handle did not end its registration, which now belongs to `moved`.
    EXPECT_FALSE(Store::reset(m_path));
    { auto gone = std::move(moved); }
    // The last owner went out of scope in the block above, so the reset may go ahead.
    EXPECT_TRUE(Store::reset(m_path));
    EXPECT_FALSE(std::filesystem::exists(m_path));

    // Assigning a handle on another file over a handle gives up the first file.
    auto first = open_store();
    auto other_path = m_folder / "other.sqlite";
    // The assignment closes the handle on the first file and takes over the registration of the
    // other one, as the two resets below show.
    first = Store::open(other_path, identity()).value();
    EXPECT_TRUE(Store::reset(m_path));
    EXPECT_FALSE(Store::reset(other_path));
}

// A discard is slow on a large store (an open with its migrations, a full-table query, the
// statistics): only opens of its own file wait for it, never another drive's.
TEST_F(StoreTest, ADiscardHoldsUpOnlyOpensOfItsOwnFile)
{
    { auto clean = open_store(); }
    // A writer the discard's open must wait for, so that the discard is seen under way.
    auto writer = raw();
    // BEGIN IMMEDIATE takes the write lock at once and holds it until the COMMIT below.
    ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
    auto discard = std::async(std::launch::async, [&] { return Store::discard_if_clean(m_path); });
    auto key = OpenHandles::key_of(m_path);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Polls until the discard's handle is registered. The time limit turns a discard that never
    // starts into a failed test and not an endless wait.
    while (OpenHandles::count(key) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One or two: open_existing keeps its own registration while the handle it opens registers.
    ASSERT_GE(OpenHandles::count(key), 1) << "the discard's own handle never opened";

    // Runs on its own thread because it is expected to block until the discard is over.
    auto same_file = std::async(std::launch::async, [&] { return Store::open(m_path, identity()); });
    auto other_drive = Store::open(m_folder / "other.sqlite", identity());
    ASSERT_TRUE(other_drive) << other_drive.error().to_string();
    // A wait of zero only asks for the state: the other drive's open has returned while the
    // discard is still running.
    EXPECT_EQ(discard.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the other drive's open waited for the discard";
    // The 50 milliseconds give an open that is not held back time to finish and be noticed.
    EXPECT_EQ(same_file.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "an open of the file under discard went ahead";

    // Releases the write lock, so the discard can continue and the open behind it after that.
    ASSERT_TRUE(writer.exec("COMMIT"));
    auto discarded = discard.get();
    ASSERT_TRUE(discarded) << discarded.error().to_string();
    EXPECT_TRUE(*discarded);
    // The waiting open went ahead only after the reset: on a fresh file.
    auto reopened = same_file.get();
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_TRUE(reopened->load(false).value().held_nodes.empty());
}

// Opens and resets racing on one file: a reset either finishes before an open or refuses, so an
// open handle never stands on a removed file.
TEST_F(StoreTest, ResetNeverRemovesAFileUnderAnOpenHandle)
{
    std::atomic<bool> done = false;
    std::vector<std::string> problems;
    std::thread resetter([&] {
        while (!done) {
            auto result = Store::reset(m_path);
            // Being refused because of an open handle is expected in this race; any other error is
            // a problem.
            if (!result && result.error().io_code() != std::errc::device_or_resource_busy)
                problems.push_back("reset: " + result.error().to_string());
        }
    });
    // The handle closes at the end of each round, which gives the resetter its chance to remove
    // the file before the next open.
    for (int round = 0; round < 25; ++round) {
        auto store = Store::open(m_path, identity());
        if (!store) {
            problems.push_back("open: " + store.error().to_string());
            continue;
        }
        // While `store` lives no reset may succeed, so the file has to be there whichever thread
        // came first.
        if (!std::filesystem::exists(m_path))
            problems.push_back("the file of an open handle is gone");
        if (!store->apply_intent(intents::HoldNode { id(round) }, round))
            problems.push_back("write failed");
    }
    done = true;
    resetter.join();
    EXPECT_EQ(problems, std::vector<std::string> {});
}

TEST_F(StoreTest, ADamagedOrForeignSideFileIsSetAside)
{
    auto foreign = identity();
    foreign.server = "https://elsewhere.test";
    StatsHistory foreign_history { foreign, { { 1, Counts { 1, 1, 1, 1, 1 } } }, 5 };
    // Four contents that cannot be used: nothing at all, JSON that breaks off, JSON without an
    // identity, and a valid history of another drive.
    for (auto const& content : { std::string(), std::string("{\"identity\":"), std::string("{\"days\":[]}"), serialize_stats_history(foreign_history) }) {
        SCOPED_TRACE(content);
        // Removes the file set aside in the round before, so that the check below sees this
        // round's content.
        std::filesystem::remove(stats_bad_file_path(m_path));
        write(stats_side_file_path(m_path), content);
        auto store = Store::open(m_path, identity());
        // Unusable statistics do not stop the drive from opening.
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_FALSE(std::filesystem::exists(stats_side_file_path(m_path)));
        EXPECT_EQ(read(stats_bad_file_path(m_path)), content);
        // Nothing was taken in, not even the well-formed counts of the other drive.
        EXPECT_EQ(store->stats_summary(0).value(), StatsSummary {});
    }
}

TEST_F(StoreTest, AnUnreadableSideFileFailsTheOpen)
{
    std::filesystem::create_directory(stats_side_file_path(m_path)); // reading it fails with EISDIR
    auto result = Store::open(m_path, identity());
    // A file that cannot be read may still hold good statistics. It is therefore neither set aside
    // nor ignored as unusable content is: the open fails and the file stays.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::Io));
    EXPECT_TRUE(std::filesystem::exists(stats_side_file_path(m_path)));
}

TEST_F(StoreTest, ImportKeepsTheDatabaseDaysAndTheLaterFullSync)
{
    {
        auto store = open_store();
        add_stats(store, 0, Counts { 1, 0, 0, 0, 0 });
        ASSERT_TRUE(store.record_full_sync(1'000'000));
    }
    // Day 0 is in the database as well as in this history, day 1 only in the history. Its full
    // sync time, 10, is earlier than the stored one.
    StatsHistory history { identity(), { { 0, Counts { 50, 0, 0, 0, 0 } }, { 1, Counts { 7, 0, 0, 0, 0 } } }, 10 };
    write(stats_side_file_path(m_path), serialize_stats_history(history));
    auto store = open_store();
    auto summary = store.stats_summary(0).value();
    // The database's day 0 counts and the history's does not: 1 + 7 = 8. Adding both would give
    // 58, and replacing the stored day would give 57.
    EXPECT_EQ(summary.total.upload_bytes, 8);
    EXPECT_EQ(summary.last_full_sync, 1'000'000);

    // A history without "last_full_sync" leaves the stored time as it is.
    write(stats_side_file_path(m_path), R"({"identity":)" + write_json(store_identity_to_json(identity())) + R"(,"days":[]})");
    auto again = open_store();
    EXPECT_EQ(again.last_full_sync().value(), 1'000'000);
    // The side file is used up even though it held no days and no sync time.
    EXPECT_FALSE(std::filesystem::exists(stats_side_file_path(m_path)));
}

}
}
