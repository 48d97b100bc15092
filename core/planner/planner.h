#pragma once

#include <functional>
#include <set>
#include <vector>

#include "core/planner/conflict_name.h"
#include "core/model/node.h"
#include "core/model/op.h"

// The three-way planner of a full-sync drive.
namespace drive {

// The planner's input. Borrows everything; the trees must outlive the call.
struct PlanInput {
    NodeMap const& remote; // what the server holds
    NodeMap const& local;  // what the disk holds
    NodeMap const& synced; // the last state both sides agreed on
    Uuid root_id;          // the drive root (the namespace id)
    // When set: the ids that are to exist on this computer; clean local copies outside it are
    // evicted. When null every node stays.
    std::set<Uuid> const* keep = nullptr;
    // True only when `keep` is the drive's folder selection built from its pins.
    bool selective = false;
};

// The ops that bring the remote and local trees together, in ascending id order and, within one
// id, in the order they are to run. A pure function: the same input gives the same list, and it
// reads nothing but its arguments (the date and device of conflict names come in `context`).
std::vector<Op> plan(ConflictNameContext const& context, PlanInput const& input);

// Takes each op of a plan in turn; must not change the planner's input.
using PlanSink = std::function<void(Op)>;
// The same ops in the same order as plan, handed to `take` one by one; the plan is not held
// whole unless a node is to be restored on the server.
void plan_each(ConflictNameContext const& context, PlanInput const& input, PlanSink const& take);

}
