#pragma once

// The body of a drive's runner thread, and the start of a drive's two threads as the sync
// service does it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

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

// A drive's runner and remote watcher, running. One stop source stops both threads and every
// transfer of the drive.
class DriveThreads {
public:
    explicit DriveThreads(CommandSender sender_end);
    DriveThreads(DriveThreads const&) = delete;
    DriveThreads& operator=(DriveThreads const&) = delete;
    // Stops and joins both threads when still running.
    ~DriveThreads();

    // Fires the drive's stop and sends Stop; returns at once. Every wait of the runner and the
    // watcher ends, and every request of the drive is cancelled.
    void request_stop();
    // request_stop, then waits until both threads have ended or `deadline` has passed. True when
    // both ended (they are then joined); false leaves them ending in the background, to be
    // joined by a later call or the destructor.
    bool stop_and_join(std::chrono::steady_clock::time_point deadline);
    // request_stop, then joins both threads however long they take.
    void stop_and_join();

    CommandSender sender;
    std::stop_source stop;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::thread watcher;
    std::thread runner;
    std::shared_ptr<std::atomic<int>> result; // -1 while running, then the RunnerResult

    // Counts the threads still running; each thread's last act is to count itself out.
    struct Running {
        std::mutex lock;
        std::condition_variable ended;
        int threads = 0; // guarded by lock
        void count_out();
    };
    std::shared_ptr<Running> running;
};

// Spawns "sync-poll-<id>" and then "sync-<id>" over a fresh channel, cursor -1 and stop source.
std::unique_ptr<DriveThreads> start_drive(RunnerConfig config, Store store, std::shared_ptr<ApiClient> api,
    std::shared_ptr<StatusCallback> status_callback, bool initially_paused);

}
