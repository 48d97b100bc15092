/*
 * Wraps SQLite's C interface in owning, move-only types that report failures as Results. A
 * Database opens the connection and yields Statements, either owned by the caller or kept in its
 * cache by SQL text; a Statement is bound, stepped, and read column by column while a row is
 * ready. Column reads check the storage class before extracting anything, because SQLite would
 * otherwise convert. A Transaction issues BEGIN, COMMIT and ROLLBACK on a Database it only points
 * to, so that Database must outlive it and stay in place.
 */
#include "core/util/sqlite.h"

#include <sqlite3.h>

namespace drive::sql {

static CoreError error_of(sqlite3* database, int code)
{
    // Starts from the generic text for the code and prefers the connection's own message, which is
    // more specific. That message describes the latest call on the connection, so it has to be
    // read before another call replaces it.
    std::string message = sqlite3_errstr(code);
    if (database) {
        char const* detail = sqlite3_errmsg(database);
        if (detail && message != detail)
            message = detail;
    }
    return CoreError::database(code, std::move(message));
}

Statement::~Statement()
{
    if (m_statement)
        sqlite3_finalize(m_statement);
}

// Ownership rests on m_statement alone: once it is null, the source's destructor finalises
// nothing, and its leftover connection pointer does not matter.
Statement::Statement(Statement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_database(other.m_database)
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        if (m_statement)
            sqlite3_finalize(m_statement);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_database = other.m_database;
    }
    return *this;
}

CoreError Statement::error(int code) const { return error_of(m_database, code); }

CoreError Statement::wrong_class(int column, char const* expected) const
{
    char const* name = sqlite3_column_name(m_statement, column);
    // Falls back to the column's index when SQLite has no name to give.
    return CoreError::database(SQLITE_MISMATCH,
        std::string("column ") + (name ? name : std::to_string(column)) + " is not " + expected);
}

Result<void> Statement::bind(int index, int64_t value)
{
    int code = sqlite3_bind_int64(m_statement, index, value);
    if (code != SQLITE_OK)
        return fail(error(code));
    return {};
}

Result<void> Statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the caller's text may go
    // away before the statement is stepped.
    int code = sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK)
        return fail(error(code));
    return {};
}

Result<void> Statement::bind_blob(int index, std::span<uint8_t const> bytes)
{
    int code = sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (code != SQLITE_OK)
        return fail(error(code));
    return {};
}

Result<void> Statement::bind(int index, double value)
{
    int code = sqlite3_bind_double(m_statement, index, value);
    if (code != SQLITE_OK)
        return fail(error(code));
    return {};
}

Result<void> Statement::bind_null(int index)
{
    int code = sqlite3_bind_null(m_statement, index);
    if (code != SQLITE_OK)
        return fail(error(code));
    return {};
}

Result<bool> Statement::step()
{
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // The error is built before the reset, which is itself a call on the same connection. The
    // reset ends the failed run, so the statement can be stepped again with its bindings intact.
    auto failure = error(code);
    sqlite3_reset(m_statement);
    return fail(std::move(failure));
}

Result<void> Statement::run()
{
    while (TRY(step())) { }
    return {};
}

