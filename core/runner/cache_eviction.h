#pragma once

// Room in a cache limit shared by several drives: each drive reports the bytes its indexed files
// hold, and when the drives together hold more than the limit (or a download lacked room), the
// least recently used cached files outside the drive's pinned subtrees give up their pins, so the
// next plan evicts their local copies.

#include <cstdint>
#include <vector>

#include "core/engine/engine_view.h"
#include "core/runner/runner.h"
#include "core/util/result.h"

namespace drive {

// Sets this drive's figure in the shared accounting to the sum of its indexed files' sizes; only
// with a cache accounting and an open engine.
void account_cache_bytes(Runner& runner);

// After a pass that claimed nothing: whether another pass follows. Without a cache accounting
// never; otherwise after evicting cached files to cover the excess over the limit, or when a
// download's shortfall was noted (its op is then due again). An engine error ends the cycle.
Result<bool> eviction_step(Runner& runner);

// The cached files to give up, least recently used first (ties by id), until their sizes reach
// `excess`: cached pins outside the subtrees of the pinned pins, whose local copy is indexed with
// the synced content.
std::vector<Uuid> eviction_candidates(EngineView const& view, uint64_t excess);

}
