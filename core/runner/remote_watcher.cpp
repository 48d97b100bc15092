/*
 * Loops over long-polls for changes after the shared cursor and sends Wake when one reports some.
 * The cursor is only read here, afresh on each turn; the runner's side moves it on. Errors that
 * may pass are retried after growing waits, others also wake the runner, and a failed send or a
 * fired stop ends the loop.
 */
#include "core/runner/remote_watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/runner/error_class.h"

namespace drive {

namespace {

// Waits `total` or until `stop` fires; false when it fired.
bool wait_unless_stopped(std::stop_token const& stop, std::chrono::milliseconds total)
{
    // The mutex guards nothing and the predicate is never true, so only the timeout or the stop
    // ends the wait.
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock guard(lock);
    woken.wait_for(guard, stop, total, [] { return false; });
    return !stop.stop_requested();
}

}

void watch_remote_changes(WatcherInputs inputs)
{
    if (!inputs.enabled)
        return;
    using std::chrono::milliseconds;
    int64_t backoff = 1;
    for (;;) {
        if (inputs.stop.stop_requested())
            return;
        int64_t cursor = inputs.shared_cursor->load();
        // Below zero no cursor has been published yet, so there is nothing to poll after.
        if (cursor < 0) {
            if (!wait_unless_stopped(inputs.stop, milliseconds(500)))
                return;
            continue;
        }
        auto waited = inputs.api->wait_changes(inputs.namespace_id, cursor, inputs.long_poll_seconds);
        if (waited) {
            if (waited->changed && !inputs.sender.send(ControlCommand::Wake))
                return;
            // A service that answers at once must not make the watcher spin.
            if (!wait_unless_stopped(inputs.stop, milliseconds(waited->changed ? 200 : 50)))
                return;
            backoff = 1;
            continue;
        }
        if (waited.error().is(CoreError::Kind::Cancelled))
            return;
        if (is_transient_error(waited.error())) {
            if (!wait_unless_stopped(inputs.stop, std::chrono::seconds(backoff)))
                return;
        } else {
            if (!inputs.sender.send(ControlCommand::Wake))
                return;
            if (!wait_unless_stopped(inputs.stop, std::chrono::seconds(30)))
                return;
        }
        // The cap comes before the doubling: failures in a row wait 1, 2, 4, 8, 16, 32 and then 60
        // seconds.
        backoff = std::min<int64_t>(backoff, 30) * 2;
    }
}

}
