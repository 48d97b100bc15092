#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/runner/control_channel.h"
#include "core/stream/stream_store.h"

// The long-poll thread of an on-demand drive: it waits on the service for changes after the
// worker's cursor and wakes the worker when something changed, or when a failure the worker
// should see and report happened. It never reports anything itself.
namespace drive {

// Waits `duration` unless the stop fires first; false once it has fired.
using PollerSleep = std::function<bool(std::chrono::milliseconds)>;

struct StreamPollerStart {
    CommandSender sender;
    // The drive's stop: it ends the thread's waits and cancels its request in flight.
    std::stop_token stop;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::shared_ptr<StreamStore> store; // for its service client
    Uuid namespace_id;
    uint32_t wait_seconds = 60; // how long the service holds one request
    // Empty: stoppable_sleep on `stop`.
    PollerSleep sleep;
};

// The thread body. While the cursor is negative (the worker has not pulled yet) it looks again
// every 500 ms. A changed answer sends 0 and pauses 200 ms, an unchanged one 50 ms. Offline,
// 408, 429 and 5xx other than 507 are retried quietly after a back-off of 1, 2, 4 ... 32, 60, 60
// s; any other failure sends 0 and waits 30 s. Returns as soon as the stop fires (its request in
// flight cancelled) or once the worker is gone.
void run_stream_poller(StreamPollerStart start);

// Sleeps `duration`, ending at once when `stop` fires; false when it fired.
bool stoppable_sleep(std::stop_token const& stop, std::chrono::milliseconds duration);

}
