/*
 * Tests the on-demand store against a real database file. One group opens, damages and reopens the
 * file at m_path to check schema, identity and state rows. The other holds the database lock and
 * calls the free functions on its connection, reading columns that StreamItem lacks with plain
 * SQL. Tests that compare file bytes close the store first, because in write-ahead mode recent
 * changes may still sit in the log beside the main file.
 */
#include "core/stream/stream_store.h"

#include <thread>

#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::StreamFixture;

// Adds to the fixture a way to open its file under a chosen identity, with the Result kept so that
// a refusal can be examined. No service client is needed, so it passes null.
class StreamStoreTest : public StreamFixture {
protected:
    Result<std::shared_ptr<StreamStore>> open_as(StoreIdentity const& identity)
    {
        return open_stream_store(m_path, identity, nullptr, ConflictNameContext {});
    }
};

TEST_F(StreamStoreTest, NewFileHasTheSchemaAndBothRows)
{
    store();
    // Closed first, so the queries below see what was left in the file.
    close_store();
    // group_concat joins the names in the order it receives them, so the sorting is done in the
    // inner query.
    EXPECT_EQ(query_text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"),
        "items materialized pins stream_identity stream_state stream_stats writes");
    // SQLite makes indexes of its own for keys, named sqlite_autoindex_...; the filter leaves the
    // declared ones.
    EXPECT_EQ(query_text("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index'"
                         " AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
        "items_change items_children writes_node writes_seq");
    EXPECT_EQ(query_text("SELECT server || ' ' || account_id || ' ' || namespace_id FROM stream_identity WHERE singleton = 1"),
        "https://api.example.test 0190a0b0-0000-7000-8000-00000000000a 0190a0b0-0000-7000-8000-00000000000b");
    EXPECT_EQ(query_text("SELECT cursor || ' ' || epoch || ' ' || change || ' ' || bootstrapped || ' ' || op_seq FROM stream_state"),
        "0 1 0 0 0");
    // Write-ahead mode is recorded in the database file, so a later connection finds it without
    // setting it.
    EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(store().stage().string(), m_path.string() + ".stage");
    EXPECT_TRUE(store().writable.load());
    EXPECT_EQ(store().downloads.load(), 0u);
}

// Opening runs the schema, the column check and the identity claim each time; on a complete file
// all of them must leave the bytes alone.
TEST_F(StreamStoreTest, ReopeningWritesNothing)
{
    put({ item(1, root(), "Docs") });
    close_store();
    auto before = read_file(m_path);
    {
        // The scope closes the store before the file is read again. `db` is declared after
        // `again`, so the lock is released before the store that owns its mutex is destroyed.
        auto again = open_as(identity());
        ASSERT_TRUE(again) << again.error().to_string();
        auto db = (*again)->lock_stream_db();
        // The change number is 1 from the one `put` above; cursor, epoch and the bootstrapped flag
        // still have their starting values.
        EXPECT_EQ(read_stream_state(*db).value(), (StreamState { 0, 1, 1, false }));
    }
    EXPECT_EQ(read_file(m_path), before);
    EXPECT_EQ(query_int("SELECT count(*) FROM stream_identity") + query_int("SELECT count(*) FROM stream_state"), 2);
}

// Each case differs from the stored identity in one field, so each field is shown to be enough for
// a refusal. "server case" differs only in upper-case letters, which count for the server but not
// for ids.
TEST_F(StreamStoreTest, AnotherDriveIsRefusedAndTheFileLeftAlone)
{
    store();
    close_store();
    auto before = read_file(m_path);
    auto other_id = parse_id("0190a0b0-0000-7000-8000-0000000000ff").value();
    struct Case {
        char const* what;
        StoreIdentity identity;
    };
    auto stored = identity();
    Case const cases[] = {
        { "server", { "https://api.other.test", stored.account, stored.namespace_id } },
        { "server case", { "https://API.example.test", stored.account, stored.namespace_id } },
        { "account", { stored.server, other_id, stored.namespace_id } },
        { "namespace", { stored.server, stored.account, other_id } },
    };
    for (auto const& c : cases) {
        auto opened = open_as(c.identity);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_TRUE(opened.error().is(CoreError::Kind::IdentityMismatch)) << c.what;
        EXPECT_EQ(opened.error().to_string(),
            "store belongs to " + identity_label(stored) + ", not " + identity_label(c.identity))
            << c.what;
        // Compared after every refusal, so a case that wrote to the file is named by its own
        // message.
        EXPECT_EQ(read_file(m_path), before) << c.what;
    }
}

TEST_F(StreamStoreTest, StoredIdsAreComparedAsUuids)
{
    store();
    close_store();
    // The ids stay the same UUIDs in another spelling, so the open succeeds only if they are
    // parsed before being compared.
    execute("UPDATE stream_identity SET account_id = upper(account_id), namespace_id = upper(namespace_id)");
    auto opened = open_as(identity());
    EXPECT_TRUE(opened) << opened.error().to_string();
    // Lets go of the store before the file is edited again.
    opened->reset();

    // This text fails to parse before any comparison, so the error is an invalid id and not an
    // identity mismatch.
    execute("UPDATE stream_identity SET account_id = 'not-an-id'");
    opened = open_as(identity());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "invalid id: not-an-id");
}

