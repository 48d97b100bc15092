#include "core/store/row_codec.h"

#include <limits>
#include <sqlite3.h>

namespace drive::rows {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

}

UuidText::UuidText(Uuid const& id)
{
    size_t position = 0;
    for (size_t byte = 0; byte < 16; ++byte) {
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10)
            text[position++] = '-';
        text[position++] = hex_digits[id.bytes[byte] >> 4];
        text[position++] = hex_digits[id.bytes[byte] & 15];
    }
}

HashText::HashText(ContentHash const& hash)
{
    for (size_t byte = 0; byte < 32; ++byte) {
        text[2 * byte] = hex_digits[hash.bytes[byte] >> 4];
        text[2 * byte + 1] = hex_digits[hash.bytes[byte] & 15];
    }
}

Result<void> bind_uuid(sql::Statement& statement, int index, Uuid const& id)
{
    return statement.bind(index, UuidText(id).view());
}

Result<void> bind_optional_uuid(sql::Statement& statement, int index, std::optional<Uuid> const& id)
{
    if (!id)
        return statement.bind_null(index);
    return bind_uuid(statement, index, *id);
}

Result<void> bind_optional_hash(sql::Statement& statement, int index, std::optional<ContentHash> const& hash)
{
    if (!hash)
        return statement.bind_null(index);
    return statement.bind(index, HashText(*hash).view());
}

Result<Uuid> uuid_column(sql::Statement const& statement, int column)
{
    return parse_id(TRY(statement.column_text_view(column)));
}

Result<std::optional<Uuid>> optional_uuid_column(sql::Statement const& statement, int column)
{
    if (statement.is_null(column))
        return std::optional<Uuid>();
    return TRY(uuid_column(statement, column));
}

Result<std::optional<ContentHash>> optional_hash_column(sql::Statement const& statement, int column)
{
    if (statement.is_null(column))
        return std::optional<ContentHash>();
    return TRY(parse_content_hash(TRY(statement.column_text_view(column))));
}

Result<NodeKind> kind_column(sql::Statement const& statement, int column)
{
    auto text = TRY(statement.column_text_view(column));
    auto kind = parse_node_kind(text);
    if (!kind)
        return fail(CoreError::invalid_value("node kind " + std::string(text)));
    return *kind;
}

Result<bool> bool_column(sql::Statement const& statement, int column)
{
    return TRY(statement.column_int64(column)) != 0;
}

// Storage classes are all checked before any text is converted, so a row with both a wrong
// class and a bad text reports the class, as the columns are read first.
Result<NodeState> node_row(sql::Statement const& statement)
{
    auto id = TRY(statement.column_text_view(0));
    if (!statement.is_null(1))
        TRY(statement.column_text_view(1));
    NodeState node;
    node.name = TRY(statement.column_text(2));
    auto kind = TRY(statement.column_text_view(3));
    if (!statement.is_null(4))
        TRY(statement.column_text_view(4));
    if (!statement.is_null(5))
        TRY(statement.column_text_view(5));
    node.version = TRY(statement.column_int64(6));

    node.id = TRY(parse_id(id));
    node.parent_id = TRY(optional_uuid_column(statement, 1));
    auto parsed_kind = parse_node_kind(kind);
    if (!parsed_kind)
        return fail(CoreError::invalid_value("node kind " + std::string(kind)));
    node.kind = *parsed_kind;
    node.content_hash = TRY(optional_hash_column(statement, 4));
    node.revision_id = TRY(optional_uuid_column(statement, 5));
    return node;
}

Result<LocalIndexEntry> index_row(sql::Statement const& statement)
{
    LocalIndexEntry entry;
    entry.path = TRY(statement.column_text(0));
    auto id = TRY(statement.column_text_view(1));
    auto kind = TRY(statement.column_text_view(2));
    entry.size = TRY(statement.column_int64(3));
    entry.mtime_ns = TRY(statement.column_int64(4));
    entry.inode = TRY(statement.column_optional_int64(5));
    if (!statement.is_null(6))
        TRY(statement.column_text_view(6));
    if (!statement.is_null(7))
        TRY(statement.column_text_view(7));
    entry.conflict_reason = TRY(statement.column_optional_text(8));

    entry.id = TRY(parse_id(id));
    auto parsed_kind = parse_node_kind(kind);
    if (!parsed_kind)
        return fail(CoreError::invalid_value("node kind " + std::string(kind)));
    entry.kind = *parsed_kind;
    entry.content_hash = TRY(optional_hash_column(statement, 6));
    entry.conflict_of = TRY(optional_uuid_column(statement, 7));
    return entry;
}

Result<PendingOp> pending_op_row(sql::Statement const& statement)
{
    auto id = TRY(statement.column_text_view(0));
    auto payload = TRY(statement.column_text_view(1));
    auto state = TRY(statement.column_text_view(2));
    int64_t attempts = TRY(statement.column_int64(3));
    if (attempts < 0 || attempts > int64_t(std::numeric_limits<uint32_t>::max()))
        return fail(CoreError::database(SQLITE_RANGE, "column attempts is out of range: " + std::to_string(attempts)));
    PendingOp op;
    op.attempts = uint32_t(attempts);
    op.next_attempt_at = TRY(statement.column_int64(4));
    op.last_error = TRY(statement.column_optional_text(5));
    op.created_at = TRY(statement.column_int64(6));
    op.claimed_at = TRY(statement.column_optional_int64(7));
    op.needs_replan = TRY(bool_column(statement, 8));

    op.id = TRY(parse_id(id));
    op.op = TRY(parse_op_json(payload));
    op.state = TRY(parse_op_state(state));
    return op;
}

Result<Pin> pin_row(sql::Statement const& statement)
{
    auto id = TRY(statement.column_text_view(0));
    auto kind = TRY(statement.column_text_view(1));
    Pin pin;
    pin.created_at = TRY(statement.column_int64(2));
    pin.used_at = TRY(statement.column_int64(3));
    pin.node_id = TRY(parse_id(id));
    pin.kind = TRY(parse_pin_kind(kind));
    return pin;
}

Result<Import> import_row(sql::Statement const& statement)
{
    auto id = TRY(statement.column_text_view(0));
    auto parent_id = TRY(statement.column_text_view(1));
    Import import;
    import.name = TRY(statement.column_text(2));
    import.source = TRY(statement.column_text(3));
    import.created_at = TRY(statement.column_int64(4));
    auto folders = TRY(statement.column_text_view(5));
    import.keep = TRY(bool_column(statement, 6));
    import.replaces = TRY(bool_column(statement, 7));

    import.id = TRY(parse_id(id));
    import.parent_id = TRY(parse_id(parent_id));
    auto json = TRY(parse_json(folders));
    if (!json.is_array())
        return fail(CoreError::serialization("invalid type: " + std::string(json_type_name(json)) + ", expected a sequence of folder names"));
    for (auto const& folder : json)
        import.folders.push_back(TRY(json_string(folder, "a folder name")));
    return import;
}

}
