/*
 * Translates between SQLite rows and the store's types. Ids and hashes are written as lower-case
 * hex text through UuidText and HashText, and read by table lookups that leave any other form to
 * the general parsers. The row functions expect their columns in a fixed order, fetch them by
 * number and then convert the texts. The first failure is returned through TRY, and a struct
 * passed in by reference may then be partly filled.
 */
#include "core/store/row_codec.h"

#include <limits>
#include <sqlite3.h>

namespace drive::rows {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Digit values by character; -1 for anything else. A table instead of range tests: ids and
// hashes are random digits, on which range tests mispredict every other character, and a load
// of a million nodes reads three million of them.
struct HexTable {
    int8_t value[256];
    constexpr HexTable(bool upper_case)
        : value()
    {
        // -1 has all its bits set, so one bad digit makes the OR gathered by the readers negative,
        // which the values 0 to 15 never do.
        for (auto& v : value)
            v = -1;
        for (int i = 0; i < 10; ++i)
            value['0' + i] = int8_t(i);
        for (int i = 0; i < 6; ++i) {
            value['a' + i] = int8_t(10 + i);
            if (upper_case)
                value['A' + i] = int8_t(10 + i);
        }
    }
};
constexpr HexTable id_digits(true);    // ids are read in either case
constexpr HexTable hash_digits(false); // hashes only in lower case

// The stored form of an id (36 characters, hyphenated); anything else goes to parse_id, which
// reads every form and words the error.
Result<Uuid> read_uuid(std::string_view text)
{
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
        // Where the first digit of each byte stands. Bytes 0 to 3 use characters 0 to 7, character
        // 8 is a hyphen, so byte 4 starts at 9.
        static constexpr uint8_t starts[16] = { 0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34 };
        Uuid id;
        int bad = 0;
        for (size_t i = 0; i < 16; ++i) {
            // The cast to uint8_t keeps characters above 127 from becoming negative indexes. For
            // the pair 3f the values are 3 and 15, and 3 << 4 | 15 gives 63.
            int high = id_digits.value[uint8_t(text[starts[i]])];
            int low = id_digits.value[uint8_t(text[starts[i] + 1])];
            bad |= high | low;
            id.bytes[i] = uint8_t(high << 4 | low);
        }
        // One test after the loop covers all 32 digits; if any was bad, the half-made id is
        // dropped and parse_id decides on the whole text.
        if (bad >= 0)
            return id;
    }
    return parse_id(text);
}

Result<ContentHash> read_hash(std::string_view text)
{
    // The same scheme without hyphens, 64 digits for 32 bytes. An upper-case digit counts as bad
    // here and sends the text to parse_content_hash.
    if (text.size() == 64) {
        ContentHash hash;
        int bad = 0;
        for (size_t i = 0; i < 32; ++i) {
            int high = hash_digits.value[uint8_t(text[2 * i])];
            int low = hash_digits.value[uint8_t(text[2 * i + 1])];
            bad |= high | low;
            hash.bytes[i] = uint8_t(high << 4 | low);
        }
        if (bad >= 0)
            return hash;
    }
    return parse_content_hash(text);
}

}

