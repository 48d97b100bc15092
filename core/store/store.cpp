#include "core/store/store.h"

#include <chrono>
#include <sqlite3.h>
#include <thread>

#include "core/fs/file_io.h"
#include "core/store/row_codec.h"
#include "core/store/schema.h"

namespace drive {

namespace {

constexpr int busy_timeout_ms = 5000;
constexpr std::string_view select_identity = "SELECT server, account_id, namespace_id FROM store_identity WHERE singleton = 1";

std::filesystem::path with_suffix(std::filesystem::path const& path, char const* suffix)
{
    auto copy = path;
    copy += suffix;
    return copy;
}

CoreError still_open(std::filesystem::path const& path)
{
    return CoreError::io(std::make_error_code(std::errc::device_or_resource_busy),
        "store is still open: " + path.string());
}

Result<sql::Database> open_connection(std::filesystem::path const& path, bool create)
{
    auto database = TRY(sql::Database::open(path.string(), create));
    TRY(database.set_busy_timeout(busy_timeout_ms));
    return database;
}

// The stored identity row as its three texts; nothing when the row is missing.
struct StoredIdentity {
    std::string server;
    std::string account;
    std::string namespace_id;
};

Result<std::optional<StoredIdentity>> read_stored_identity(sql::Database& database)
{
    auto* statement = TRY(database.cached(select_identity));
    rows::ResetGuard guard(statement);
    if (!TRY(statement->step()))
        return std::optional<StoredIdentity>();
    StoredIdentity stored;
    stored.server = TRY(statement->column_text(0));
    stored.account = TRY(statement->column_text(1));
    stored.namespace_id = TRY(statement->column_text(2));
    return stored;
}

Result<StoreIdentity> parse_stored_identity(StoredIdentity const& stored)
{
    // Each id is read before the record is built: an early return from inside a braced
    // initializer would skip destroying the members already built.
    auto account = TRY(parse_id(stored.account));
    auto namespace_id = TRY(parse_id(stored.namespace_id));
    return StoreIdentity { stored.server, account, namespace_id };
}

// Switching a file to WAL upgrades a read lock to a write lock inside one statement, and SQLite
// refuses that at once, without its busy handler, while another connection writes (two handles
// opening a new file at the same moment). Such refusals are retried within the busy timeout.
Result<void> use_write_ahead_log(sql::Database& database)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        auto result = database.exec("PRAGMA journal_mode = WAL");
        if (result || (result.error().sqlite_code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

CoreError no_identity_row()
{
    return CoreError::database(SQLITE_NOTFOUND, "the store has no identity row");
}

}

Store::Store(sql::Database database, StoreIdentity identity, std::filesystem::path path, OpenHandles::Registration registration)
    : m_registration(std::move(registration))
    , m_database(std::move(database))
    , m_identity(std::move(identity))
    , m_path(std::move(path))
{
}

Store& Store::operator=(Store&& other) noexcept
{
    if (this != &other) {
        m_tree_readers = std::move(other.m_tree_readers);
        m_database = std::move(other.m_database);
        m_registration = std::move(other.m_registration);
        m_identity = std::move(other.m_identity);
        m_path = std::move(other.m_path);
        m_rebuilt_note = std::move(other.m_rebuilt_note);
        m_side_load_rows = other.m_side_load_rows;
    }
    return *this;
}

Result<Store> Store::open(std::filesystem::path const& path, StoreIdentity const& identity)
{
    // Registered before the file is touched, so a reset in another thread either finishes
    // first or sees this handle.
    OpenHandles::Registration registration(OpenHandles::key_of(path));
    auto database = TRY(sql::Database::open(path.string(), true));
    auto store = TRY(configure(std::move(database), identity, path, std::move(registration)));
    TRY(store.import_kept_stats());
    return store;
}

Result<Store> Store::configure(sql::Database database, StoreIdentity const& identity,
    std::filesystem::path const& path, OpenHandles::Registration registration)
{
    Store store(std::move(database), identity, path, std::move(registration));
    // The busy timeout goes first: switching a new file to WAL takes a lock that a second
    // connection opening the file at the same moment must wait for.
    TRY(store.m_database.set_busy_timeout(busy_timeout_ms));
    TRY(use_write_ahead_log(store.m_database));
    TRY(store.m_database.exec("PRAGMA synchronous = NORMAL"));
    TRY(store.m_database.exec("PRAGMA foreign_keys = ON"));
    TRY(store.m_database.exec("PRAGMA cache_size = -" + std::to_string(page_cache_kib)));
    TRY(migrate_store_schema(store.m_database));
    TRY(store.claim_identity());
    return store;
}

Result<void> Store::claim_identity()
{
    // IMMEDIATE: two handles claiming a new file at once would otherwise both read "no row"
    // and the later insert would fail on its stale read.
    auto transaction = TRY(sql::Transaction::begin(m_database, sql::TransactionKind::Immediate));
    if (auto stored = TRY(read_stored_identity(m_database))) {
        auto found = TRY(parse_stored_identity(*stored));
        if (found != m_identity)
            return fail(CoreError::identity_mismatch(identity_label(m_identity), identity_label(found)));
        return transaction.commit();
    }
    auto* has_data = TRY(m_database.cached(
        "SELECT EXISTS (SELECT 1 FROM remote_nodes) OR EXISTS (SELECT 1 FROM local_nodes)"
        " OR EXISTS (SELECT 1 FROM synced_nodes) OR EXISTS (SELECT 1 FROM pending_ops)"
        " OR EXISTS (SELECT 1 FROM sync_state) OR EXISTS (SELECT 1 FROM local_index)"));
    bool data;
    {
        rows::ResetGuard guard(has_data);
        TRY(has_data->step());
        data = TRY(has_data->column_int64(0)) != 0;
    }
    if (data)
        return fail(CoreError::identity_mismatch(identity_label(m_identity), "an unidentified store with data"));
    auto* insert = TRY(m_database.cached(
        "INSERT INTO store_identity (singleton, server, account_id, namespace_id) VALUES (1, ?1, ?2, ?3)"));
    TRY(insert->bind(1, std::string_view(m_identity.server)));
    TRY(rows::bind_uuid(*insert, 2, m_identity.account));
    TRY(rows::bind_uuid(*insert, 3, m_identity.namespace_id));
    TRY(insert->run());
    return transaction.commit();
}

Result<Store> Store::open_existing(std::filesystem::path const& path)
{
    // Held until the real handle is open, so a reset cannot remove the file between the
    // identity read and the open, which would then create an empty store.
    OpenHandles::Registration registration(OpenHandles::key_of(path));
    std::optional<StoredIdentity> stored;
    {
        auto database = TRY(open_connection(path, false));
        stored = TRY(read_stored_identity(database));
    }
    if (!stored)
        return fail(no_identity_row());
    return open(path, TRY(parse_stored_identity(*stored)));
}

Result<sql::Database*> Store::tree_reader(Tree tree)
{
    auto& reader = m_tree_readers[size_t(tree)];
    if (!reader.handle()) {
        auto database = TRY(open_connection(m_path, false));
        // Only ever read, and in one pass: pages are not read twice, so a small cache does.
        TRY(database.exec("PRAGMA query_only = ON"));
        TRY(database.exec("PRAGMA cache_size = -" + std::to_string(tree_reader_cache_kib)));
        reader = std::move(database);
    }
    return &reader;
}

Result<std::optional<std::string>> Store::check_integrity()
{
    auto statement = TRY(m_database.prepare("PRAGMA quick_check(1)"));
    if (!TRY(statement.step()))
        return std::optional<std::string>();
    auto first = std::string(TRY(statement.column_text_view(0)));
    if (first == "ok")
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(first));
}

Result<bool> Store::has_unsynced_work()
{
    auto* statement = TRY(m_database.cached(
        "SELECT EXISTS (SELECT 1 FROM pending_ops) OR EXISTS (SELECT 1 FROM imports)"
        " OR EXISTS (SELECT 1 FROM local_nodes l LEFT JOIN synced_nodes s ON s.id = l.id"
        " WHERE s.id IS NULL OR l.parent_id IS NOT s.parent_id OR l.name <> s.name OR l.kind <> s.kind"
        " OR l.content_hash IS NOT s.content_hash)"
        " OR EXISTS (SELECT 1 FROM synced_nodes s LEFT JOIN local_nodes l ON l.id = s.id WHERE l.id IS NULL)"));
    rows::ResetGuard guard(statement);
    TRY(statement->step());
    return TRY(statement->column_int64(0)) != 0;
}

Result<bool> Store::discard_if_clean(std::filesystem::path const& path)
{
    // The file is this thread's from the check to the removal: no other handle can open it in
    // between, while handles on other files go on.
    auto taken = OpenHandles::Exclusive::take(OpenHandles::key_of(path));
    if (!taken)
        return fail(still_open(path));
    {
        auto store = TRY(open_existing(path));
        if (TRY(store.has_unsynced_work()))
            return false;
    }
    TRY(reset_locked(path));
    return true;
}

Result<void> Store::reset(std::filesystem::path const& path)
{
    auto taken = OpenHandles::Exclusive::take(OpenHandles::key_of(path));
    if (!taken)
        return fail(still_open(path));
    return reset_locked(path);
}

Result<void> Store::reset_locked(std::filesystem::path const& path)
{
    if (OpenHandles::count(OpenHandles::key_of(path)) > 0)
        return fail(still_open(path));
    std::error_code status_error;
    (void)std::filesystem::symlink_status(path, status_error);
    if (!status_error) {
        auto database = TRY(open_connection(path, true));
        auto stored = TRY(read_stored_identity(database));
        if (!stored)
            return fail(no_identity_row());
        StatsHistory history;
        auto* days = TRY(database.cached("SELECT day, counts FROM sync_stats"));
        rows::ResetGuard days_guard(days);
        while (TRY(days->step())) {
            int64_t day = TRY(days->column_int64(0));
            history.days.emplace_back(day, TRY(deserialize_counts(TRY(days->column_text_view(1)))));
        }
        auto* last = TRY(database.cached("SELECT last_full_sync FROM sync_stats_state WHERE singleton = 1"));
        rows::ResetGuard last_guard(last);
        if (!TRY(last->step()))
            return fail(CoreError::database(SQLITE_NOTFOUND, "the store has no statistics state row"));
        history.last_full_sync = TRY(last->column_optional_int64(0));
        history.identity = TRY(parse_stored_identity(*stored));
        TRY(write_file_replacing(stats_temp_file_path(path), stats_side_file_path(path), serialize_stats_history(history)));
    }
    TRY(remove_if_present(path));
    TRY(remove_if_present(with_suffix(path, "-wal")));
    TRY(remove_if_present(with_suffix(path, "-shm")));
    return {};
}

}
