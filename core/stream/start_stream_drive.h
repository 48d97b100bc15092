#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/runner/drive_threads.h"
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

// Opens a fresh channel and stop source (both handed to the store: local changes wake the worker,
// and the stop cancels the store's reads), a cursor of -1, and spawns "stream-poll-<ns>" and then
// "stream-<ns>" (names cut to 15 bytes, set before this returns). The drive's stop also cancels the
// file manager's reads; for this worker Retry (2) only makes every queued write due.
std::unique_ptr<DriveThreads> start_stream_drive(StreamDriveConfig config, std::shared_ptr<StreamStore> store,
    std::shared_ptr<StatusCallback> status_callback, std::shared_ptr<StreamChangeCallback> change_callback,
    bool initially_paused);

}
