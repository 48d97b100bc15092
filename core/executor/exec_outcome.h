#pragma once

#include <optional>
#include <variant>

#include "core/engine/engine_scope.h"
#include "core/engine/engine_view.h"
#include "core/executor/exec_context.h"

namespace drive {

// The op was carried out (or its effect was already in place); the set records it.
struct Applied {
    WriteSet write_set;
};

// The op ends without being carried out because the service reported another state; the set
// only refreshes the cached remote tree.
struct Completed {
    WriteSet write_set;
    // The refusal that led here, when there was one.
    std::optional<CoreError> cause;
};

struct Failed {
    CoreError error;
};

// How one executed op ends; the variant index is the outcome's tag (0 Applied, 1 Completed,
// 2 Deferred, 3 Failed).
using ExecOutcome = std::variant<Applied, Completed, Deferred, Failed>;

// A transfer's or refresh's stop as an outcome: a RemoteRefresh becomes Completed with one put
// or delete of the cached remote node.
ExecOutcome outcome_of(TransferStop stopped);

// The service's current view of one node as a Completed outcome (Failed on any error but 404).
ExecOutcome refresh_remote_node(ExecContext const& ctx, Uuid const& id);
// The same after a refusal of the conflict kind, using the node the refusal carried if any.
ExecOutcome refresh_after_conflict(ExecContext const& ctx, CoreError const& error, Uuid const& id);

// Whether applying the set would leave the view as it is: every put equals the node or entry
// already there and every delete names something absent.
bool changes_nothing(EngineView const& view, WriteSet const& write_set);

// A Completed outcome whose set changes nothing in the view becomes Failed (with the refusal
// that led to it), so that the runner backs the op off like any failure instead of planning
// and sending the same refused request again at once.
ExecOutcome settle_completed(EngineView const& view, ExecOutcome outcome);

}
