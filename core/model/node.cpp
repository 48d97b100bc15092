/*
 * Turns nodes, counters and their enums into text and JSON and back, and adds counters without
 * overflow. Writers fill an OrderedJson key by key, and the order of those assignments is the
 * order in the text. Readers wrap the value in JsonFields, look keys up by name and hand ids,
 * hashes and kinds to the typed readers here; TRY returns the first failure to the caller. The
 * keys of a writer and its reader must stay in step.
 */
#include "core/model/node.h"

#include <limits>

namespace drive {

std::string_view node_kind_text(NodeKind kind)
{
    return kind == NodeKind::Folder ? "folder" : "file";
}

std::optional<NodeKind> parse_node_kind(std::string_view text)
{
    if (text == "folder")
        return NodeKind::Folder;
    if (text == "file")
        return NodeKind::File;
    return std::nullopt;
}

std::string_view tree_table(Tree tree)
{
    switch (tree) {
    case Tree::Remote:
        return "remote_nodes";
    case Tree::Local:
        return "local_nodes";
    case Tree::Synced:
        return "synced_nodes";
    }
    // Reached only by a value outside the enum, as the three declared trees return above.
    return "remote_nodes";
}

int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t sum;
    // A sum can overflow only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed: max - 1 plus 5 gives max, and min + 1 plus -5 gives min.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

Counts& Counts::operator+=(Counts const& other)
{
    // Each field is clamped by itself, so one counter at its limit leaves the other four adding
    // normally.
    upload_bytes = saturating_add(upload_bytes, other.upload_bytes);
    download_bytes = saturating_add(download_bytes, other.download_bytes);
    upload_files = saturating_add(upload_files, other.upload_files);
    download_files = saturating_add(download_files, other.download_files);
    conflicts = saturating_add(conflicts, other.conflicts);
    return *this;
}

std::string_view conflict_reason_text(ConflictReason reason)
{
    return reason == ConflictReason::Edit ? "edit" : "name";
}

std::optional<ConflictReason> parse_conflict_reason(std::string_view text)
{
    if (text == "edit")
        return ConflictReason::Edit;
    if (text == "name")
        return ConflictReason::Name;
    return std::nullopt;
}

OrderedJson optional_uuid_json(std::optional<Uuid> const& id)
{
    // Both arms are made OrderedJson because the conditional operator needs one common type.
    return id ? OrderedJson(id->to_string()) : OrderedJson(nullptr);
}

OrderedJson node_state_to_json(NodeState const& node)
{
    OrderedJson json = OrderedJson::object();
    json["id"] = node.id.to_string();
    json["parent_id"] = optional_uuid_json(node.parent_id);
    json["name"] = node.name;
    json["kind"] = node_kind_text(node.kind);
    json["content_hash"] = node.content_hash ? OrderedJson(node.content_hash->to_hex()) : OrderedJson(nullptr);
    json["revision_id"] = optional_uuid_json(node.revision_id);
    json["version"] = node.version;
    return json;
}

std::string serialize_node_state(NodeState const& node)
{
    return write_json(node_state_to_json(node));
}

Result<Uuid> uuid_from_json(Json const& value, std::string_view what)
{
    auto text = TRY(json_string(value, what));
    auto id = parse_id(text);
    if (!id)
        return fail(CoreError::serialization("invalid UUID for " + std::string(what) + ": " + text));
    return *id;
}

Result<Uuid> uuid_field(JsonFields const& fields, std::string_view key)
{
    // TRY yields a pointer to the required value, hence the star. The label passed on reads like
    // "`id` in NodeState".
    return uuid_from_json(*TRY(fields.required(key)), "`" + std::string(key) + "` in " + std::string(fields.record()));
}

Result<std::optional<Uuid>> optional_uuid_field(JsonFields const& fields, std::string_view key)
{
    auto const* value = fields.optional(key);
    // The writer puts null for an absent id, so null and a missing key both have to end here as
    // absent. A value that is present must still be a valid UUID.
    if (!value)
        return std::optional<Uuid>();
    return TRY(uuid_from_json(*value, "`" + std::string(key) + "` in " + std::string(fields.record())));
}

Result<ContentHash> content_hash_from_json(Json const& value, std::string_view what)
{
    auto text = TRY(json_string(value, what));
    auto hash = parse_content_hash(text);
    // The hash parser's error is wrapped again so that callers see Serialization, as with the
    // other readers, while its text is kept.
    if (!hash)
        return fail(CoreError::serialization(hash.error().to_string()));
    return *hash;
}

Result<NodeKind> node_kind_from_json(Json const& value, std::string_view what)
{
    auto text = TRY(json_string(value, what));
    auto kind = parse_node_kind(text);
    if (!kind)
        return fail(CoreError::serialization("unknown variant `" + text + "` for " + std::string(what) + ", expected `folder` or `file`"));
    return *kind;
}

Result<ConflictReason> conflict_reason_from_json(Json const& value, std::string_view what)
{
    auto text = TRY(json_string(value, what));
    auto reason = parse_conflict_reason(text);
    if (!reason)
        return fail(CoreError::serialization("unknown variant `" + text + "` for " + std::string(what) + ", expected `edit` or `name`"));
    return *reason;
}

Result<NodeState> node_state_from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, "NodeState"));
    // The struct has defaults for kind and version, but a text without them is refused below; only
    // the optional members may stay as they start here.
    NodeState node;
    node.id = TRY(uuid_field(fields, "id"));
    node.parent_id = TRY(optional_uuid_field(fields, "parent_id"));
    node.name = TRY(fields.string("name"));
    node.kind = TRY(node_kind_from_json(*TRY(fields.required("kind")), "`kind` in NodeState"));
    if (auto const* hash = fields.optional("content_hash"))
        node.content_hash = TRY(content_hash_from_json(*hash, "`content_hash` in NodeState"));
    node.revision_id = TRY(optional_uuid_field(fields, "revision_id"));
    node.version = TRY(fields.int64("version"));
    return node;
}

Result<NodeState> deserialize_node_state(std::string_view text)
{
    return node_state_from_json(TRY(parse_json(text)));
}

OrderedJson counts_to_json(Counts const& counts)
{
    // These keys are camelCase while those of a node are snake_case; counts_from_json looks up the
    // same spellings.
    OrderedJson json = OrderedJson::object();
    json["uploadBytes"] = counts.upload_bytes;
    json["downloadBytes"] = counts.download_bytes;
    json["uploadFiles"] = counts.upload_files;
    json["downloadFiles"] = counts.download_files;
    json["conflicts"] = counts.conflicts;
    return json;
}

std::string serialize_counts(Counts const& counts)
{
    return write_json(counts_to_json(counts));
}

Result<Counts> counts_from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, "Counts"));
    Counts counts;
    // All five counters are required, so a missing one fails the read and is not taken as 0.
    // Negative values pass.
    counts.upload_bytes = TRY(fields.int64("uploadBytes"));
    counts.download_bytes = TRY(fields.int64("downloadBytes"));
    counts.upload_files = TRY(fields.int64("uploadFiles"));
    counts.download_files = TRY(fields.int64("downloadFiles"));
    counts.conflicts = TRY(fields.int64("conflicts"));
    return counts;
}

Result<Counts> deserialize_counts(std::string_view text)
{
    return counts_from_json(TRY(parse_json(text)));
}

}
