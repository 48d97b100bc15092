/*
 * Checks the store's schema migration, mostly through the database files it leaves. Tests build a
 * file at a chosen version with file_at, put rows in it as that version allows, then run the
 * remaining steps through migrate_store_schema or by opening a Store, and read the result with
 * plain SQL. Between them they cover the form of a new file, the constraints, what becomes of old
 * rows in steps 2, 5, 7 and 8, a step that fails, versions that need no step, and several openers
 * at once. A new step changes the expected tables in the first test.
 */
#include "core/store/schema.h"

#include <latch>
#include <thread>

#include "tests/support/store_test_support.h"

namespace drive {
namespace {

using testing::StoreFixture;

// The helpers see different things. describe_table gives columns in a readable form but no CHECK
// or UNIQUE constraint, while master gives the stored SQL text, where a changed constraint shows
// as well.
class SchemaTest : public StoreFixture {
protected:
    // Every column of a table as "name TYPE [NOT NULL] [DEFAULT x] [PK]".
    std::string describe_table(sql::Database& database, std::string const& table)
    {
        // The name notnull is quoted because NOTNULL is an operator in SQLite. The pk column is
        // the position within the primary key, counted from 1, so any nonzero value marks a key
        // column. A TEXT primary key does not imply NOT NULL in SQLite, hence "id TEXT PK" in the
        // expected lists.
        auto statement = database.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')").value();
        std::string text;
        while (statement.step().value()) {
            if (!text.empty())
                text += ", ";
            text += statement.column_text(0).value() + " " + statement.column_text(1).value();
            if (statement.column_int64(2).value())
                text += " NOT NULL";
            // dflt_value is the default as SQL text, so a string default keeps its quotes: DEFAULT
            // 'pending', not DEFAULT pending. It is NULL for a column without a default.
            if (!statement.is_null(3))
                text += " DEFAULT " + statement.column_text(3).value();
            if (statement.column_int64(4).value())
                text += " PK";
        }
        return text;
    }

    // type, name, table and text of every schema object, by name.
    std::vector<std::string> master(std::filesystem::path const& path)
    {
        auto database = sql::Database::open(path.string(), false).value();
        // The indexes SQLite makes itself for TEXT primary keys have no SQL text, so COALESCE
        // turns their NULL into an empty string. Sorting by name makes two files comparable
        // whatever order their objects were created in.
        auto statement = database.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY name").value();
        std::vector<std::string> rows;
        while (statement.step().value()) {
            rows.push_back(statement.column_text(0).value() + "|" + statement.column_text(1).value() + "|"
                + statement.column_text(2).value() + "|" + statement.column_text(3).value());
        }
        return rows;
    }

    // A file at an older version, as that version's program left it.
    std::filesystem::path file_at(int64_t version, std::string const& name)
    {
        auto path = m_folder / name;
        auto database = sql::Database::open(path.string()).value();
        // With version 0 no step runs and the file stays empty. The name must be new within the
        // test's folder, since a file already at a higher version would not be taken back.
        EXPECT_TRUE(migrate_store_schema(database, version).has_value());
        EXPECT_EQ(database.user_version().value(), version);
        return path;
    }
};

TEST_F(SchemaTest, NewFileHasTheCurrentSchema)
{
    auto store = open_store();
    auto database = raw();
    EXPECT_EQ(database.user_version().value(), store_schema_version);

    std::string const node_columns = "id TEXT PK, parent_id TEXT, name TEXT NOT NULL, kind TEXT NOT NULL, content_hash TEXT, revision_id TEXT, version INTEGER NOT NULL";
    // Compared with the query below index by index, so the entries must stay in SQLite's binary
    // name order. The underscore sorts before lowercase letters, which puts sync_state and
    // sync_stats before synced_nodes.
    std::vector<std::pair<std::string, std::string>> expected = {
        { "discards", "node_id TEXT PK, created_at INTEGER NOT NULL" },
        { "drive_folder", "singleton INTEGER PK, device INTEGER NOT NULL, inode INTEGER NOT NULL" },
        { "held_nodes", "node_id TEXT PK, created_at INTEGER NOT NULL" },
        { "imports", "id TEXT PK, parent_id TEXT NOT NULL, name TEXT NOT NULL, source TEXT NOT NULL, created_at INTEGER NOT NULL, folders TEXT NOT NULL DEFAULT '[]', keep INTEGER NOT NULL DEFAULT 1, replaces INTEGER NOT NULL DEFAULT 0" },
        { "local_index", "path TEXT PK, id TEXT NOT NULL, kind TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER, content_hash TEXT, conflict_of TEXT, conflict_reason TEXT" },
        { "local_nodes", node_columns },
        { "pending_ops", "id TEXT PK, dedupe_key TEXT NOT NULL, kind TEXT NOT NULL, node_id TEXT NOT NULL, payload TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending', needs_replan INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL, last_error TEXT, created_at INTEGER NOT NULL, claimed_at INTEGER" },
        { "pins", "node_id TEXT PK, kind TEXT NOT NULL, created_at INTEGER NOT NULL, used_at INTEGER NOT NULL" },
        { "remote_nodes", node_columns },
        { "store_identity", "singleton INTEGER PK, server TEXT NOT NULL, account_id TEXT NOT NULL, namespace_id TEXT NOT NULL, generation INTEGER NOT NULL DEFAULT 0" },
        { "sync_state", "namespace_id TEXT PK, cursor INTEGER NOT NULL" },
        { "sync_stats", "day INTEGER PK, counts TEXT NOT NULL" },
        { "sync_stats_state", "singleton INTEGER PK, last_full_sync INTEGER" },
        { "synced_nodes", node_columns },
    };
    std::vector<std::string> tables;
    auto list = database.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").value();
    while (list.step().value())
        tables.push_back(list.column_text(0).value());
    // This one must stop the test, because the loop indexes tables by the size of expected.
    ASSERT_EQ(tables.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tables[i], expected[i].first);
        EXPECT_EQ(describe_table(database, expected[i].first), expected[i].second) << expected[i].first;
    }

