/*
 * Opens and prepares one drive's SQLite file, and reads and writes the rows of its mirror. Opening
 * runs in a fixed order: busy timeout, write-ahead log, tables, the added column, then the
 * identity check. The free functions take a bare connection and leave locking and transactions to
 * the caller. A change therefore goes: take the database lock, begin a transaction, draw a number
 * with next_change, pass it to upsert_item or mark_item_removed, commit. The small slots of
 * StreamStore (worker, conflict context, shown position) sit behind mutexes of their own, so using
 * them does not wait for a long database operation.
 */
#include "core/stream/stream_store.h"

#include <algorithm>
#include <chrono>
#include <sqlite3.h>
#include <thread>

#include "core/api/api_client.h"
#include "core/model/local_path.h"
#include "core/store/row_codec.h"
#include "core/stream/items_table.h"
#include "core/stream/name_key.h"
#include "core/util/time.h"

namespace drive {

namespace {

// Serves twice: as SQLite's own busy timeout on the connection, and as the limit of the retry loop
// in use_write_ahead_log.
constexpr int busy_timeout_ms = 5000;

// The tables before and after `items` (whose definition the bootstrap shares).
constexpr char schema_before_items[] = R"sql(
CREATE TABLE IF NOT EXISTS stream_identity (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    server TEXT NOT NULL,
    account_id TEXT NOT NULL,
    namespace_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stream_state (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    cursor INTEGER NOT NULL DEFAULT 0,
    epoch INTEGER NOT NULL DEFAULT 1,
    change INTEGER NOT NULL DEFAULT 0,
    bootstrapped INTEGER NOT NULL DEFAULT 0,
    op_seq INTEGER NOT NULL DEFAULT 0
);
)sql";
// IF NOT EXISTS leaves a table that is already there as it is, so a column added to a definition
// here does not reach older files by itself. `sent` gets there through add_sent_column, whose type
// and default must stay equal to the ones below.
constexpr char schema_after_items[] = R"sql(CREATE TABLE IF NOT EXISTS pins (
    node_id TEXT PRIMARY KEY,
    at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS materialized (
    node_id TEXT PRIMARY KEY,
    fetched_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS writes (
    id TEXT PRIMARY KEY,
    seq INTEGER NOT NULL,
    node_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    due_at INTEGER NOT NULL,
    error TEXT,
    error_kind TEXT,
    sent INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS writes_seq ON writes(seq);
CREATE INDEX IF NOT EXISTS writes_node ON writes(node_id);
CREATE TABLE IF NOT EXISTS stream_stats (
    day INTEGER PRIMARY KEY,
    counts TEXT NOT NULL
);
)sql";

std::string const& schema()
{
    // Joined once, on first use; C++ makes the initialisation of a local static thread-safe, so
    // stores may be opened on several threads at once.
    static std::string const sql = std::string(schema_before_items) + create_items_table_sql("items")
        + std::string(create_items_indexes_sql()) + schema_after_items;
    return sql;
}

// 24 * 60 * 60 * 1000 milliseconds; turns a time since the epoch into a day number in
// add_daily_stats_at.
constexpr int64_t day_ms = 86'400'000;

// Switching a new file to WAL upgrades a read lock to a write lock inside one statement, which
// SQLite refuses at once, without its busy handler, while another connection writes. Such
// refusals are retried within the busy timeout.
Result<void> use_write_ahead_log(sql::Database& db)
{
    // The steady clock keeps the limit right when the wall clock is set during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        auto result = db.exec("PRAGMA journal_mode = WAL");
        // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT is
        // 517, and 517 & 0xff is 5, SQLITE_BUSY. Success and other errors return at once; after
        // the deadline the last busy error is what the caller gets.
        if (result || (result.error().sqlite_code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Claims a new file, or checks the stored identity of an old one. IMMEDIATE: two connections
// claiming one new file at once would otherwise both read "no row". The identity and the state
// row go in together, and the state row is restored when a file has lost it, since every later
// read of the state needs it.
Result<void> claim_identity(sql::Database& db, StoreIdentity const& expected)
{
    auto transaction = TRY(sql::Transaction::begin(db, sql::TransactionKind::Immediate));
    auto* select = TRY(db.cached("SELECT server, account_id, namespace_id FROM stream_identity WHERE singleton = 1"));
    std::optional<StoreIdentity> stored;
    {
        // The values are copied or parsed inside this scope, while the statement still stands on
        // the row; the text views must not outlive it.
        rows::ResetGuard guard(select);
        if (TRY(select->step())) {
            auto server = TRY(select->column_text(0));
            auto account = TRY(parse_id(TRY(select->column_text_view(1))));
            auto namespace_id = TRY(parse_id(TRY(select->column_text_view(2))));
            stored = StoreIdentity { std::move(server), account, namespace_id };
        }
    }
    // The ids are compared as parsed UUIDs, so a stored id in upper case still matches, while the
    // server is compared as text. A mismatch returns with the transaction uncommitted, so this
    // claim changes nothing.
    if (stored) {
        if (*stored != expected)
            return fail(CoreError::identity_mismatch(identity_label(expected), identity_label(*stored)));
    } else {
        auto* insert = TRY(db.cached("INSERT INTO stream_identity VALUES (1, ?1, ?2, ?3)"));
        TRY(insert->bind(1, std::string_view(expected.server)));
        TRY(rows::bind_uuid(*insert, 2, expected.account));
        TRY(rows::bind_uuid(*insert, 3, expected.namespace_id));
        TRY(insert->run());
    }
    // Runs for old files too. With the row present the key 1 conflicts and the insert is ignored;
    // without it the column defaults give cursor 0, epoch 1, change 0, not bootstrapped.
    TRY(TRY(db.cached("INSERT OR IGNORE INTO stream_state (singleton) VALUES (1)"))->run());
    return transaction.commit();
}

// Files written before the outbox recorded which writes may have reached the service get the
// column, every write in them counted as never sent; readers that do not know it pass it by.
Result<void> add_sent_column(sql::Database& db)
{
    // Counts the columns of that name: 1 means there is nothing to do, 0 means the column has to
    // be added.
    auto* column = TRY(db.cached("SELECT COUNT(*) FROM pragma_table_info('writes') WHERE name = 'sent'"));
    {
        rows::ResetGuard guard(column);
        if (!TRY(column->step()) || TRY(column->column_int64(0)) != 0)
            return {};
    }
    return db.exec("ALTER TABLE writes ADD COLUMN sent INTEGER NOT NULL DEFAULT 0");
}

// The order matters. The timeout comes first so that the later statements wait for other
// connections. The tables must exist before add_sent_column, which would otherwise count no column
// and try to alter a missing table, and before claim_identity, which reads and fills two of them.
Result<sql::Database> open_database(std::filesystem::path const& path, StoreIdentity const& identity)
{
    auto db = TRY(sql::Database::open(path.string(), true));
    TRY(db.set_busy_timeout(busy_timeout_ms));
    TRY(use_write_ahead_log(db));
    TRY(db.exec(schema()));
    TRY(add_sent_column(db));
    TRY(claim_identity(db, identity));
    return db;
}

// Reads an id whose loss the row can survive. A value that is not text, or text that does not
// parse, becomes absent instead of an error, so one damaged column does not make the whole item
// unreadable.
std::optional<Uuid> lenient_uuid(sql::Statement const& statement, int column)
{
    if (sqlite3_column_type(statement.handle(), column) != SQLITE_TEXT)
        return std::nullopt;
    auto id = rows::uuid_column(statement, column);
    if (!id)
        return std::nullopt;
    return *id;
}

// The same leniency for a content hash: a value of another type or an unreadable text counts as no
// hash.
std::optional<ContentHash> lenient_hash(sql::Statement const& statement, int column)
{
    if (sqlite3_column_type(statement.handle(), column) != SQLITE_TEXT)
        return std::nullopt;
    auto hash = rows::optional_hash_column(statement, column);
    if (!hash)
        return std::nullopt;
    return *hash;
}

// Reads a flag by its stored type, since SQLite columns may hold any type. NULL is false and
// numbers are compared with zero, so 5 is true; text and blobs are true whatever they hold.
bool nonzero(sql::Statement const& statement, int column)
{
    switch (sqlite3_column_type(statement.handle(), column)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(statement.handle(), column) != 0;
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement.handle(), column) != 0.0;
    case SQLITE_NULL:
        return false;
    default:
        return true;
    }
}

// Runs a query expected to give one integer; `what` only names the source in the error when no row
// comes back.
Result<int64_t> single_int(sql::Database& db, std::string_view sql, std::string_view what)
{
    auto* statement = TRY(db.cached(sql));
    rows::ResetGuard guard(statement);
    if (!TRY(statement->step()))
        return fail(no_row_error(what));
    return statement->column_int64(0);
}

}

StreamStore::StreamStore(sql::Database database, StoreIdentity identity, std::filesystem::path stage,
    std::shared_ptr<ApiClient> api, ConflictNameContext conflict_context)
    : m_db(std::move(database))
    , m_identity(std::move(identity))
    , m_stage(std::move(stage))
    , m_api(std::move(api))
    , m_conflict_context(std::move(conflict_context))
{
}

// The position is a pair of numbers, so it is replaced and copied out under the lock; a reader
// cannot get the epoch of one position with the change of another.
void StreamStore::set_shown(std::optional<MirrorPosition> position)
{
    std::lock_guard guard(m_shown_lock);
    m_shown = position;
}

std::optional<MirrorPosition> StreamStore::shown() const
{
    std::lock_guard guard(m_shown_lock);
    return m_shown;
}

// Returns a copy, because a reference would be read after the lock is released.
ConflictNameContext StreamStore::conflict_context() const
{
    std::lock_guard guard(m_context_lock);
    return m_conflict_context;
}

void StreamStore::set_conflict_context(ConflictNameContext context)
{
    std::lock_guard guard(m_context_lock);
    m_conflict_context = std::move(context);
}

// Sender and stop change under one lock, as they belong to the same worker. Leaving out the stop
// resets it to a token that does not fire.
void StreamStore::set_worker(std::optional<CommandSender> sender, std::stop_token drive_stop)
{
    std::lock_guard guard(m_worker_lock);
    m_worker = std::move(sender);
    m_drive_stop = std::move(drive_stop);
}

std::stop_token StreamStore::drive_stop() const
{
    std::lock_guard guard(m_worker_lock);
    return m_drive_stop;
}

// The stop is taken at the time of the call. A client obtained before set_worker keeps the earlier
// token, so callers should ask again rather than hold on to one across a worker change.
std::shared_ptr<ApiClient> StreamStore::drive_api() const
{
    if (!m_api)
        return nullptr;
    return m_api->with_cancel(drive_stop());
}

// The lock is held during the send, so set_worker cannot replace the sender halfway through.
bool StreamStore::send_to_worker(ControlCommand command) const
{
    std::lock_guard guard(m_worker_lock);
    return m_worker && m_worker->send(command);
}

Result<std::shared_ptr<StreamStore>> open_stream_store(std::filesystem::path const& database_path,
    StoreIdentity const& identity, std::shared_ptr<ApiClient> api, ConflictNameContext conflict_context)
{
    auto db = TRY(open_database(database_path, identity));
    auto stage = database_path;
    // Appends to the file name instead of adding a path component: "d/x.stream.sqlite" gives
    // "d/x.stream.sqlite.stage", beside the database. Only the path is formed here; no folder is
    // created.
    stage += ".stage";
    return std::make_shared<StreamStore>(std::move(db), identity, std::move(stage), std::move(api), std::move(conflict_context));
}

// SQLITE_DONE is what a step returns when there are no more rows, so it stands as the code of this
// error.
CoreError no_row_error(std::string_view what)
{
    return CoreError::database(SQLITE_DONE, "query returned no rows: " + std::string(what));
}

Result<StreamState> read_stream_state(sql::Database& db)
{
    auto* statement = TRY(db.cached("SELECT cursor, epoch, change, bootstrapped FROM stream_state WHERE singleton = 1"));
    rows::ResetGuard guard(statement);
    if (!TRY(statement->step()))
        return fail(no_row_error("stream_state"));
    StreamState state;
    state.cursor = TRY(statement->column_int64(0));
    state.epoch = TRY(statement->column_int64(1));
    state.change = TRY(statement->column_int64(2));
    // Any nonzero value counts as bootstrapped, while a failed read of the three numbers above is
    // passed on as an error.
    state.bootstrapped = nonzero(*statement, 3);
    return state;
}

// Raises first, then reads the value back on the same connection, so the caller's lock keeps other
// threads of the store out in between. Call it in the transaction that writes the rows, or a
// failure could use up a number without its change. If the state row is missing, the update
// touches nothing and the read reports it.
Result<int64_t> next_change(sql::Database& db)
{
    TRY(TRY(db.cached("UPDATE stream_state SET change = change + 1 WHERE singleton = 1"))->run());
    return single_int(db, "SELECT change FROM stream_state WHERE singleton = 1", "stream_state");
}

Result<std::optional<StreamItem>> get_item(sql::Database& db, Uuid id)
{
    auto* statement = TRY(db.cached(std::string("SELECT ") + stream_item_columns + " FROM items WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    if (!TRY(statement->step()))
        return std::optional<StreamItem>();
    // The row is turned into an item here, before the guard leaves scope and the statement can be
    // used again.
    return TRY(read_stream_item(*statement));
}

// The name is checked before any SQL, so a refused item leaves an existing row as it was. Both
// halves of the statement use the same numbered parameters, so each value is bound once. `removed`
// is a literal 0 in both, which is how writing an item revives a tombstone.
Result<void> upsert_item(sql::Database& db, StreamItem const& item, int64_t change)
{
    if (!is_valid_name(item.name))
        return fail(CoreError::invalid_value("invalid name"));
    auto* statement = TRY(db.cached(
        "INSERT INTO items (id, parent_id, name, name_key, kind, size, revision_id, content_hash, version, modified_ms, change, removed)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0)\n"
        "ON CONFLICT(id) DO UPDATE SET parent_id = ?2, name = ?3, name_key = ?4, kind = ?5, size = ?6,\n"
        "revision_id = ?7, content_hash = ?8, version = ?9, modified_ms = ?10, change = ?11, removed = 0"));
    rows::ResetGuard guard(statement);
    TRY(bind_item_values(*statement, item, change));
    return statement->run();
}

Result<void> bind_item_values(sql::Statement& statement, StreamItem const& item, int64_t change)
{
    TRY(rows::bind_uuid(statement, 1, item.id));
    TRY(rows::bind_optional_uuid(statement, 2, item.parent_id));
    TRY(statement.bind(3, std::string_view(item.name)));
    // The key is derived from the name at binding time, so the two columns cannot drift apart;
    // "Résumé.PDF" is stored with the key "résumé.pdf".
    TRY(statement.bind(4, std::string_view(name_key(item.name))));
    TRY(statement.bind(5, node_kind_text(item.kind)));
    TRY(statement.bind(6, item.size));
    TRY(rows::bind_optional_uuid(statement, 7, item.revision_id));
    TRY(rows::bind_optional_hash(statement, 8, item.content_hash));
    TRY(statement.bind(9, item.version));
    TRY(statement.bind(10, item.modified_ms));
    TRY(statement.bind(11, change));
    return {};
}

// Keeps the row and its other columns and stamps it with the caller's number, so a listing by
// change can still report the removal. The counter itself is not raised here.
Result<void> mark_item_removed(sql::Database& db, Uuid id, int64_t change)
{
    auto* statement = TRY(db.cached("UPDATE items SET removed = 1, change = ?2 WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    TRY(statement->bind(2, change));
    return statement->run();
}

Result<void> prune_materialized(sql::Database& db)
{
    // A tombstone still has its row in `items`, so its entry stays; only ids without a row are
    // dropped.
    return TRY(db.cached("DELETE FROM materialized WHERE node_id NOT IN (SELECT id FROM items)"))->run();
}

Result<void> add_daily_stats(sql::Database& db, Counts const& delta)
{
    return add_daily_stats_at(db, delta, now_ms());
}

Result<void> add_daily_stats_at(sql::Database& db, Counts const& delta, int64_t now)
{
    // Integer division gives the UTC day: 19,800 days and 12 hours is day 19800. A time before the
    // epoch is raised to 0 and counted in day 0.
    int64_t day = std::max<int64_t>(now, 0) / day_ms;
    Counts sum;
    {
        auto* select = TRY(db.cached("SELECT counts FROM stream_stats WHERE day = ?1"));
        rows::ResetGuard guard(select);
        TRY(select->bind(1, day));
        // Without a row the sum starts from a fresh Counts. Unreadable stored counts return here,
        // before the write below, and so stay as they are.
        if (TRY(select->step()))
            sum = TRY(deserialize_counts(TRY(select->column_text_view(0))));
    }
    sum += delta;
    // The counts are one text value, so SQL cannot add to them and the whole new sum replaces the
    // old. The caller's lock must span the read and the write, or two threads could start from the
    // same sum and lose one delta.
    auto* write = TRY(db.cached("INSERT INTO stream_stats VALUES (?1, ?2) ON CONFLICT(day) DO UPDATE SET counts = ?2"));
    rows::ResetGuard guard(write);
    TRY(write->bind(1, day));
    TRY(write->bind(2, std::string_view(serialize_counts(sum))));
    return write->run();
}

// `first` lets a query select columns of its own ahead of the item's: with first = 2 the id is
// column 2 and `removed` column 11. The offsets below must follow the order of
// stream_item_columns.
Result<StreamItem> read_stream_item(sql::Statement const& statement, int first)
{
    StreamItem item;
    // The id is the one UUID read strictly, because without it the item could not be addressed.
    auto id = rows::uuid_column(statement, first);
    if (!id)
        return fail(CoreError::database(SQLITE_MISMATCH, "item id is not a UUID: " + id.error().message()));
    item.id = *id;
    item.parent_id = lenient_uuid(statement, first + 1);
    item.name = TRY(statement.column_text(first + 2));
    // The type is checked before the text is read, and the comparison is exact: "FOLDER" gives a
    // file.
    item.kind = sqlite3_column_type(statement.handle(), first + 3) == SQLITE_TEXT
            && TRY(statement.column_text_view(first + 3)) == "folder"
        ? NodeKind::Folder
        : NodeKind::File;
    item.size = TRY(statement.column_optional_int64(first + 4));
    item.revision_id = lenient_uuid(statement, first + 5);
    item.content_hash = lenient_hash(statement, first + 6);
    item.version = TRY(statement.column_int64(first + 7));
    item.modified_ms = TRY(statement.column_optional_int64(first + 8));
    item.removed = nonzero(statement, first + 9);
    return item;
}

}
