/*
 * Gives each op a text tag, a node id and a key, tells whether it writes to the service or moves
 * content, and converts it to JSON and back. The position of a tag in op_tags equals the index of
 * its alternative in the Op variant, and both directions rest on that. Reading goes from the
 * "type" text to an index, then through a table of functions to the template that reads that
 * alternative's fields. Writing visits the op and adds its fields after "type". Op states have
 * their own pair of text functions.
 */
#include "core/model/op.h"

#include <array>

#include "core/util/overloaded.h"

namespace drive {

namespace {

// The order must be that of the alternatives in Op: op_tag picks a tag by op.index(), and
// op_from_json builds the alternative at the position where the tag was found. "upload" is at
// position 2, for example. A list one entry short would still compile and leave an empty tag at
// the end, while one entry too many would not.
constexpr std::array<std::string_view, op_variant_count> op_tags = {
    "create_remote", "create_local", "upload", "download", "move_remote", "move_local", "delete_remote",
    "delete_local", "conflict_copy", "mark_synced", "forget_synced", "restore_remote", "adopt",
    "conflict_rename", "evict",
};

std::string field_name(std::string_view tag, std::string_view key)
{
    // Tag conflict_rename and key reason give "`reason` in conflict_rename".
    return "`" + std::string(key) + "` in " + std::string(tag);
}

Result<NodeState> node_field(JsonFields const& fields, std::string_view key)
{
    auto node = node_state_from_json(*TRY(fields.required(key)));
    // A node error does not say which field of the op held the node, so that is added here: "
    // (`remote` in conflict_copy)" tells which of the two nodes was bad.
    if (!node)
        return fail(CoreError::serialization(node.error().message() + " (" + field_name(fields.record(), key) + ")"));
    return *node;
}

// Builds the variant with index I from its fields.
template<size_t I>
Result<Op> read_variant(JsonFields const& fields)
{
    using V = std::variant_alternative_t<I, Op>;
    V variant;
    // Ops with the same fields share a branch. The branch is picked at compile time, so each
    // instance touches only members its own type has. A new kind of op needs its fields named here
    // and in op_to_json.
    if constexpr (std::is_same_v<V, ops::CreateRemote> || std::is_same_v<V, ops::CreateLocal>
        || std::is_same_v<V, ops::Download> || std::is_same_v<V, ops::MarkSynced>
        || std::is_same_v<V, ops::RestoreRemote>) {
        variant.node = TRY(node_field(fields, "node"));
    } else if constexpr (std::is_same_v<V, ops::Upload>) {
        variant.node = TRY(node_field(fields, "node"));
        variant.base_revision_id = TRY(optional_uuid_field(fields, "base_revision_id"));
    } else if constexpr (std::is_same_v<V, ops::MoveRemote>) {
        variant.id = TRY(uuid_field(fields, "id"));
        variant.parent_id = TRY(optional_uuid_field(fields, "parent_id"));
        variant.name = TRY(fields.string("name"));
        // if_version is required for MoveRemote and DeleteRemote; MoveLocal carries none.
        variant.if_version = TRY(fields.int64("if_version"));
    } else if constexpr (std::is_same_v<V, ops::MoveLocal>) {
        variant.id = TRY(uuid_field(fields, "id"));
        variant.parent_id = TRY(optional_uuid_field(fields, "parent_id"));
        variant.name = TRY(fields.string("name"));
    } else if constexpr (std::is_same_v<V, ops::DeleteRemote>) {
        variant.id = TRY(uuid_field(fields, "id"));
        variant.if_version = TRY(fields.int64("if_version"));
    } else if constexpr (std::is_same_v<V, ops::DeleteLocal> || std::is_same_v<V, ops::ForgetSynced>
        || std::is_same_v<V, ops::Evict>) {
        variant.id = TRY(uuid_field(fields, "id"));
    } else if constexpr (std::is_same_v<V, ops::ConflictCopy>) {
        variant.remote = TRY(node_field(fields, "remote"));
        variant.local = TRY(node_field(fields, "local"));
        variant.conflict_name = TRY(fields.string("conflict_name"));
    } else if constexpr (std::is_same_v<V, ops::Adopt>) {
        variant.local = TRY(node_field(fields, "local"));
        variant.remote = TRY(node_field(fields, "remote"));
    } else if constexpr (std::is_same_v<V, ops::ConflictRename>) {
        variant.id = TRY(uuid_field(fields, "id"));
        variant.name = TRY(fields.string("name"));
        variant.conflict_of = TRY(uuid_field(fields, "conflict_of"));
        // The reason must be exactly "edit" or "name"; for anything else the label puts the field
        // and the tag into the message.
        variant.reason = TRY(conflict_reason_from_json(*TRY(fields.required("reason")), field_name(fields.record(), "reason")));
    }
    // Building by index rather than by type keeps the result at the position of its tag, so op_tag
    // gives back the tag that was read.
    return Op(std::in_place_index<I>, std::move(variant));
}

template<size_t... I>
Result<Op> read_by_index(size_t index, JsonFields const& fields, std::index_sequence<I...>)
{
    using Reader = Result<Op> (*)(JsonFields const&);
    // Template arguments must be known at compile time, while the index is found at run time, so
    // one function per alternative is put in a table. Entry 3 is read_variant<3>, which builds the
    // op tagged "download". The caller must pass an index below op_variant_count.
    static constexpr Reader readers[] = { &read_variant<I>... };
    return readers[index](fields);
}

std::string tag_list()
{
    std::string list;
    for (auto tag : op_tags) {
        if (!list.empty())
            list += ", ";
        list += "`" + std::string(tag) + "`";
    }
    return list;
}

}

// at() throws std::out_of_range for an index that has no tag.
std::string_view op_tag_of_index(size_t index) { return op_tags.at(index); }

std::string_view op_tag(Op const& op) { return op_tags[op.index()]; }

Uuid op_node_id(Op const& op)
{
    return std::visit(Overloaded {
                          [](ops::ConflictCopy const& v) { return v.remote.id; },
                          [](ops::Adopt const& v) { return v.local.id; },
                          [](auto const& v) {
                              if constexpr (requires { v.node; })
                                  return v.node.id;
                              else
                                  return v.id;
                          },
                      },
        op);
}

std::string op_key(Op const& op)
{
    // The form is tag, colon, id, so an upload and a move of one node have different keys, while
    // two uploads of that node share one, whatever else they hold.
    std::string key(op_tag(op));
    key += ':';
    key += op_node_id(op).to_string();
    return key;
}

// True for CreateRemote, Upload, MoveRemote, DeleteRemote and RestoreRemote. ConflictCopy and
// Adopt carry a remote node but answer false.
bool op_writes_remote(Op const& op)
{
    // Every kind is named: a new kind of op must be placed on one side or the other.
    return std::visit(Overloaded {
                          [](ops::CreateRemote const&) { return true; },
                          [](ops::CreateLocal const&) { return false; },
                          [](ops::Upload const&) { return true; },
                          [](ops::Download const&) { return false; },
                          [](ops::MoveRemote const&) { return true; },
                          [](ops::MoveLocal const&) { return false; },
                          [](ops::DeleteRemote const&) { return true; },
                          [](ops::DeleteLocal const&) { return false; },
                          [](ops::ConflictCopy const&) { return false; },
                          [](ops::MarkSynced const&) { return false; },
                          [](ops::ForgetSynced const&) { return false; },
                          [](ops::RestoreRemote const&) { return true; },
                          [](ops::Adopt const&) { return false; },
                          [](ops::ConflictRename const&) { return false; },
                          [](ops::Evict const&) { return false; },
                      },
        op);
}

// Folders have no content, so CreateRemote and RestoreRemote look at the node's kind, whereas
// Upload answers true without looking. An op that is true here is also true in op_writes_remote.
bool op_sends_content(Op const& op)
{
    return std::visit(Overloaded {
                          [](ops::CreateRemote const& v) { return v.node.kind == NodeKind::File; },
                          [](ops::CreateLocal const&) { return false; },
                          [](ops::Upload const&) { return true; },
                          [](ops::Download const&) { return false; },
                          [](ops::MoveRemote const&) { return false; },
                          [](ops::MoveLocal const&) { return false; },
                          [](ops::DeleteRemote const&) { return false; },
                          [](ops::DeleteLocal const&) { return false; },
                          [](ops::ConflictCopy const&) { return false; },
                          [](ops::MarkSynced const&) { return false; },
                          [](ops::ForgetSynced const&) { return false; },
                          [](ops::RestoreRemote const& v) { return v.node.kind == NodeKind::File; },
                          [](ops::Adopt const&) { return false; },
                          [](ops::ConflictRename const&) { return false; },
                          [](ops::Evict const&) { return false; },
                      },
        op);
}

// True only for Download and for CreateLocal of a file, so no op is true both here and in
// op_sends_content. As there is no catch-all lambda, std::visit does not compile until a new kind
// is given an answer.
bool op_receives_content(Op const& op)
{
    return std::visit(Overloaded {
                          [](ops::CreateRemote const&) { return false; },
                          [](ops::CreateLocal const& v) { return v.node.kind == NodeKind::File; },
                          [](ops::Upload const&) { return false; },
                          [](ops::Download const&) { return true; },
                          [](ops::MoveRemote const&) { return false; },
                          [](ops::MoveLocal const&) { return false; },
                          [](ops::DeleteRemote const&) { return false; },
                          [](ops::DeleteLocal const&) { return false; },
                          [](ops::ConflictCopy const&) { return false; },
                          [](ops::MarkSynced const&) { return false; },
                          [](ops::ForgetSynced const&) { return false; },
                          [](ops::RestoreRemote const&) { return false; },
                          [](ops::Adopt const&) { return false; },
                          [](ops::ConflictRename const&) { return false; },
                          [](ops::Evict const&) { return false; },
                      },
        op);
}

OrderedJson op_to_json(Op const& op)
{
    OrderedJson json = OrderedJson::object();
    // Set first so that "type" leads the text.
    json["type"] = op_tag(op);
    std::visit(Overloaded {
                   [&](ops::Upload const& v) {
                       json["node"] = node_state_to_json(v.node);
                       json["base_revision_id"] = optional_uuid_json(v.base_revision_id);
                   },
                   [&](ops::MoveRemote const& v) {
                       json["id"] = v.id.to_string();
                       json["parent_id"] = optional_uuid_json(v.parent_id);
                       json["name"] = v.name;
                       json["if_version"] = v.if_version;
                   },
                   [&](ops::MoveLocal const& v) {
                       json["id"] = v.id.to_string();
                       json["parent_id"] = optional_uuid_json(v.parent_id);
                       json["name"] = v.name;
                   },
                   [&](ops::DeleteRemote const& v) {
                       json["id"] = v.id.to_string();
                       json["if_version"] = v.if_version;
                   },
                   [&](ops::ConflictCopy const& v) {
                       json["remote"] = node_state_to_json(v.remote);
                       json["local"] = node_state_to_json(v.local);
                       json["conflict_name"] = v.conflict_name;
                   },
                   [&](ops::Adopt const& v) {
                       json["local"] = node_state_to_json(v.local);
                       json["remote"] = node_state_to_json(v.remote);
                   },
                   [&](ops::ConflictRename const& v) {
                       json["id"] = v.id.to_string();
                       json["name"] = v.name;
                       json["conflict_of"] = v.conflict_of.to_string();
                       json["reason"] = conflict_reason_text(v.reason);
                   },
                   [&](auto const& v) {
                       // Covers the kinds whose single field is a node or an id; overload
                       // resolution prefers the named lambdas above. A kind with a further field
                       // needs a lambda of its own, or that field would be left out of the text
                       // without an error.
                       if constexpr (requires { v.node; })
                           json["node"] = node_state_to_json(v.node);
                       else
                           json["id"] = v.id.to_string();
                   },
               },
        op);
    return json;
}

std::string serialize_op(Op const& op) { return write_json(op_to_json(op)); }

Result<Op> op_from_json(Json const& value)
{
    // The object and its "type" are checked by hand because JsonFields wants the record's name,
    // which is the tag that is about to be read.
    if (!value.is_object())
        return fail(CoreError::serialization("invalid type: " + std::string(json_type_name(value)) + ", expected an op object"));
    auto type = value.find("type");
    if (type == value.end())
        return fail(CoreError::serialization("missing field `type` in op"));
    if (!type->is_string())
        return fail(CoreError::serialization("invalid type for `type` in op: " + std::string(json_type_name(*type)) + ", expected a string"));
    auto const& tag = type->get_ref<std::string const&>();
    for (size_t index = 0; index < op_tags.size(); ++index) {
        if (op_tags[index] == tag) {
            auto fields = TRY(JsonFields::of(value, op_tags[index]));
            return read_by_index(index, fields, std::make_index_sequence<op_variant_count> {});
        }
    }
    return fail(CoreError::serialization("unknown variant `" + tag + "`, expected one of " + tag_list()));
}

Result<Op> parse_op_json(std::string_view text)
{
    return op_from_json(TRY(parse_json(text)));
}

std::string_view op_state_text(OpState state)
{
    switch (state) {
    case OpState::Pending:
        return "pending";
    case OpState::InFlight:
        return "in_flight";
    case OpState::Unresolved:
        return "unresolved";
    }
    // Fallback for a value that none of the cases names.
    return "pending";
}

Result<OpState> parse_op_state(std::string_view text)
{
    if (text == "pending")
        return OpState::Pending;
    if (text == "in_flight")
        return OpState::InFlight;
    if (text == "unresolved")
        return OpState::Unresolved;
    // This is an InvalidValue error, unlike the Serialization errors of the JSON readers above.
    // The match is exact, so "Pending" fails.
    return fail(CoreError::invalid_value("op state " + std::string(text)));
}

}