    // The explicit indexes, with their partial conditions; no pending_ops_due_idx.
    std::vector<std::string> indexes;
    // The condition on sql leaves out the automatic indexes of the primary keys. The index
    // pending_ops_due_idx of version 1 is gone because step 2 drops the table it belonged to, and
    // SQLite drops a table's indexes with it.
    auto index_list = database.prepare("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name").value();
    while (index_list.step().value())
        indexes.push_back(index_list.column_text(0).value() + " on " + index_list.column_text(1).value() + ": " + index_list.column_text(2).value());
    EXPECT_EQ(indexes, (std::vector<std::string> {
                           "local_index_id_idx on local_index: CREATE INDEX local_index_id_idx ON local_index (id)",
                           "pending_ops_active_node_uq on pending_ops: CREATE UNIQUE INDEX pending_ops_active_node_uq ON pending_ops (node_id) WHERE state <> 'pending'",
                           "pending_ops_pending_key_uq on pending_ops: CREATE UNIQUE INDEX pending_ops_pending_key_uq ON pending_ops (dedupe_key) WHERE state = 'pending'",
                       }));
    EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), 0);

    // The only rows: the statistics state and the identity.
    EXPECT_EQ(query_int("SELECT count(*) FROM sync_stats_state WHERE singleton = 1 AND last_full_sync IS NULL"), 1);
    // No migration step inserts an identity row; it comes from opening the store, and generation
    // has its column default.
    EXPECT_EQ(query_int("SELECT generation FROM store_identity"), 0);
    for (auto table : { "remote_nodes", "local_nodes", "synced_nodes", "pending_ops", "sync_state", "local_index", "pins", "imports", "discards", "held_nodes", "sync_stats", "drive_folder" })
        EXPECT_EQ(query_int(std::string("SELECT count(*) FROM ") + table), 0) << table;
}

