#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/stream/stream_poller.h"
#include "core/stream/stream_worker.h"

// Starting an on-demand drive's two threads, as the sync service does for each drive in
// on-demand mode next to the drive's file-manager layer.
namespace drive {

// What the sync service knows of the drive; copied into every status report.
struct StreamDriveConfig {
    StoreIdentity identity;
    std::string organization_id;
    std::string organization_name;
    std::string kind;
    std::string folder;
    std::optional<std::string> drive_name;
    uint32_t long_poll_seconds = 60; // tests shorten it
};

// An on-demand drive's worker and long-poll threads, running. One stop source ends both threads'
// waits and cancels every request of the drive: the worker's, the long poll's and the file
// manager's reads (through the stop handed to the store). For this worker Retry (2) only makes
// every queued write due.
class StreamDriveThreads {
public:
    explicit StreamDriveThreads(CommandSender sender_end);
    StreamDriveThreads(StreamDriveThreads const&) = delete;
    StreamDriveThreads& operator=(StreamDriveThreads const&) = delete;
    // Stops and joins both threads when still running.
    ~StreamDriveThreads();

    // Fires the drive's stop and sends Stop; returns at once.
    void request_stop();
    // request_stop, then waits until both threads have ended or `deadline` has passed. True when
    // both ended (they are then joined); false leaves them ending in the background, to be
    // joined by a later call or the destructor.
    bool stop_and_join(std::chrono::steady_clock::time_point deadline);
    // request_stop, then joins the worker and the long-poll thread however long they take.
    void stop_and_join();

    CommandSender sender;
    // Fired by request_stop, and by the worker once the drive is gone on the service.
    std::stop_source stop;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::thread poller;
    std::thread worker;
    std::shared_ptr<std::atomic<int>> result; // -1 while the worker runs, 0 once it returned

    // Counts the threads still running; each thread's last act is to count itself out.
    struct Running {
        std::mutex lock;
        std::condition_variable ended;
        int threads = 0; // guarded by lock
        void count_out();
    };
    std::shared_ptr<Running> running;
};

// Opens a fresh channel and stop source (both handed to the store: local changes wake the worker,
// and the stop cancels the store's reads), a cursor of -1, and spawns "stream-poll-<ns>" and then
// "stream-<ns>" (names cut to 15 bytes, set before this returns).
std::unique_ptr<StreamDriveThreads> start_stream_drive(StreamDriveConfig config, std::shared_ptr<StreamStore> store,
    std::shared_ptr<StatusCallback> status_callback, std::shared_ptr<StreamChangeCallback> change_callback,
    bool initially_paused);

}
