#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/runner/control_channel.h"
#include "core/stream/stream_store.h"

// The long-poll thread of an on-demand drive: it waits on the service for changes after the
// worker's cursor and wakes the worker when something changed, or when a failure the worker
// should see and report happened. It never reports anything itself.
namespace drive {

// Waits `duration` unless the stop flag is set first; false once it is set.
using PollerSleep = std::function<bool(std::chrono::milliseconds)>;

struct StreamPollerStart {
    CommandSender sender;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::shared_ptr<StreamStore> store; // for its service client
    Uuid namespace_id;
    uint32_t wait_seconds = 60; // how long the service holds one request
    // Empty: sleeps in steps of 250 ms, looking at the stop flag after each.
    PollerSleep sleep;
};

// The thread body. While the cursor is negative (the worker has not pulled yet) it looks again
// every 500 ms. A changed answer sends 0 and pauses 200 ms, an unchanged one 50 ms. Offline,
// 408, 429 and 5xx other than 507 are retried quietly after a back-off of 1, 2, 4 ... 32, 60, 60
// s; any other failure sends 0 and waits 30 s. Returns when the stop flag is set or the worker is
// gone.
void run_stream_poller(StreamPollerStart start);

// The sleep of a poller without one of its own.
bool sliced_sleep(std::atomic<bool> const& stop_requested, std::chrono::milliseconds duration);

}