TEST_F(SchemaTest, ChecksAndUniqueIndexesRefuseBadRows)
{
    // The inserts below build on one another: a row that was accepted stays and is what a later
    // one collides with, so their order matters.
    auto store = open_store();
    auto database = raw();
    // The kind and payload are the same for every row, even under a download key, because the
    // schema puts no check on either.
    auto op = [](char const* id, char const* key, char const* node, char const* state) {
        return std::string("INSERT INTO pending_ops (id, dedupe_key, kind, node_id, payload, state, next_attempt_at, created_at) VALUES ('")
            + id + "', '" + key + "', 'upload', '" + node + "', '{}', '" + state + "', 0, 0)";
    };
    EXPECT_TRUE(database.exec(op("1", "upload:a", "a", "pending")));
    EXPECT_FALSE(database.exec(op("2", "upload:a", "a", "pending")));   // two pending with one key
    // The unique index on dedupe_key covers pending rows only, so this row does not collide with
    // row 1. It becomes the one active row for node a.
    EXPECT_TRUE(database.exec(op("3", "upload:a", "a", "in_flight")));  // pending + in flight: fine
    // The key is new, so only the index on node_id can refuse this row: unresolved counts as
    // active, and row 3 already holds node a.
    EXPECT_FALSE(database.exec(op("4", "download:a", "a", "unresolved"))); // two active for one node
    // Key and node are both new here, which leaves the CHECK on state as the reason for the
    // refusal.
    EXPECT_FALSE(database.exec(op("5", "upload:b", "b", "done")));
    // The CHECK compares text exactly, so the capital letter is enough to refuse the row. The next
    // insert can reuse the key 'x' because a refused row leaves nothing behind.
    EXPECT_FALSE(database.exec("INSERT INTO pins VALUES ('x', 'Pinned', 0, 0)"));
    EXPECT_TRUE(database.exec("INSERT INTO pins VALUES ('x', 'excluded', 0, 0)"));
    // In these three inserts the key is 2 and the required columns are filled, so what refuses
    // them is the CHECK that keeps each table to a single row.
    EXPECT_FALSE(database.exec("INSERT INTO store_identity (singleton, server, account_id, namespace_id) VALUES (2, 's', 'a', 'n')"));
    EXPECT_FALSE(database.exec("INSERT INTO sync_stats_state (singleton) VALUES (2)"));
    EXPECT_FALSE(database.exec("INSERT INTO drive_folder (singleton, device, inode) VALUES (2, 1, 1)"));
}

TEST_F(SchemaTest, EveryOlderVersionMigratesToTheSameSchema)
{
    auto fresh = open_store();
    auto expected = master(m_path);
    // Runs from 0, an empty file that needs all the steps, to the current version, which needs
    // none. Stopping at a version and going on later must give the same objects, down to their SQL
    // text, as going through in one run.
    for (int64_t version = 0; version <= store_schema_version; ++version) {
        SCOPED_TRACE(version);
        auto path = file_at(version, "v" + std::to_string(version) + ".sqlite");
        auto store = Store::open(path, identity());
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        EXPECT_EQ(master(path), expected);
        EXPECT_EQ(sql::Database::open(path.string(), false).value().user_version().value(), store_schema_version);
    }
}

TEST_F(SchemaTest, StepTwoGivesEveryQueuedOpItsOwnNodeId)
{
    auto path = file_at(1, "v1.sqlite");
    {
        auto database = sql::Database::open(path.string(), false).value();
        // The id also serves as dedupe_key, which is UNIQUE in version 1. The numbers 3, 40 and 50
        // differ so that a column copied into the wrong place by step 2 would show.
        auto insert = [&](char const* id, std::string const& payload) {
            auto statement = database.prepare("INSERT INTO pending_ops (id, dedupe_key, kind, payload, attempts, next_attempt_at, last_error, created_at) VALUES (?1, ?1, 'k', ?2, 3, 40, 'boom', 50)").value();
            ASSERT_TRUE(statement.bind_all(std::string_view(id), std::string_view(payload)));
            ASSERT_TRUE(statement.run());
        };
        std::string const node_a = R"({"id":"00000000-0000-0000-0000-00000000000a","parent_id":null,"name":"a","kind":"file","content_hash":null,"revision_id":null,"version":1})";
        std::string const node_b = R"({"id":"00000000-0000-0000-0000-00000000000b","parent_id":null,"name":"b","kind":"file","content_hash":null,"revision_id":null,"version":1})";
        // Found at $.node.id, the first place step 2 looks, which gives node a.
        insert("upload", R"({"type":"upload","node":)" + node_a + R"(,"base_revision_id":null})");
        insert("delete", R"({"type":"delete_local","id":"00000000-0000-0000-0000-00000000000c"})");
        // There is no node or top-level id, and local is looked at only for an adopt, so the
        // search falls through to remote.id and gives node b.
        insert("copy", R"({"type":"conflict_copy","remote":)" + node_b + R"(,"local":)" + node_a + R"(,"conflict_name":"x"})");
        // Both local and remote are present and local comes first for this type, which gives node
        // a. The upload op has node a too; that is allowed because migrated rows are pending, and
        // the unique index on node_id leaves pending rows out.
        insert("adopt", R"({"type":"adopt","local":)" + node_a + R"(,"remote":)" + node_b + "}");
        // Valid JSON without an id in any of the four places gives NULL, and the WHERE clause
        // drops the row.
        insert("nothing", R"({"type":"mystery"})");
        // json_extract raises an error on malformed text, which would fail the whole step. The
        // json_valid test in front of it gives NULL instead, so this row is dropped like the one
        // before.
        insert("garbage", "not json at all");
        ASSERT_TRUE(migrate_store_schema(database).has_value());
        EXPECT_EQ(database.user_version().value(), store_schema_version);
    }
    auto database = sql::Database::open(path.string(), false).value();
    auto rows = database.prepare("SELECT id, node_id, state, needs_replan, claimed_at IS NULL, attempts, next_attempt_at, last_error, created_at FROM pending_ops ORDER BY id").value();
    std::vector<std::string> seen;
    while (rows.step().value()) {
        seen.push_back(rows.column_text(0).value() + " " + rows.column_text(1).value());
        // Step 2 does not copy state, needs_replan or claimed_at, since version 1 had no such
        // columns; these values are the defaults of the new table.
        EXPECT_EQ(rows.column_text(2).value(), "pending");
        EXPECT_EQ(rows.column_int64(3).value(), 0);
        EXPECT_EQ(rows.column_int64(4).value(), 1);
        EXPECT_EQ(rows.column_int64(5).value(), 3);
        EXPECT_EQ(rows.column_int64(6).value(), 40);
        EXPECT_EQ(rows.column_text(7).value(), "boom");
        EXPECT_EQ(rows.column_int64(8).value(), 50);
    }
    // The adopt op is keyed by its local node; the rows naming no node are gone.
    EXPECT_EQ(seen, (std::vector<std::string> {
                        "adopt 00000000-0000-0000-0000-00000000000a",
                        "copy 00000000-0000-0000-0000-00000000000b",
                        "delete 00000000-0000-0000-0000-00000000000c",
                        "upload 00000000-0000-0000-0000-00000000000a",
                    }));
}

