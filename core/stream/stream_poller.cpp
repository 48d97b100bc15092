/*
 * Long-polls for changes after a cursor shared with the worker, and turns answers into Wake
 * commands. Each turn reads the cursor afresh, asks at most once, then sleeps for a time chosen by
 * the outcome. A stop, a failed send or a sleep returning false ends the loop.
 */
#include "core/stream/stream_poller.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/api/api_client.h"
#include "core/runner/error_class.h"

namespace drive {

using std::chrono::milliseconds;

bool stoppable_sleep(std::stop_token const& stop, milliseconds duration)
{
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    // Nothing notifies this local condition variable: only the stop or the deadline ends the wait,
    // as the false predicate sends spurious wakeups back to waiting.
    never.wait_for(guard, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void run_stream_poller(StreamPollerStart start)
{
    auto const& stop = start.stop;
    auto sleep = [&](milliseconds duration) {
        return start.sleep ? start.sleep(duration) && !stop.stop_requested() : stoppable_sleep(stop, duration);
    };
    if (!start.store || !start.store->api())
        return;
    auto client = start.store->api()->with_cancel(stop);
    auto const& api = *client;
    int64_t backoff_seconds = 1;
    while (!stop.stop_requested()) {
        int64_t cursor = start.shared_cursor->load();
        if (cursor < 0) {
            if (!sleep(milliseconds(500)))
                return;
            continue;
        }
        auto waited = api.wait_changes(start.namespace_id, cursor, start.wait_seconds);
        if (waited) {
            backoff_seconds = 1;
            if (waited->changed) {
                if (!start.sender.send(ControlCommand::Wake))
                    return;
                if (!sleep(milliseconds(200)))
                    return;
            } else if (!sleep(milliseconds(50))) {
                return;
            }
            continue;
        }
        // A request cut short by the stop lands here too and must not wake the worker.
        if (stop.stop_requested())
            return;
        bool quiet = is_transient_error(waited.error());
        if (!quiet && !start.sender.send(ControlCommand::Wake))
            return;
        if (!sleep(quiet ? milliseconds(backoff_seconds * 1000) : milliseconds(30'000)))
            return;
        // Capping before doubling turns 32 into 60, and 60 stays 60.
        backoff_seconds = std::min<int64_t>(backoff_seconds, 30) * 2;
    }
}

}
