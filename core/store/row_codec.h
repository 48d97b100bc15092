#pragma once

#include <optional>
#include <string_view>

#include "core/model/node.h"
#include "core/model/op.h"
#include "core/store/snapshot.h"
#include "core/util/result.h"
#include "core/util/sqlite.h"

// How the store's values become SQLite values and back. UUIDs and hashes are bound from stack
// buffers, since a bootstrap binds millions of them; reads are strict about storage classes.
namespace drive::rows {

// Resets a cached statement when the scope ends. A read stopped early (a row that does not
// decode) would otherwise stay active and pin the connection to an old snapshot.
class ResetGuard {
public:
    explicit ResetGuard(sql::Statement* statement)
        : m_statement(statement)
    {
    }
    ~ResetGuard() { m_statement->reset(); }
    ResetGuard(ResetGuard const&) = delete;
    ResetGuard& operator=(ResetGuard const&) = delete;

private:
    sql::Statement* m_statement;
};

// The 36-character lowercase hyphenated text of a UUID, without allocating.
struct UuidText {
    explicit UuidText(Uuid const& id);
    std::string_view view() const { return std::string_view(text, sizeof text); }
    char text[36];
};

struct HashText {
    explicit HashText(ContentHash const& hash);
    std::string_view view() const { return std::string_view(text, sizeof text); }
    char text[64];
};

Result<void> bind_uuid(sql::Statement& statement, int index, Uuid const& id);
Result<void> bind_optional_uuid(sql::Statement& statement, int index, std::optional<Uuid> const& id);
Result<void> bind_optional_hash(sql::Statement& statement, int index, std::optional<ContentHash> const& hash);

// Column decoders: InvalidId, InvalidHash or InvalidValue "node kind <text>" for a bad text,
// Database for a wrong storage class.
Result<Uuid> uuid_column(sql::Statement const& statement, int column);
Result<std::optional<Uuid>> optional_uuid_column(sql::Statement const& statement, int column);
Result<std::optional<ContentHash>> optional_hash_column(sql::Statement const& statement, int column);
Result<NodeKind> kind_column(sql::Statement const& statement, int column);
Result<bool> bool_column(sql::Statement const& statement, int column);

// Rows of the statements of snapshot.cpp, columns in their order. A node or index entry is
// decoded into a default-constructed one where it is to stay (a map node), so it is never moved.
Result<void> node_row(sql::Statement const& statement, NodeState& node);
// As node_row, but leaves node.name as it is and returns the name's text, valid until the
// next step: a row decoded on one thread can have its name allocated on another.
Result<std::string_view> node_row_unnamed(sql::Statement const& statement, NodeState& node);
Result<void> index_row(sql::Statement const& statement, LocalIndexEntry& entry);
Result<PendingOp> pending_op_row(sql::Statement const& statement);
Result<Pin> pin_row(sql::Statement const& statement);
Result<Import> import_row(sql::Statement const& statement);

}