TEST_F(SchemaTest, StepSevenGivesImportsTheirDefaults)
{
    auto path = file_at(6, "v6.sqlite");
    auto database = sql::Database::open(path.string(), false).value();
    // Without a column list the insert must give a value for each column, so five values also
    // confirm that the file still has the five columns of version 6.
    ASSERT_TRUE(database.exec("INSERT INTO imports VALUES ('i', 'p', 'n', '/src', 5)"));
    ASSERT_TRUE(migrate_store_schema(database));
    auto row = database.prepare("SELECT folders, keep, replaces FROM imports").value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_text(0).value(), "[]");
    EXPECT_EQ(row.column_int64(1).value(), 1);
    EXPECT_EQ(row.column_int64(2).value(), 0);
}

// A drive synced by an earlier version has a synced tree but no recorded folder: the step keeps
// the tree and records none, and the next scan records the folder it finds. A program of the
// earlier version leaves the newer file as it is.
TEST_F(SchemaTest, StepEightRecordsNoFolderForATreeSyncedBefore)
{
    auto path = file_at(7, "v7.sqlite");
    {
        auto database = sql::Database::open(path.string(), false).value();
        ASSERT_TRUE(database.exec("INSERT INTO store_identity (singleton, server, account_id, namespace_id) VALUES (1, '"
            + identity().server + "', '" + identity().account.to_string() + "', '" + root().to_string() + "')"));
        // The seven values follow the column order of step 1: id, parent, name, kind, content
        // hash, revision, version.
        ASSERT_TRUE(database.exec("INSERT INTO synced_nodes VALUES ('" + id(1).to_string() + "', '" + root().to_string()
            + "', 'a.txt', 'file', NULL, NULL, 1)"));
    }
    {
        auto store = Store::open(path, identity());
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        auto record = store->drive_folder();
        ASSERT_TRUE(record.has_value()) << record.error().to_string();
        // Step 8 creates drive_folder without a row, so there is no device or inode to report
        // although the synced tree has a node.
        EXPECT_EQ(*record, (DriveFolderRecord { std::nullopt, true }));
    }
    auto database = sql::Database::open(path.string(), false).value();
    // A target of 7 stands for the earlier program. The file is at 8, which is not below the
    // target, so the call succeeds without running a step or lowering the version.
    ASSERT_TRUE(migrate_store_schema(database, 7));
    EXPECT_EQ(database.user_version().value(), store_schema_version);
    auto rows = database.prepare("SELECT count(*) FROM synced_nodes").value();
    ASSERT_TRUE(rows.step().value());
    EXPECT_EQ(rows.column_int64(0).value(), 1);
}

