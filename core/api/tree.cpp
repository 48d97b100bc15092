/*
 * Reads the two kinds of listing page from JSON and writes the bodies of the create and update
 * requests. A page is read field by field, and the first field that fails ends the read with its
 * error, so a half-filled page is never returned.
 */
#include "core/api/tree.h"

#include "core/api/wire.h"

namespace drive {

namespace {
Result<ApiNode> read_node(Json const& value) { return ApiNode::from_json(value); }
}

Result<ApiSnapshotPage> ApiSnapshotPage::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiSnapshotPage page;
    page.items = TRY(array_field<ApiNode>(fields, "items", read_node));
    page.cursor = TRY(fields.int64("cursor"));
    page.next_page_token = TRY(fields.optional_string("nextPageToken"));
    return page;
}

Result<ApiNodePage> ApiNodePage::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiNodePage page;
    page.items = TRY(array_field<ApiNode>(fields, "items", read_node));
    page.next_page_token = TRY(fields.optional_string("nextPageToken"));
    return page;
}

OrderedJson ApiCreateFolder::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["id"] = id.to_string();
    json["parentId"] = parent_id.to_string();
    json["name"] = name;
    return json;
}

// if_version is always written, while an empty optional leaves its key out. A rename at version 3
// gives {"ifVersion":3,"name":"b"}, with no mention of the parent.
OrderedJson ApiUpdateNode::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["ifVersion"] = if_version;
    if (name)
        json["name"] = *name;
    if (parent_id)
        json["parentId"] = parent_id->to_string();
    return json;
}

}
