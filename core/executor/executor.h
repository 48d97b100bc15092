#pragma once

#include <string_view>
#include <vector>

#include "core/executor/exec_outcome.h"
#include "core/model/op.h"

namespace drive {

// Carries out one claimed op of a full-sync drive against the service and the disk, after
// re-checking it against the view (the state the engine last committed) and the disk; a stale
// op is deferred with a short fixed text. Never writes the store: what changed comes back as
// the outcome's set. Every error is inside the outcome. A Completed outcome that would change
// nothing in the view comes back as Failed (see settle_completed).
ExecOutcome execute_op(ExecContext const& ctx, EngineView const& view, PendingOp const& op);

// The Applied outcome of an upload: the stored node U in the remote tree, in the synced tree
// with the synced name and parent kept, and the conflict marks of its index entry cleared when
// asked.
ExecOutcome finish_upload(EngineView const& view, NodeState const& node, NodeState const& uploaded, bool clear_conflict);

// Moves every index entry at or under `old_path` to the same place under `new_path`.
void rebase_index_entries(WriteSet& set, EngineView const& view, std::string_view old_path, std::string_view new_path);

// Whether the node has a path to the root in the cached remote tree.
bool has_remote_path(EngineView const& view, Uuid const& id);

// The id itself, then every node of that tree whose parent chain leads to it.
std::vector<Uuid> local_subtree_ids(EngineView const& view, Uuid const& id);
std::vector<Uuid> synced_subtree_ids(EngineView const& view, Uuid const& id);
std::vector<Uuid> remote_subtree_ids(EngineView const& view, Uuid const& id);

}
