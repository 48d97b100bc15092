#pragma once

// The body of a drive's runner thread, and the start of a drive's two threads as the sync
// service does it.

#include <cstdint>
#include <memory>

#include "core/runner/drive_threads.h"
#include "core/runner/remote_watcher.h"
#include "core/runner/runner.h"

namespace drive {

enum class RunnerResult : uint8_t {
    Stopped = 0,
    Removed = 1,   // the drive is gone on the service; its store was reset
    SignedOut = 2, // the session ended
    // The drive is gone on the service, but what it left here could not all be removed (its
    // store still open elsewhere, its folder not deletable); the status message says why. The
    // caller closes its own handles on the store and calls complete_drive_removal.
    RemovalIncomplete = 3,
};

RunnerResult run_loop(Runner& runner);
// Builds the runner, runs the loop and drops the runner (closing engine and store) before
// returning.
RunnerResult run_sync_thread(RunnerInputs inputs);

// What a drive the service removed leaves on this computer, removed: its folder, when the mode
// allows and its store shows no unsynced work, then its store (the statistics kept beside it).
// The store goes last, so after a failure a second call decides again from the same facts.
// Every handle on the store must be closed; otherwise the reset fails with Io and nothing of the
// store is removed.
Result<void> complete_drive_removal(RunnerConfig const& config);

// Spawns "sync-poll-<id>" and then "sync-<id>" over a fresh channel, cursor -1 and stop source.
std::unique_ptr<DriveThreads> start_drive(RunnerConfig config, Store store, std::shared_ptr<ApiClient> api,
    std::shared_ptr<StatusCallback> status_callback, bool initially_paused);

}
