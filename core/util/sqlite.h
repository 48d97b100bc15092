#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace drive::sql {

class Database;

// One prepared statement. Bind indexes start at 1, column indexes at 0. Typed column reads fail
// with Database when the value's storage class is not the one asked for, so a row that was
// written wrongly is reported rather than silently converted.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;

    Result<void> bind(int index, int64_t value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, char const* text) { return bind(index, std::string_view(text)); }
    Result<void> bind_blob(int index, std::span<uint8_t const> bytes);
    Result<void> bind(int index, double value);
    Result<void> bind_null(int index);
    template<typename T>
    Result<void> bind(int index, std::optional<T> const& value)
    {
        if (!value)
            return bind_null(index);
        return bind(index, *value);
    }

    // Binds each argument in turn from index 1.
    template<typename... Args>
    Result<void> bind_all(Args const&... args)
    {
        int index = 0;
        Result<void> result;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Runs one step: true when a row is ready, false when done.
    Result<bool> step();
    // Runs to completion, ignoring rows.
    Result<void> run();
    // Clears the last run and the bindings so the statement can be used again.
    void reset();

    int column_count() const;
    bool is_null(int column) const;
    Result<int64_t> column_int64(int column) const;
    Result<std::optional<int64_t>> column_optional_int64(int column) const;
    Result<double> column_double(int column) const;
    Result<std::string> column_text(int column) const;
    Result<std::string_view> column_text_view(int column) const; // valid until the next step
    Result<std::optional<std::string>> column_optional_text(int column) const;
    Result<std::optional<std::string_view>> column_optional_text_view(int column) const; // valid until the next step
    Result<std::span<uint8_t const>> column_blob(int column) const; // valid until the next step

    sqlite3_stmt* handle() const { return m_statement; }

private:
    friend class Database;
    Statement(sqlite3_stmt* statement, sqlite3* database)
        : m_statement(statement)
        , m_database(database)
    {
    }
    CoreError error(int code) const;
    CoreError wrong_class(int column, char const* expected) const;
    sqlite3_value* value(int column) const;

    sqlite3_stmt* m_statement = nullptr;
    sqlite3* m_database = nullptr;
};

enum class TransactionKind {
    Deferred,
    Immediate,
    Exclusive,
};

// One SQLite connection. Used by one thread at a time; not copyable.
class Database {
public:
    Database() = default;
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;

    // Opens (creating when `create` is set) the file at `path`; ":memory:" gives a private database.
    static Result<Database> open(std::string const& path, bool create = true);

    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // A statement prepared once per connection and reused; it comes back reset and unbound.
    // The reference stays valid until the connection closes.
    Result<Statement*> cached(std::string_view sql);

    Result<int64_t> user_version();
    Result<void> set_user_version(int64_t version);
    Result<void> set_busy_timeout(int milliseconds);

    int64_t last_insert_rowid() const;
    int64_t changes() const;
    bool in_transaction() const;
    sqlite3* handle() const { return m_database; }

    CoreError error(int code) const;

private:
    explicit Database(sqlite3* database)
        : m_database(database)
    {
    }
    void close();

    sqlite3* m_database = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> m_cache;
};

// BEGIN on construction through begin(); rolls back on destruction unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Database& database, TransactionKind kind);
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;

    Result<void> commit();
    void rollback();

private:
    explicit Transaction(Database& database)
        : m_database(&database)
    {
    }
    Database* m_database;
    bool m_open = true;
};

}
