#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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

// An on-demand drive's worker and long-poll threads, running. Stop: set the flag, send Stop,
// join. For this worker Retry (2) only makes every queued write due.
struct StreamDriveThreads {
    explicit StreamDriveThreads(CommandSender sender_end)
        : sender(std::move(sender_end))
    {
    }
    StreamDriveThreads(StreamDriveThreads const&) = delete;
    StreamDriveThreads& operator=(StreamDriveThreads const&) = delete;
    // Stops and joins both threads when still running.
    ~StreamDriveThreads();
    // Sets the stop flag, sends Stop, joins the worker, then the long-poll thread (which ends
    // once its request in flight returns).
    void stop_and_join();

    CommandSender sender;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::thread poller;
    std::thread worker;
    std::shared_ptr<std::atomic<int>> result; // -1 while the worker runs, 0 once it returned
};

// Opens a fresh channel (its sender also handed to the store, so local changes wake the worker),
// a cursor of -1 and a stop flag, and spawns "stream-poll-<ns>" and then "stream-<ns>" (names cut
// to 15 bytes).
std::unique_ptr<StreamDriveThreads> start_stream_drive(StreamDriveConfig config, std::shared_ptr<StreamStore> store,
    std::shared_ptr<StatusCallback> status_callback, std::shared_ptr<StreamChangeCallback> change_callback,
    bool initially_paused);

}
