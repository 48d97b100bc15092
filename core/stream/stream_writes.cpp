/*
 * Turns local changes into compact JSON payloads and back, and keeps them as rows of `writes`.
 * Queueing serializes first, then advances the counter in `stream_state`, reads it back and
 * inserts the row under that number. Reading goes the other way, from columns through
 * `parse_write` to a `QueuedWrite`, and drops rows that do not read. Functions given a `Database`
 * rely on the caller's lock, while those given a `StreamStore` take it themselves.
 */
#include "core/stream/stream_writes.h"

#include <set>
#include <sqlite3.h>

#include "core/store/row_codec.h"
#include "core/util/utf8.h"

namespace drive {

namespace {

constexpr std::string_view record = "Write";
// Indexed by the variant index of `Write`, so the order must follow its alternatives: index 1 is
// `Upload` and gives "upload". `write_from_json` compares against the same words, so changing one
// here alone makes new rows unreadable.
constexpr std::string_view kind_texts[] = { "createFolder", "upload", "update", "trash" };
// Indexed by the number of an `ErrorKind` and searched in reverse by `parse_error_kind`, so
// position and enum value must agree: `SignedOut` is 5 and "signed_out" stands at index 5.
constexpr std::string_view error_kind_texts[] = {
    "quota", "plan_limit", "not_allowed", "too_large", "offline", "signed_out", "read_only", "failed",
};

CoreError field_error(std::string_view problem, std::string_view key)
{
    return CoreError::serialization(std::string(problem) + " `" + std::string(key) + "`");
}

Result<void> require_utf8(std::string_view text, std::string_view key)
{
    if (!is_valid_utf8(text))
        return fail(field_error("text that is not UTF-8 in field", key));
    return {};
}

// Reads one JSON value the way parse_json does (strict, nothing but white space after it), and
// names a repeated key as a repeated field, at any depth.
Result<Json> parse_payload(std::string_view text)
{
    // One set of seen keys for each object still open, innermost last. Separate sets let a nested
    // object reuse a key of its parent: {"a":{"a":1}} is no duplicate.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    bool too_deep = false;
    // The callback only takes notes and returns true, which keeps every value. Problems are
    // reported after the parse, so broken syntax wins over nesting, and nesting over a repeated
    // key.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            [[fallthrough]];
        case Json::parse_event_t::array_start:
            // The parser passes the depth of the parent, so the outermost container has depth 0
            // and the first one past the limit has depth `max_json_depth`.
            if (size_t(depth) >= max_json_depth)
                too_deep = true;
            break;
        case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            // `insert` yields false for a key already in the set. Only the first repeat is kept
            // for the message.
            if (!duplicate && !open_objects.back().insert(parsed.get_ref<std::string const&>()).second)
                duplicate = parsed.get_ref<std::string const&>();
            break;
        default:
            break;
        }
        return true;
    };
    // The two flags turn off exceptions and comments. Without exceptions, bad input comes back as
    // a discarded value, tested next.
    auto value = Json::parse(text.begin(), text.end(), watch, false, false);
    if (value.is_discarded())
        return fail(CoreError::serialization("invalid JSON in a queued write"));
    if (too_deep)
        return fail(CoreError::serialization("nesting deeper than " + std::to_string(max_json_depth) + " levels"));
    if (duplicate)
        return fail(field_error("duplicate field", *duplicate));
    return value;
}

Result<std::string> required_string(JsonFields const& fields, std::string_view key)
{
    auto it = fields.object().find(key);
    if (it == fields.object().end())
        return fail(field_error("missing field", key));
    return json_string(*it, "`" + std::string(key) + "`");
}

