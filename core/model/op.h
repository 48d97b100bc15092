#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/model/node.h"

namespace drive {

// The fifteen planned operations. Their order is the variant index, which callers use for
// dispatch tables and bit masks; never reorder.
namespace ops {
struct CreateRemote {
    NodeState node;
    friend bool operator==(CreateRemote const&, CreateRemote const&) = default;
};
struct CreateLocal {
    NodeState node;
    friend bool operator==(CreateLocal const&, CreateLocal const&) = default;
};
struct Upload {
    NodeState node;
    std::optional<Uuid> base_revision_id;
    friend bool operator==(Upload const&, Upload const&) = default;
};
struct Download {
    NodeState node;
    friend bool operator==(Download const&, Download const&) = default;
};
struct MoveRemote {
    Uuid id;
    std::optional<Uuid> parent_id;
    std::string name;
    int64_t if_version = 0;
    friend bool operator==(MoveRemote const&, MoveRemote const&) = default;
};
struct MoveLocal {
    Uuid id;
    std::optional<Uuid> parent_id;
    std::string name;
    friend bool operator==(MoveLocal const&, MoveLocal const&) = default;
};
struct DeleteRemote {
    Uuid id;
    int64_t if_version = 0;
    friend bool operator==(DeleteRemote const&, DeleteRemote const&) = default;
};
struct DeleteLocal {
    Uuid id;
    friend bool operator==(DeleteLocal const&, DeleteLocal const&) = default;
};
struct ConflictCopy {
    NodeState remote;
    NodeState local;
    std::string conflict_name;
    friend bool operator==(ConflictCopy const&, ConflictCopy const&) = default;
};
struct MarkSynced {
    NodeState node;
    friend bool operator==(MarkSynced const&, MarkSynced const&) = default;
};
struct ForgetSynced {
    Uuid id;
    friend bool operator==(ForgetSynced const&, ForgetSynced const&) = default;
};
struct RestoreRemote {
    NodeState node;
    friend bool operator==(RestoreRemote const&, RestoreRemote const&) = default;
};
struct Adopt {
    NodeState local;
    NodeState remote;
    friend bool operator==(Adopt const&, Adopt const&) = default;
};
struct ConflictRename {
    Uuid id;
    std::string name;
    Uuid conflict_of;
    ConflictReason reason = ConflictReason::Edit;
    friend bool operator==(ConflictRename const&, ConflictRename const&) = default;
};
struct Evict {
    Uuid id;
    friend bool operator==(Evict const&, Evict const&) = default;
};
}

using Op = std::variant<ops::CreateRemote, ops::CreateLocal, ops::Upload, ops::Download, ops::MoveRemote,
    ops::MoveLocal, ops::DeleteRemote, ops::DeleteLocal, ops::ConflictCopy, ops::MarkSynced, ops::ForgetSynced,
    ops::RestoreRemote, ops::Adopt, ops::ConflictRename, ops::Evict>;

inline constexpr size_t op_variant_count = std::variant_size_v<Op>;

// The tag text of a variant index: "create_remote" ... "evict".
std::string_view op_tag_of_index(size_t index);
std::string_view op_tag(Op const& op);
// The node the op acts on: node.id, id, remote.id (conflict copy) or local.id (adopt).
Uuid op_node_id(Op const& op);
// "<tag>:<node id>"; equal for two ops of one variant on one node whatever their other fields.
std::string op_key(Op const& op);

// The ops that write to the server: create_remote, upload, move_remote, delete_remote and
// restore_remote (variant indexes 0, 2, 4, 6 and 11).
bool op_writes_remote(Op const& op);
// The ops that send file content (an upload, or the creation or restore of a file); a full
// storage quota holds these back.
bool op_sends_content(Op const& op);
// The ops that fetch file content (a download, or the creation of a file on this computer).
bool op_receives_content(Op const& op);

// Compact JSON: "type" first, then the variant's fields in declared order; optional UUIDs are
// always written, as null when absent.
OrderedJson op_to_json(Op const& op);
std::string serialize_op(Op const& op);
Result<Op> op_from_json(Json const& value);
// Fails with Serialization naming the cause.
Result<Op> parse_op_json(std::string_view text);

enum class OpState : uint8_t {
    Pending = 0,
    InFlight = 1,
    Unresolved = 2,
};

std::string_view op_state_text(OpState state);
// Exactly "pending", "in_flight" or "unresolved"; otherwise InvalidValue "op state <text>".
Result<OpState> parse_op_state(std::string_view text);

// One queued op.
struct PendingOp {
    Uuid id;
    Op op;
    OpState state = OpState::Pending;
    uint32_t attempts = 0;
    int64_t next_attempt_at = 0;
    std::optional<std::string> last_error;
    int64_t created_at = 0;
    std::optional<int64_t> claimed_at;
    bool needs_replan = false;

    friend bool operator==(PendingOp const&, PendingOp const&) = default;
};

}