// Also ties two sets of defaults together: the row restored from the SQL column defaults must
// equal a default StreamState, which is cursor 0, epoch 1, change 0, not bootstrapped.
TEST_F(StreamStoreTest, AMissingStateRowIsRestored)
{
    store();
    close_store();
    execute("DELETE FROM stream_state");
    auto opened = open_as(identity());
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto db = (*opened)->lock_stream_db();
    EXPECT_EQ(read_stream_state(*db).value(), StreamState {});
    EXPECT_EQ(next_change(*db).value(), 1);
}

// Races two openers through the switch to write-ahead mode, the creation of the tables and the
// identity claim. Both must succeed, and one identity row must remain.
TEST_F(StreamStoreTest, TwoOpenersOfANewFileBothSucceed)
{
    // Starts with failures, so a slot that was not filled would show. Each thread assigns only its
    // own element and both are joined before the reads, so no lock is needed.
    std::vector<Result<std::shared_ptr<StreamStore>>> results(2, fail(CoreError::remote("not run")));
    std::thread first([&] { results[0] = open_as(identity()); });
    std::thread second([&] { results[1] = open_as(identity()); });
    first.join();
    second.join();
    for (auto const& result : results)
        EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(query_int("SELECT count(*) FROM stream_identity"), 1);
}

TEST_F(StreamStoreTest, ChangeNumbersFollowTransactions)
{
    auto db = store().lock_stream_db();
    {
        auto transaction = sql::Transaction::begin(*db, sql::TransactionKind::Immediate).value();
        EXPECT_EQ(next_change(*db).value(), 1);
        EXPECT_EQ(next_change(*db).value(), 2);
        ASSERT_TRUE(transaction.commit());
    }
    {
        // This transaction ends without a commit and is rolled back, so the counter returns to 2
        // and the call after it gives 3 again.
        auto transaction = sql::Transaction::begin(*db, sql::TransactionKind::Immediate).value();
        EXPECT_EQ(next_change(*db).value(), 3);
    }
    EXPECT_EQ(next_change(*db).value(), 3);
}

