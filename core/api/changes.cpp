/*
 * Turns the JSON of the change feed, the long poll and the conflict list into typed records, and a
 * decoded feed page into the model's form. Each from_json wraps the value under its record_name
 * and reads the fields in turn; the first read that fails returns its error instead of a partly
 * filled record. Pages and lists decode their elements through the element type's own from_json,
 * so a failure deep inside fails the whole answer.
 */
#include "core/api/changes.h"

#include "core/api/wire.h"
#include "core/model/node.h"

namespace drive {

namespace {
// Indexed by the numeric value of ChangeOp, so the order must match the enum: Move is 2 and "move"
// sits at index 2. A new enumerator needs its word at the same position, and also in the error
// text of ApiChange::from_json.
constexpr std::string_view change_op_texts[] = { "create", "update", "move", "trash", "restore", "purge" };
}

std::string_view change_op_text(ChangeOp op)
{
    // Precondition: op is a declared enumerator, since its value is used directly as the index.
    return change_op_texts[static_cast<size_t>(op)];
}

std::optional<ChangeOp> parse_change_op(std::string_view text)
{
    for (size_t index = 0; index < std::size(change_op_texts); ++index) {
        if (change_op_texts[index] == text)
            return static_cast<ChangeOp>(index);
    }
    return std::nullopt;
}

Result<ApiChange> ApiChange::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiChange change;
    change.seq = TRY(fields.int64("seq"));
    auto op_text = TRY(fields.string("op"));
    auto op = parse_change_op(op_text);
    if (!op)
        return fail(CoreError::serialization("unknown variant `" + op_text + "` for " + field_name(fields, "op")
            + ", expected one of `create`, `update`, `move`, `trash`, `restore`, `purge`"));
    change.op = *op;
    change.node = TRY(ApiNode::from_json(*TRY(fields.required("node"))));
    change.device_id = TRY(optional_uuid_field(fields, "deviceId"));
    return change;
}

Result<ApiChangePage> ApiChangePage::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiChangePage page;
    page.changes = TRY(array_field<ApiChange>(fields, "changes", [](Json const& item) { return ApiChange::from_json(item); }));
    page.cursor = TRY(fields.int64("cursor"));
    page.has_more = TRY(fields.boolean("hasMore"));
    return page;
}

Result<ApiWait> ApiWait::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiWait wait;
    wait.changed = TRY(fields.boolean("changed"));
    wait.cursor = TRY(fields.int64("cursor"));
    return wait;
}

Result<ApiConflictCopy> ApiConflictCopy::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    return ApiConflictCopy { TRY(uuid_field(fields, "id")) };
}

Result<ApiConflict> ApiConflict::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiConflict conflict;
    conflict.original_id = TRY(uuid_field(fields, "originalId"));
    conflict.copy = TRY(ApiConflictCopy::from_json(*TRY(fields.required("copy"))));
    return conflict;
}

Result<ApiConflictList> ApiConflictList::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiConflictList list;
    list.items = TRY(array_field<ApiConflict>(fields, "items", [](Json const& item) { return ApiConflict::from_json(item); }));
    return list;
}

// Takes the page by value so that each node can be moved into its RemoteChange. The changes keep
// their order, and cursor and has_more are carried over even when the page is empty.
RemoteChangePage remote_change_page_from_api(ApiChangePage page)
{
    RemoteChangePage result;
    result.changes.reserve(page.changes.size());
    for (auto& change : page.changes)
        result.changes.push_back(RemoteChange { change.seq, change.op, change.device_id, remote_node_from_api(std::move(change.node)) });
    result.cursor = page.cursor;
    result.has_more = page.has_more;
    return result;
}

}
