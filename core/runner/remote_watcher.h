#pragma once

// A full-sync drive's remote watcher: long-polls the change feed after the runner's published
// cursor and wakes the runner when something changed.

#include <atomic>
#include <memory>
#include <stop_token>

#include "core/api/api_client.h"
#include "core/runner/control_channel.h"

namespace drive {

struct WatcherInputs {
    CommandSender sender;
    // The drive's stop: ends every wait of the watcher at once. `api` should carry it too, so
    // that a long-poll in progress ends with it.
    std::stop_token stop;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::shared_ptr<ApiClient> api;
    Uuid namespace_id;
    bool enabled = true;
    uint32_t long_poll_seconds = 60;
};

// The thread body; ends when the stop fires or the runner is gone.
void watch_remote_changes(WatcherInputs inputs);

}
