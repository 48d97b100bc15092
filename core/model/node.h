#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/content_hash.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

enum class NodeKind : uint8_t {
    Folder = 0,
    File = 1,
};

std::string_view node_kind_text(NodeKind kind);
// Exactly "folder" or "file".
std::optional<NodeKind> parse_node_kind(std::string_view text);

// One node of one of a drive's trees. The field order is the JSON key order.
struct NodeState {
    Uuid id;
    std::optional<Uuid> parent_id; // absent only for the drive's root
    std::string name;
    NodeKind kind = NodeKind::File;
    std::optional<ContentHash> content_hash;
    std::optional<Uuid> revision_id;
    int64_t version = 0;

    friend bool operator==(NodeState const&, NodeState const&) = default;
};

// A tree keyed by node id, ordered by the id's bytes.
using NodeMap = std::map<Uuid, NodeState>;

enum class Tree : uint8_t {
    Remote = 0,
    Local = 1,
    Synced = 2,
};

// "remote_nodes", "local_nodes" or "synced_nodes".
std::string_view tree_table(Tree tree);

// Five signed counters; one record per statistics day.
struct Counts {
    int64_t upload_bytes = 0;
    int64_t download_bytes = 0;
    int64_t upload_files = 0;
    int64_t download_files = 0;
    int64_t conflicts = 0;

    // Adds field by field, saturating at the int64 limits instead of overflowing.
    Counts& operator+=(Counts const& other);
    friend Counts operator+(Counts a, Counts const& b) { return a += b; }
    friend bool operator==(Counts const&, Counts const&) = default;
};

int64_t saturating_add(int64_t a, int64_t b);

enum class ConflictReason : uint8_t {
    Edit = 0,
    Name = 1,
};

std::string_view conflict_reason_text(ConflictReason reason);
std::optional<ConflictReason> parse_conflict_reason(std::string_view text);

// A node as the service reports it, in client form.
struct RemoteNode {
    NodeState node;
    std::optional<int64_t> size;        // content size of the current revision
    std::optional<int64_t> modified_at; // milliseconds since the epoch
    bool trashed = false;

    friend bool operator==(RemoteNode const&, RemoteNode const&) = default;
};

// JSON forms. Writers are compact with keys in declared order; readers follow the core's
// strict rules and fail with Serialization.
OrderedJson node_state_to_json(NodeState const& node);
std::string serialize_node_state(NodeState const& node);
Result<NodeState> node_state_from_json(Json const& value);
Result<NodeState> deserialize_node_state(std::string_view text);

OrderedJson counts_to_json(Counts const& counts);
std::string serialize_counts(Counts const& counts);
Result<Counts> counts_from_json(Json const& value);
Result<Counts> deserialize_counts(std::string_view text);

// Typed readers shared by every record that holds these values.
Result<Uuid> uuid_from_json(Json const& value, std::string_view what);
Result<std::optional<Uuid>> optional_uuid_field(JsonFields const& fields, std::string_view key);
Result<Uuid> uuid_field(JsonFields const& fields, std::string_view key);
Result<ContentHash> content_hash_from_json(Json const& value, std::string_view what);
Result<NodeKind> node_kind_from_json(Json const& value, std::string_view what);
Result<ConflictReason> conflict_reason_from_json(Json const& value, std::string_view what);

// An optional UUID as its text, or null.
OrderedJson optional_uuid_json(std::optional<Uuid> const& id);

}
