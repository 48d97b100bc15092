#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/executor/cache_accounting.h"
#include "core/engine/engine.h"
#include "core/executor/transfer_registry.h"
#include "core/model/drive_mode.h"
#include "core/overlay/overlay.h"
#include "core/runner/runner_status.h"
#include "core/store/store_identity.h"

namespace drive {

// Durations of the runner's waits, and how much work a plan queues. The defaults are the
// product's; tests shorten the collection window of local-change notices, and let a plan queue
// only a few transfers to see the rest planned later.
struct RunnerTimings {
    std::chrono::milliseconds local_change_quiet { 1000 };  // notices end after this much silence
    std::chrono::milliseconds local_change_window { 5000 }; // ... or this long after the first
    std::chrono::milliseconds dirty_wait { 2500 };          // idle wait while a rescan is due
    uint32_t long_poll_seconds = 60;                        // the remote watcher's wait per request
    uint64_t queued_transfers = Engine::default_transfer_floor; // see Engine::plan_and_queue
};

// What the sync service tells a drive's runner; read-only to the runner.
struct RunnerConfig {
    StoreIdentity identity;
    std::filesystem::path store_path;
    std::filesystem::path folder;
    std::string device_name;
    std::string organization_id;
    std::string organization_name;
    std::string kind;
    std::optional<std::string> drive_name;
    std::shared_ptr<CacheAccounting> cache_accounting;   // may be absent
    std::shared_ptr<TransferRegistry> transfer_registry; // may be absent
    std::shared_ptr<Overlay> overlay;                    // may be absent
    DriveMode mode = DriveMode::Full;
    RunnerTimings timings;
};

using StatusCallback = std::function<void(RunnerStatus const&)>;

}