TEST_F(SchemaTest, StepFiveKeepsPins)
{
    auto path = file_at(4, "v4.sqlite");
    auto database = sql::Database::open(path.string(), false).value();
    ASSERT_TRUE(database.exec("INSERT INTO pins VALUES ('a', 'cached', 1, 2)"));
    // The CHECK of version 4 refuses this kind. The same insert succeeds after the migration, so
    // it is the rebuilt table that makes the difference.
    ASSERT_FALSE(database.exec("INSERT INTO pins VALUES ('b', 'excluded', 1, 2)"));
    ASSERT_TRUE(migrate_store_schema(database));
    ASSERT_TRUE(database.exec("INSERT INTO pins VALUES ('b', 'excluded', 1, 2)"));
    auto row = database.prepare("SELECT node_id, kind, created_at, used_at FROM pins ORDER BY node_id").value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_text(0).value() + row.column_text(1).value(), "acached");
    // Puts both times into one number: 1 * 10 + 2 = 12, while swapped columns would give 21.
    EXPECT_EQ(row.column_int64(2).value() * 10 + row.column_int64(3).value(), 12);
}

TEST_F(SchemaTest, AFailedStepKeepsThePreviousVersion)
{
    auto path = file_at(1, "v1.sqlite");
    {
        auto database = sql::Database::open(path.string(), false).value();
        // A table in the way of step 2.
        ASSERT_TRUE(database.exec("CREATE TABLE store_identity (x)"));
        // A row that step 2 could carry over, so the table in the way is the only thing that makes
        // the step fail.
        ASSERT_TRUE(database.exec("INSERT INTO pending_ops (id, dedupe_key, kind, payload, next_attempt_at, created_at) VALUES ('a', 'k', 'delete_local', '{\"type\":\"delete_local\",\"id\":\"00000000-0000-0000-0000-00000000000c\"}', 0, 0)"));
        auto result = migrate_store_schema(database);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(CoreError::Kind::Database));
        // The failed step must have rolled its transaction back on the way out, or the connection
        // would still hold the write lock.
        EXPECT_FALSE(database.in_transaction());
    }
    // Opening a store runs into the same step and must report the error rather than go on with a
    // file of version 1.
    auto opened = Store::open(path, identity());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is(CoreError::Kind::Database));
    auto database = sql::Database::open(path.string(), false).value();
    EXPECT_EQ(database.user_version().value(), 1);
    // Step 2 makes both of these after the statement that fails, so finding one would mean that
    // part of the step was kept.
    auto check = database.prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('pending_ops_next', 'pending_ops_pending_key_uq')").value();
    ASSERT_TRUE(check.step().value());
    EXPECT_EQ(check.column_int64(0).value(), 0);
    EXPECT_TRUE(database.exec("SELECT dedupe_key FROM pending_ops WHERE id = 'a'")); // the old table, intact
    EXPECT_FALSE(database.exec("SELECT node_id FROM pending_ops"));
}

TEST_F(SchemaTest, VersionsAboveSevenOrNegativeAreLeftAlone)
{
    // The current version and a negative one both end the migration before its first step. The
    // files are otherwise empty, so a count of zero objects proves that no step ran.
    for (int64_t version : { int64_t(8), int64_t(-1) }) {
        auto path = m_folder / ("odd" + std::to_string(version) + ".sqlite");
        auto database = sql::Database::open(path.string()).value();
        ASSERT_TRUE(database.set_user_version(version));
        ASSERT_TRUE(migrate_store_schema(database));
        EXPECT_EQ(database.user_version().value(), version);
        auto count = database.prepare("SELECT count(*) FROM sqlite_master").value();
        ASSERT_TRUE(count.step().value());
        EXPECT_EQ(count.column_int64(0).value(), 0);
    }
}

// The runner and the sync service open a drive's file at the same moment: every opener must
// succeed, whether the file is new or at an older version.
TEST_F(SchemaTest, HandlesOpeningOneFileAtOnceAllSucceed)
{
    constexpr int openers = 4;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Odd rounds start from files at versions 1, 3 and 5, even rounds from a path where no
        // file exists yet, so creating the file is part of the race too.
        auto path = round % 2 ? file_at(round, "race" + std::to_string(round) + ".sqlite")
                              : m_folder / ("race" + std::to_string(round) + ".sqlite");
        // Holds the threads until the last one has arrived; without it the first could finish
        // migrating before the others open the file.
        std::latch start(openers);
        std::vector<std::string> errors(openers);
        std::vector<std::thread> threads;
        for (int i = 0; i < openers; ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes only its own element of a vector that was sized beforehand, so no lock is
            // needed, and the errors are read after the joins.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto store = Store::open(path, identity());
                if (!store)
                    errors[i] = store.error().to_string();
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (auto const& error : errors)
            EXPECT_EQ(error, "");
        EXPECT_EQ(sql::Database::open(path.string(), false).value().user_version().value(), store_schema_version);
    }
}

}
}