Result<Write> write_from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record));
    auto kind = TRY(required_string(fields, "kind"));
    if (kind == "createFolder") {
        // Tested before `uuid_field` reads it, so an absent key fails as "missing field `parent`".
        // The size of an upload is handled the same way.
        if (!fields.object().contains("parent"))
            return fail(field_error("missing field", "parent"));
        auto parent = TRY(uuid_field(fields, "parent"));
        auto name = TRY(required_string(fields, "name"));
        return writes::CreateFolder { parent, std::move(name) };
    }
    if (kind == "upload") {
        writes::Upload upload;
        upload.base = TRY(optional_uuid_field(fields, "base"));
        if (!fields.object().contains("size"))
            return fail(field_error("missing field", "size"));
        upload.size = TRY(fields.uint64("size"));
        if (auto const* conflict = fields.optional("conflict"))
            upload.conflict = TRY(ConflictOrigin::from_json(*conflict));
        upload.copy = TRY(optional_uuid_field(fields, "copy"));
        return upload;
    }
    if (kind == "update") {
        writes::Update update;
        update.name = TRY(fields.optional_string("name"));
        update.parent = TRY(optional_uuid_field(fields, "parent"));
        update.from_name = TRY(fields.optional_string("from_name")).value_or(std::string());
        update.from_parent = TRY(optional_uuid_field(fields, "from_parent"));
        return update;
    }
    if (kind == "trash")
        return writes::Trash { TRY(optional_uuid_field(fields, "base_revision")) };
    // The comparisons above are exact, so "Trash" with a capital ends here too.
    return fail(CoreError::serialization(
        "unknown variant `" + kind + "`, expected one of `createFolder`, `upload`, `update`, `trash`"));
}

}

std::string_view write_kind_text(Write const& write) { return kind_texts[write.index()]; }

Result<std::string> serialize_write(Write const& write)
{
    // The ordered object keeps keys as they are assigned, so the assignments below fix the stored
    // text. "kind" must stay first because `count_writes` recognizes uploads by the start of the
    // payload.
    OrderedJson json = OrderedJson::object();
    json["kind"] = write_kind_text(write);
    if (auto const* create = std::get_if<writes::CreateFolder>(&write)) {
        TRY(require_utf8(create->name, "name"));
        json["parent"] = create->parent.to_string();
        json["name"] = create->name;
    } else if (auto const* upload = std::get_if<writes::Upload>(&write)) {
        json["base"] = optional_uuid_json(upload->base);
        json["size"] = upload->size;
        json["conflict"] = upload->conflict ? upload->conflict->to_json() : OrderedJson(nullptr);
        json["copy"] = optional_uuid_json(upload->copy);
    } else if (auto const* update = std::get_if<writes::Update>(&write)) {
        if (update->name)
            TRY(require_utf8(*update->name, "name"));
        TRY(require_utf8(update->from_name, "from_name"));
        json["name"] = update->name ? OrderedJson(*update->name) : OrderedJson(nullptr);
        json["parent"] = optional_uuid_json(update->parent);
        json["from_name"] = update->from_name;
        json["from_parent"] = optional_uuid_json(update->from_parent);
    } else {
        // Only `Trash` is left here. A new alternative of `Write` without its own branch would
        // make `std::get` throw.
        json["base_revision"] = optional_uuid_json(std::get<writes::Trash>(write).base_revision);
    }
    return write_json(json);
}

Result<Write> parse_write(std::string_view text)
{
    return write_from_json(TRY(parse_payload(text)));
}

std::optional<QueuedWrite> read_queued_write(sql::Statement const& statement, int first)
{
    // The types are read before any value, since SQLite leaves the reported type undefined after a
    // conversion. Numbers, blobs and NULL are turned away instead of being converted to text.
    for (int column : { first, first + 1, first + 2 }) {
        if (sqlite3_column_type(statement.handle(), column) != SQLITE_TEXT)
            return std::nullopt;
    }
    auto id = rows::uuid_column(statement, first);
    auto node_id = rows::uuid_column(statement, first + 1);
    auto attempts = statement.column_int64(first + 3);
    if (!id || !node_id || !attempts)
        return std::nullopt;
    // The loop above has already rejected a NULL payload, so `value()` has a text to return. The
    // reason for a failed parse is dropped, and the caller sees only an empty result.
    auto payload = parse_write(statement.column_text_view(first + 2).value());
    if (!payload)
        return std::nullopt;
    return QueuedWrite { *id, *node_id, std::move(*payload), *attempts };
}

std::string_view error_kind_text(ErrorKind kind) { return error_kind_texts[size_t(kind)]; }

std::optional<ErrorKind> parse_error_kind(std::string_view text)
{
    // The index found is the enum's number: "too_large" matches at 3 and becomes `TooLarge`.
    for (size_t i = 0; i < std::size(error_kind_texts); ++i) {
        if (error_kind_texts[i] == text)
            return ErrorKind(i);
    }
    return std::nullopt;
}

uint8_t error_kind_number(std::optional<ErrorKind> kind) { return kind ? uint8_t(*kind) : no_error_kind; }

