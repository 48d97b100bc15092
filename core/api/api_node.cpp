/*
 * Reads the service's node records from JSON and turns them into the client's RemoteNode. The
 * first field that fails ends the read with its error, so a half-filled record is never returned;
 * the conversion after it has no failure path, and a time that cannot be read is left out.
 */
#include "core/api/api_node.h"

#include "core/api/wire.h"
#include "core/util/time.h"

namespace drive {

Result<ApiRevision> ApiRevision::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiRevision revision;
    revision.id = TRY(uuid_field(fields, "id"));
    revision.size = TRY(defaulted_int64(fields, "size"));
    revision.content_hash = TRY(content_hash_field(fields, "contentHash"));
    revision.mime_type = TRY(defaulted_string(fields, "mimeType"));
    revision.created_at = TRY(fields.optional_string("createdAt"));
    return revision;
}

Result<ApiNode> ApiNode::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiNode node;
    node.id = TRY(uuid_field(fields, "id"));
    node.parent_id = TRY(optional_uuid_field(fields, "parentId"));
    node.kind = TRY(node_kind_from_json(*TRY(fields.required("kind")), field_name(fields, "kind")));
    node.name = TRY(defaulted_string(fields, "name"));
    node.version = TRY(fields.int64("version"));
    // A null pointer stands for a missing or null key, so the nested read runs only on a real
    // value.
    if (auto const* revision = fields.optional("revision"))
        node.revision = TRY(ApiRevision::from_json(*revision));
    node.trashed_at = TRY(fields.optional_string("trashedAt"));
    node.updated_at = TRY(fields.optional_string("updatedAt"));
    return node;
}

RemoteNode remote_node_from_api(ApiNode node)
{
    RemoteNode remote;
    remote.node.id = node.id;
    remote.node.parent_id = node.parent_id;
    remote.node.name = std::move(node.name);
    remote.node.kind = node.kind;
    remote.node.version = node.version;
    // Points into node, whose time texts stay intact because only name is moved out.
    std::optional<std::string> const* time_text = &node.updated_at;
    if (node.revision) {
        remote.node.content_hash = node.revision->content_hash;
        remote.node.revision_id = node.revision->id;
        // Without a revision the size stays absent, which differs from a revision whose size
        // defaulted to 0.
        remote.size = node.revision->size;
        if (node.revision->created_at)
            time_text = &node.revision->created_at;
    }
    if (*time_text)
        remote.modified_at = parse_timestamp(**time_text);
    // Presence alone decides: even an empty text means trashed.
    remote.trashed = node.trashed_at.has_value();
    return remote;
}

Result<RemoteNode> remote_node_from_json(Json const& value)
{
    return remote_node_from_api(TRY(ApiNode::from_json(value)));
}

}
