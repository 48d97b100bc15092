#pragma once

// A full-sync drive's remote watcher: long-polls the change feed after the runner's published
// cursor and wakes the runner when something changed.

#include <atomic>
#include <memory>

#include "core/api/api_client.h"
#include "core/runner/control_channel.h"

namespace drive {

struct WatcherInputs {
    CommandSender sender;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::shared_ptr<ApiClient> api;
    Uuid namespace_id;
    bool enabled = true;
    uint32_t long_poll_seconds = 60;
};

// The thread body; ends when stop_requested is set or the runner is gone.
void watch_remote_changes(WatcherInputs inputs);

}