void Statement::reset()
{
    // Both calls are needed: sqlite3_reset rewinds the statement but keeps its bindings, so a
    // parameter left unbound next time would silently reuse the old value.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

int Statement::column_count() const { return sqlite3_column_count(m_statement); }

// Each column is fetched from the statement once and then read through the value's own calls,
// which skip the per-call bookkeeping of the statement's column calls; loads read millions of
// columns. SQLite calls such values unprotected: safe here, as a connection is used by one
// thread at a time.
sqlite3_value* Statement::value(int column) const { return sqlite3_column_value(m_statement, column); }

bool Statement::is_null(int column) const { return sqlite3_value_type(value(column)) == SQLITE_NULL; }

Result<int64_t> Statement::column_int64(int column) const
{
    auto* cell = value(column);
    if (sqlite3_value_type(cell) != SQLITE_INTEGER)
        return fail(wrong_class(column, "an integer"));
    return int64_t(sqlite3_value_int64(cell));
}

Result<std::optional<int64_t>> Statement::column_optional_int64(int column) const
{
    auto* cell = value(column);
    int type = sqlite3_value_type(cell);
    if (type == SQLITE_NULL)
        return std::optional<int64_t>();
    if (type != SQLITE_INTEGER)
        return fail(wrong_class(column, "an integer"));
    return std::optional<int64_t>(sqlite3_value_int64(cell));
}

Result<double> Statement::column_double(int column) const
{
    int type = sqlite3_column_type(m_statement, column);
    // Integers are let through too, since SQLite may store a whole number as one; 3 is then read
    // as 3.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return fail(wrong_class(column, "a number"));
    return sqlite3_column_double(m_statement, column);
}

// The length is asked for first: for a file in another encoding it converts the text to UTF-8
// in place. The bytes are then taken as they are, where a text read would first copy them to
// add a terminator that a string_view does not need.
static std::string_view text_of(sqlite3_value* cell)
{
    int length = sqlite3_value_bytes(cell);
    auto const* text = static_cast<char const*>(sqlite3_value_blob(cell));
    // SQLite gives a null pointer for a zero-length value, so empty text becomes a view of "" and
    // never one with null data.
    return std::string_view(text ? text : "", size_t(length));
}

Result<std::string_view> Statement::column_text_view(int column) const
{
    auto* cell = value(column);
    if (sqlite3_value_type(cell) != SQLITE_TEXT)
        return fail(wrong_class(column, "text"));
    return text_of(cell);
}

Result<std::optional<std::string_view>> Statement::column_optional_text_view(int column) const
{
    auto* cell = value(column);
    int type = sqlite3_value_type(cell);
    if (type == SQLITE_NULL)
        return std::optional<std::string_view>();
    if (type != SQLITE_TEXT)
        return fail(wrong_class(column, "text"));
    return std::optional(text_of(cell));
}

Result<std::string> Statement::column_text(int column) const
{
    // The view points into SQLite's memory; copying it lets the result outlive the next step.
    return std::string(TRY(column_text_view(column)));
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const
{
    if (is_null(column))
        return std::optional<std::string>();
    return TRY(column_text(column));
}

Result<std::span<uint8_t const>> Statement::column_blob(int column) const
{
    if (sqlite3_column_type(m_statement, column) != SQLITE_BLOB)
        return fail(wrong_class(column, "a blob"));
    // An empty blob gives a null pointer and length 0, which makes a valid empty span.
    auto const* bytes = static_cast<uint8_t const*>(sqlite3_column_blob(m_statement, column));
    int length = sqlite3_column_bytes(m_statement, column);
    return std::span<uint8_t const>(bytes, size_t(length));
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept
    : m_database(std::exchange(other.m_database, nullptr))
    , m_cache(std::move(other.m_cache))
{
}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        // Releases the connection held so far, with its cached statements, before taking over the
        // other one.
        close();
        m_database = std::exchange(other.m_database, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

void Database::close()
{
    m_cache.clear(); // statements must be finalised before the connection closes
    if (m_database) {
        // Unlike sqlite3_close, the v2 call accepts statements from prepare() that are still
        // alive: SQLite keeps the connection until the last of them is finalised.
        sqlite3_close_v2(m_database);
        m_database = nullptr;
    }
}

Result<Database> Database::open(std::string const& path, bool create)
{
    sqlite3* handle = nullptr;
    // NOMUTEX drops SQLite's lock around the connection, so keeping to one thread at a time is up
    // to the callers.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int code = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still yields a handle. It carries the message, so it is read
        // first, and it must be closed all the same.
        auto failure = error_of(handle, code);
        sqlite3_close_v2(handle);
        return fail(std::move(failure));
    }
    // From here on codes carry their detail in the higher bits: SQLITE_BUSY_SNAPSHOT is 517, that
    // is 5 (SQLITE_BUSY) + 2 * 256. Compare the low byte to test for a primary code.
    sqlite3_extended_result_codes(handle, 1);
    return Database(handle);
}

CoreError Database::error(int code) const { return error_of(m_database, code); }

Result<void> Database::exec(std::string_view sql)
{
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int code = sqlite3_exec(m_database, text.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        std::string detail = message ? message : sqlite3_errstr(code);
        // SQLite allocated the message, so it is freed here, after the copy above; freeing null
        // does nothing.
        sqlite3_free(message);
        return fail(CoreError::database(code, std::move(detail)));
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    // The byte length is passed, so `sql` needs no terminator. PERSISTENT tells SQLite that the
    // statement will be kept and reused.
    int code = sqlite3_prepare_v3(m_database, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK)
        return fail(error(code));
    return Statement(statement, m_database);
}

Result<Statement*> Database::cached(std::string_view sql)
{
    auto it = m_cache.find(std::string(sql));
    if (it != m_cache.end()) {
        // Callers with the same SQL text share one Statement, so asking again ends a run still in
        // progress and drops its bindings. Don't ask for the same text while stepping through its
        // rows.
        it->second->reset();
        return it->second.get();
    }
    // When prepare fails, TRY returns before anything is put in the cache, so a later call tries
    // again.
    auto statement = std::make_unique<Statement>(TRY(prepare(sql)));
    auto* raw = statement.get();
    m_cache.emplace(std::string(sql), std::move(statement));
    return raw;
}

Result<int64_t> Database::user_version()
{
    auto statement = TRY(prepare("PRAGMA user_version"));
    if (!TRY(statement.step()))
        return 0;
    return statement.column_int64(0);
}

Result<void> Database::set_user_version(int64_t version)
{
    return exec("PRAGMA user_version = " + std::to_string(version));
}

Result<void> Database::set_busy_timeout(int milliseconds)
{
    int code = sqlite3_busy_timeout(m_database, milliseconds);
    if (code != SQLITE_OK)
        return fail(error(code));
    return {};
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_database); }
int64_t Database::changes() const { return sqlite3_changes64(m_database); }
// SQLite switches autocommit off for the length of an explicit transaction, so 0 means one is
// open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(m_database) == 0; }

Result<Transaction> Transaction::begin(Database& database, TransactionKind kind)
{
    // Immediate and Exclusive take their lock at BEGIN, so contention shows up here; Deferred
    // waits until the first read or write, and a later statement may be the one that fails.
    char const* sql = kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE"
        : kind == TransactionKind::Exclusive             ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
    // When BEGIN fails, no Transaction is created, so nothing will later roll back a transaction
    // that someone else opened.
    TRY(database.exec(sql));
    return Transaction(database);
}

Transaction::~Transaction() { rollback(); }

Transaction::Transaction(Transaction&& other) noexcept
    : m_database(other.m_database)
    , m_open(std::exchange(other.m_open, false))
{
}

Result<void> Transaction::commit()
{
    if (!m_open)
        return fail(CoreError::database(SQLITE_MISUSE, "transaction is not open"));
    // If COMMIT fails, for instance because the database is busy, m_open stays true: the caller
    // may try again, and otherwise the destructor rolls back.
    TRY(m_database->exec("COMMIT"));
    m_open = false;
    return {};
}

void Transaction::rollback()
{
    if (m_open) {
        m_open = false;
        // Some errors, such as a full disk, can make SQLite roll back by itself, and ROLLBACK
        // would then fail for want of a transaction. The result is dropped, as a destructor has no
        // caller to hand it to.
        if (m_database->in_transaction())
            (void)m_database->exec("ROLLBACK");
    }
}

}
