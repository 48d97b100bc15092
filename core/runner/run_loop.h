#pragma once

// The body of a drive's runner thread, and the start of a drive's two threads as the sync
// service does it.

#include <cstdint>
#include <thread>

#include "core/runner/remote_watcher.h"
#include "core/runner/runner.h"

namespace drive {

enum class RunnerResult : uint8_t {
    Stopped = 0,
    Removed = 1,   // the drive is gone on the service; its store was reset
    SignedOut = 2, // the session ended
};

RunnerResult run_loop(Runner& runner);
// Builds the runner, runs the loop and drops the runner (closing engine and store) before
// returning.
RunnerResult run_sync_thread(RunnerInputs inputs);

// A drive's runner and remote watcher, running. Stop: set stop_requested, send Stop, join.
struct DriveThreads {
    CommandSender sender;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::thread watcher;
    std::thread runner;
    std::shared_ptr<std::atomic<int>> result; // -1 while running, then the RunnerResult

    DriveThreads(CommandSender sender_end)
        : sender(std::move(sender_end))
    {
    }
    DriveThreads(DriveThreads const&) = delete;
    DriveThreads& operator=(DriveThreads const&) = delete;
    // Stops and joins both threads when still running.
    ~DriveThreads();
    void stop_and_join();
};

// Spawns "sync-poll-<id>" and then "sync-<id>" over a fresh channel, cursor -1 and stop flag.
std::unique_ptr<DriveThreads> start_drive(RunnerConfig config, Store store, std::shared_ptr<ApiClient> api,
    std::shared_ptr<StatusCallback> status_callback, bool initially_paused);

}
