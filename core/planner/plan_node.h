#pragma once

#include <vector>

#include "core/planner/conflict_name.h"
#include "core/model/node.h"
#include "core/model/op.h"

// The decision for one node id from its three records: synced (base), local and remote.
namespace drive {

// Ops for one id. Called only with all three records, with local and remote but no base, or
// with the base alone; the whole-tree pass settles every other combination. Returns zero, one
// or two ops, to be emitted in this order. The remote side's place wins over a local move; a
// content change on one side travels to the other; changes on both sides to different content
// of a file keep the local edit as a conflict copy.
std::vector<Op> plan_node(ConflictNameContext const& context, NodeState const* base, NodeState const* local,
    NodeState const* remote);

// The conflict copy of `local` beside `remote`, named after the local name.
ops::ConflictCopy conflict_copy_op(ConflictNameContext const& context, NodeState const& local, NodeState const& remote);

// `ops` without its MoveLocal ops; the others keep their order.
std::vector<Op> drop_move_local_ops(std::vector<Op> ops);

}
