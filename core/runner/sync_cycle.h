#pragma once

// One sync cycle of a drive's runner: refresh the remote tree, scan when needed, then passes of
// plan, claim and execute until nothing is due, and publish the drive's state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/model/op.h"
#include "core/runner/runner.h"

namespace drive {

// The earliest time a waiting op falls due, or the error that ended the cycle.
Result<std::optional<int64_t>> run_cycle(Runner& runner);
Result<void> scan_local_changes(Runner& runner);
Result<void> count_queued_ops(Runner& runner);

// Stable execution order: (order class, depth key, created_at); deletions deepest first.
void sort_claimed_ops(EngineView const& view, std::vector<PendingOp>& ops);

inline constexpr uint32_t max_passes = 64;
inline constexpr uint32_t claim_limit = 256;
// File transfers of one batch running at once, and the most of them recorded together.
inline constexpr size_t op_workers = 8;
inline constexpr size_t op_group_limit = 64;

}