UuidText::UuidText(Uuid const& id)
{
    size_t position = 0;
    for (size_t byte = 0; byte < 16; ++byte) {
        // Hyphens before bytes 4, 6, 8 and 10 land on characters 8, 13, 18 and 23, where read_uuid
        // looks for them. With the 32 digits that makes 36 characters.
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
    // A missing id is bound as NULL, which optional_uuid_column turns back into an empty optional.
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
    return read_uuid(TRY(statement.column_text_view(column)));
}

Result<std::optional<Uuid>> optional_uuid_column(sql::Statement const& statement, int column)
{
    if (statement.is_null(column))
        return std::optional<Uuid>();
    return TRY(uuid_column(statement, column));
}

Result<std::optional<ContentHash>> optional_hash_column(sql::Statement const& statement, int column)
{
    // Only NULL counts as missing; a text that is not a hash is an error.
    if (statement.is_null(column))
        return std::optional<ContentHash>();
    return TRY(read_hash(TRY(statement.column_text_view(column))));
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
    // Any nonzero number reads as true, though apply_intent writes only 0 or 1 for an import's
    // flags.
    return TRY(statement.column_int64(column)) != 0;
}

// Storage classes are all checked before any text is converted, so a row with both a wrong
// class and a bad text reports the class, as the columns are read first. Each column is asked
// for once: a load reads millions of rows, and every call into SQLite costs about as much as
// decoding the value.
Result<void> node_row(sql::Statement const& statement, NodeState& node)
{
    // The name comes back as a view that owns no text; the assignment copies it into the node.
    node.name = TRY(node_row_unnamed(statement, node));
    return {};
}

Result<std::string_view> node_row_unnamed(sql::Statement const& statement, NodeState& node)
{
    // Columns 0 to 6 must be id, parent, name, kind, hash, revision and version.
    auto id = TRY(statement.column_text_view(0));
    auto parent = TRY(statement.column_optional_text_view(1));
    auto name = TRY(statement.column_text_view(2));
    auto kind = TRY(statement.column_text_view(3));
    auto hash = TRY(statement.column_optional_text_view(4));
    auto revision = TRY(statement.column_optional_text_view(5));
    node.version = TRY(statement.column_int64(6));

    node.id = TRY(read_uuid(id));
    // The parent, like the hash and revision below, is written only when present. The caller must
    // therefore pass a node whose optionals are empty, or a value from an earlier row would
    // remain.
    if (parent)
        node.parent_id = TRY(read_uuid(*parent));
    auto parsed_kind = parse_node_kind(kind);
    if (!parsed_kind)
        return fail(CoreError::invalid_value("node kind " + std::string(kind)));
    node.kind = *parsed_kind;
    if (hash)
        node.content_hash = TRY(read_hash(*hash));
    if (revision)
        node.revision_id = TRY(read_uuid(*revision));
    return name;
}

Result<void> index_row(sql::Statement const& statement, LocalIndexEntry& entry)
{
    // Columns 0 to 8 must be path, id, kind, size, mtime_ns, inode, hash, conflict_of and
    // conflict_reason. The last three are set only when present, so the entry must start with them
    // empty; inode is assigned either way.
    entry.path = TRY(statement.column_text_view(0));
    auto id = TRY(statement.column_text_view(1));
    auto kind = TRY(statement.column_text_view(2));
    entry.size = TRY(statement.column_int64(3));
    entry.mtime_ns = TRY(statement.column_int64(4));
    entry.inode = TRY(statement.column_optional_int64(5));
    auto hash = TRY(statement.column_optional_text_view(6));
    auto conflict_of = TRY(statement.column_optional_text_view(7));
    if (auto reason = TRY(statement.column_optional_text_view(8)))
        entry.conflict_reason = std::string(*reason);

    entry.id = TRY(read_uuid(id));
    auto parsed_kind = parse_node_kind(kind);
    if (!parsed_kind)
        return fail(CoreError::invalid_value("node kind " + std::string(kind)));
    entry.kind = *parsed_kind;
    if (hash)
        entry.content_hash = TRY(read_hash(*hash));
    if (conflict_of)
        entry.conflict_of = TRY(read_uuid(*conflict_of));
    return {};
}

Result<PendingOp> pending_op_row(sql::Statement const& statement)
{
    auto id = TRY(statement.column_text_view(0));
    auto payload = TRY(statement.column_text_view(1));
    auto state = TRY(statement.column_text_view(2));
    int64_t attempts = TRY(statement.column_int64(3));
    // Checked before the narrowing to 32 bits, which would turn 4294967296 into 0 and -1 into
    // 4294967295.
    if (attempts < 0 || attempts > int64_t(std::numeric_limits<uint32_t>::max()))
        return fail(CoreError::database(SQLITE_RANGE, "column attempts is out of range: " + std::to_string(attempts)));
    PendingOp op;
    op.attempts = uint32_t(attempts);
    op.next_attempt_at = TRY(statement.column_int64(4));
    op.last_error = TRY(statement.column_optional_text(5));
    op.created_at = TRY(statement.column_int64(6));
    op.claimed_at = TRY(statement.column_optional_int64(7));
    op.needs_replan = TRY(bool_column(statement, 8));

    // Texts are parsed in the order id, payload, state, so a row with several bad ones reports the
    // first of these.
    op.id = TRY(read_uuid(id));
    op.op = TRY(parse_op_json(payload));
    op.state = TRY(parse_op_state(state));
    return op;
}

Result<Pin> pin_row(sql::Statement const& statement)
{
    // Both texts are fetched before either is parsed, so a column of the wrong type is reported
    // ahead of a bad id or kind.
    auto id = TRY(statement.column_text_view(0));
    auto kind = TRY(statement.column_text_view(1));
    Pin pin;
    pin.created_at = TRY(statement.column_int64(2));
    pin.used_at = TRY(statement.column_int64(3));
    pin.node_id = TRY(read_uuid(id));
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

    import.id = TRY(read_uuid(id));
    import.parent_id = TRY(read_uuid(parent_id));
    // Reads the array written by folders_json: [] gives no folders, names keep their stored order,
    // and one element that is not a string fails the whole import.
    auto json = TRY(parse_json(folders));
    if (!json.is_array())
        return fail(CoreError::serialization("invalid type: " + std::string(json_type_name(json)) + ", expected a sequence of folder names"));
    for (auto const& folder : json)
        import.folders.push_back(TRY(json_string(folder, "a folder name")));
    return import;
}

}