Result<Uuid> enqueue_write(sql::Database& db, Uuid node_id, Write const& write, int64_t due_at)
{
    // Serialized before the counter moves, so a name that is not UTF-8 fails without touching the
    // database.
    auto payload = TRY(serialize_write(write));
    auto id = new_id();
    // The counter lives apart from the rows, so deleting the newest write does not free its
    // number. If a later step fails outside a transaction, that number is skipped.
    TRY(TRY(db.cached("UPDATE stream_state SET op_seq = op_seq + 1 WHERE singleton = 1"))->run());
    int64_t seq;
    {
        // The inner block ends the guard on this SELECT before the INSERT starts, as a statement
        // that has returned a row stays active in SQLite until it is reset.
        auto* select = TRY(db.cached("SELECT op_seq FROM stream_state WHERE singleton = 1"));
        rows::ResetGuard guard(select);
        // An UPDATE that matches nothing still succeeds, so a missing state row first shows up
        // here.
        if (!TRY(select->step()))
            return fail(no_row_error("stream_state"));
        seq = TRY(select->column_int64(0));
    }
    // `attempts` and the error columns are not named and take the table's defaults.
    auto* insert = TRY(db.cached("INSERT INTO writes (id, seq, node_id, payload, due_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    rows::ResetGuard guard(insert);
    TRY(rows::bind_uuid(*insert, 1, id));
    TRY(insert->bind(2, seq));
    TRY(rows::bind_uuid(*insert, 3, node_id));
    TRY(insert->bind(4, std::string_view(payload)));
    TRY(insert->bind(5, due_at));
    TRY(insert->run());
    return id;
}

Result<std::vector<QueuedWrite>> writes_of_node(sql::Database& db, Uuid node_id)
{
    // The column order is the one `read_queued_write` expects from column 0.
    auto* statement = TRY(db.cached("SELECT id, node_id, payload, attempts FROM writes WHERE node_id = ?1 ORDER BY seq"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, node_id));
    std::vector<QueuedWrite> found;
    while (TRY(statement->step())) {
        // An unreadable row is passed over without ending the loop, so the result can be shorter
        // than the number of matching rows.
        if (auto write = read_queued_write(*statement))
            found.push_back(std::move(*write));
    }
    return found;
}

Result<int64_t> delete_write(sql::Database& db, Uuid write_id)
{
    auto* statement = TRY(db.cached("DELETE FROM writes WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, write_id));
    TRY(statement->run());
    // SQLite reports the rows changed by the latest statement on the connection, so nothing may
    // run between the DELETE and this call.
    return db.changes();
}

// Serializes before the UPDATE, so a failure there leaves the old payload in place. An id that
// matches no row is still a success.
Result<void> set_write_payload(sql::Database& db, Uuid write_id, Write const& write)
{
    auto payload = TRY(serialize_write(write));
    auto* statement = TRY(db.cached("UPDATE writes SET payload = ?2 WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, write_id));
    TRY(statement->bind(2, std::string_view(payload)));
    return statement->run();
}

Result<void> retry_all_writes(StreamStore& store)
{
    auto db = store.lock_stream_db();
    // There is no WHERE, so every row is changed, and an empty table is no error.
    return TRY(db->cached("UPDATE writes SET due_at = 0"))->run();
}

Result<WriteCounts> count_writes(StreamStore& store)
{
    // One lock covers both counts, so no write can be queued between them by another holder of the
    // lock.
    auto db = store.lock_stream_db();
    auto count = [&](std::string_view sql) -> Result<uint32_t> {
        auto* statement = TRY(db->cached(sql));
        rows::ResetGuard guard(statement);
        // COUNT(*) gives one row even for an empty table, so the absence of a row is treated as an
        // error.
        if (!TRY(statement->step()))
            return fail(no_row_error("writes"));
        return uint32_t(TRY(statement->column_int64(0)));
    };
    WriteCounts counts;
    counts.all = TRY(count("SELECT COUNT(*) FROM writes"));
    // The pattern is anchored at the start and matches the compact form of `serialize_write`. It
    // stops before the comma, so {"kind":"upload"} counts although it lacks a size, while a
    // payload with "kind" in a later place does not.
    counts.uploads = TRY(count(R"(SELECT COUNT(*) FROM writes WHERE payload LIKE '{"kind":"upload"%')"));
    return counts;
}

}