TEST_F(StreamStoreTest, DailyStatisticsShareTheirDay)
{
    constexpr int64_t day = 86'400'000;
    // Half a day past the start of day 19800. Adding day / 2 - 1 reaches the last millisecond of
    // that day, and adding day / 2 the first of day 19801, so the three calls test both sides of
    // midnight.
    int64_t noon = 19'800 * day + day / 2;
    auto db = store().lock_stream_db();
    ASSERT_TRUE(add_daily_stats_at(*db, Counts { 10, 0, 1, 0, 0 }, noon));
    ASSERT_TRUE(add_daily_stats_at(*db, Counts { 5, 7, 1, 1, 1 }, noon + day / 2 - 1));
    ASSERT_TRUE(add_daily_stats_at(*db, Counts { 1, 0, 0, 0, 0 }, noon + day / 2));
    // Reads through the connection already held. EXPECT is used because ASSERT returns without a
    // value, which a lambda returning text cannot do.
    auto text = [&](int64_t number) {
        auto statement = db->prepare("SELECT counts FROM stream_stats WHERE day = " + std::to_string(number)).value();
        EXPECT_TRUE(statement.step().value());
        return statement.column_text(0).value();
    };
    // The first two deltas added field by field: 10 + 5, 0 + 7, 1 + 1, 0 + 1 and 0 + 1.
    EXPECT_EQ(text(19'800), R"({"uploadBytes":15,"downloadBytes":7,"uploadFiles":2,"downloadFiles":1,"conflicts":1})");
    EXPECT_EQ(text(19'801), R"({"uploadBytes":1,"downloadBytes":0,"uploadFiles":0,"downloadFiles":0,"conflicts":0})");

    // The clock's own day, twice.
    ASSERT_TRUE(add_daily_stats(*db, Counts { 1, 0, 0, 0, 0 }));
    ASSERT_TRUE(add_daily_stats(*db, Counts { 2, 0, 0, 0, 0 }));
    // The condition leaves out the two fixed days above, so what remains is the clock's row with 1
    // + 2 = 3 upload bytes. The first 16 characters of its text end just after that 3.
    auto statement = db->prepare("SELECT count(*), max(counts) FROM stream_stats WHERE day > 19801").value();
    ASSERT_TRUE(statement.step().value());
    EXPECT_EQ(statement.column_int64(0).value(), 1);
    EXPECT_EQ(statement.column_text(1).value().substr(0, 16), R"({"uploadBytes":3)");

    // Unreadable stored counts fail and stay.
    ASSERT_TRUE(db->exec("UPDATE stream_stats SET counts = 'junk' WHERE day = 19800"));
    auto added = add_daily_stats_at(*db, Counts { 1, 0, 0, 0, 0 }, noon);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().is(CoreError::Kind::Serialization));
    EXPECT_EQ(text(19'800), "junk");
}

// Follows one row through write, removal and revival. The numbers 7 and 8 are given by hand, since
// these functions store the number they get and do not consult the counter.
TEST_F(StreamStoreTest, ItemsAreWrittenReadRemovedAndRevived)
{
    auto file = item(2, id(1), "Résumé.PDF", NodeKind::File, 4);
    ContentHash hash;
    hash.bytes[0] = 0xab;
    file.content_hash = hash;
    file.modified_ms = 1'700'000'000'000;
    put({ item(1, root(), "Docs"), file });
    auto db = store().lock_stream_db();
    // Compares whole items, so every field of StreamItem has to survive the trip through the
    // table.
    EXPECT_EQ(get_item(*db, id(2)).value(), file);
    EXPECT_EQ(get_item(*db, id(99)).value(), std::nullopt);

    ASSERT_TRUE(mark_item_removed(*db, id(2), 7));
    ASSERT_TRUE(mark_item_removed(*db, id(99), 7)); // unknown: no effect, no error
    auto removed = get_item(*db, id(2)).value();
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->removed);

    ASSERT_TRUE(upsert_item(*db, file, 8));
    EXPECT_FALSE(get_item(*db, id(2)).value()->removed);
    // The key and the change number are not part of StreamItem, so they are read directly. The 8
    // shows that reviving replaced the number left by the removal.
    auto statement = db->prepare("SELECT name_key || ' ' || change || ' ' || kind FROM items WHERE id = '" + id(2).to_string() + "'").value();
    ASSERT_TRUE(statement.step().value());
    EXPECT_EQ(statement.column_text(0).value(), "résumé.pdf 8 file");
}

TEST_F(StreamStoreTest, ServiceNamesThatCannotBePathsAreRefused)
{
    auto db = store().lock_stream_db();
    // Empty, the two dot names, both separators, and a name with a NUL inside. The last needs its
    // length given, as a string built from the plain literal would stop at "a".
    for (std::string const& name : std::vector<std::string> { "", ".", "..", "a/b", "a\\b", std::string("a\0b", 3) }) {
        auto written = upsert_item(*db, item(1, root(), name), 1);
        ASSERT_FALSE(written) << name;
        EXPECT_EQ(written.error().to_string(), "invalid value: invalid name");
    }
    // The refusals came before the insert, so no row exists under the id they shared.
    EXPECT_EQ(get_item(*db, id(1)).value(), std::nullopt);
}

TEST_F(StreamStoreTest, RowsAreReadLeniently)
{
    put({ item(1, root(), "Docs"), item(2, id(1), "a.txt", NodeKind::File) });
    // Damages five columns at once: a kind in the wrong case, a parent and a revision that are no
    // UUIDs, a hash that does not read, and a flag that is neither 0 nor 1. The row must still be
    // read, with each falling back by itself.
    execute("UPDATE items SET kind = 'FOLDER', parent_id = 'nope', revision_id = 12, content_hash = 'ABCD', removed = 5"
            " WHERE id = '" + id(1).to_string() + "'");
    // A run of 64 upper-case A's is hexadecimal too, yet it must read as no hash.
    execute("UPDATE items SET content_hash = '" + std::string(64, 'A') + "' WHERE id = '" + id(2).to_string() + "'");
    auto db = store().lock_stream_db();
    auto folder = get_item(*db, id(1)).value().value();
    EXPECT_EQ(folder.kind, NodeKind::File);
    EXPECT_EQ(folder.parent_id, std::nullopt);
    EXPECT_EQ(folder.revision_id, std::nullopt);
    EXPECT_EQ(folder.content_hash, std::nullopt);
    EXPECT_TRUE(folder.removed);
    EXPECT_EQ(get_item(*db, id(2)).value().value().content_hash, std::nullopt);

    // get_item takes a Uuid and so could not ask for this row; it is selected by its text and
    // passed to read_stream_item directly. An unreadable id is an error, unlike the columns above.
    ASSERT_TRUE(db->exec("INSERT INTO items VALUES ('bad', NULL, 'x', 'x', 'file', NULL, NULL, NULL, 1, NULL, 1, 0)"));
    auto statement = db->prepare(std::string("SELECT ") + stream_item_columns + " FROM items WHERE id = 'bad'").value();
    ASSERT_TRUE(statement.step().value());
    auto bad = read_stream_item(statement);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(CoreError::Kind::Database));
}

// Two cached entries, but only id 1 has an item row, so only its entry may remain.
TEST_F(StreamStoreTest, PruneForgetsContentOfRowsThatAreGone)
{
    put({ item(1, root(), "a.txt", NodeKind::File) });
    execute("INSERT INTO materialized VALUES ('" + id(1).to_string() + "', 1), ('" + id(2).to_string() + "', 2)");
    auto db = store().lock_stream_db();
    ASSERT_TRUE(prune_materialized(*db));
    auto statement = db->prepare("SELECT group_concat(node_id) FROM materialized").value();
    ASSERT_TRUE(statement.step().value());
    EXPECT_EQ(statement.column_text(0).value(), id(1).to_string());
}

// Without a sender the send reports false; once one is set, the same command comes out at the
// receiving end of the channel. The conflict context is then read, replaced as a whole and read
// again.
TEST_F(StreamStoreTest, TheWorkerSlotAndConflictContextHaveTheirOwnLocks)
{
    EXPECT_FALSE(store().send_to_worker(ControlCommand::LocalChange));
    auto [sender, receiver] = command_channel();
    store().set_worker(sender);
    EXPECT_TRUE(store().send_to_worker(ControlCommand::LocalChange));
    auto received = receiver.try_receive();
    EXPECT_EQ(received.status, ReceiveStatus::Command);
    EXPECT_EQ(received.command, ControlCommand::LocalChange);

    EXPECT_EQ(store().conflict_context(), (ConflictNameContext { "Laptop", "2024-03-05" }));
    store().set_conflict_context(ConflictNameContext { "Desk", "2024-03-06" });
    EXPECT_EQ(store().conflict_context().date, "2024-03-06");
}

}
}
