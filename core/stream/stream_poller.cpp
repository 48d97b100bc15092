#include "core/stream/stream_poller.h"

#include <algorithm>
#include <thread>

#include "core/api/api_client.h"
#include "core/runner/error_class.h"

namespace drive {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds stop_check { 250 };

}

bool sliced_sleep(std::atomic<bool> const& stop_requested, milliseconds duration)
{
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (stop_requested.load())
            return false;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds(0))
            return true;
        std::this_thread::sleep_for(std::min(left, stop_check));
    }
}

void run_stream_poller(StreamPollerStart start)
{
    auto const& stop = *start.stop_requested;
    auto sleep = [&](milliseconds duration) {
        return start.sleep ? start.sleep(duration) && !stop.load() : sliced_sleep(stop, duration);
    };
    if (!start.store || !start.store->api())
        return;
    auto const& api = *start.store->api();
    int64_t backoff_seconds = 1;
    while (!stop.load()) {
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
        bool quiet = is_transient_error(waited.error());
        if (!quiet && !start.sender.send(ControlCommand::Wake))
            return;
        if (!sleep(quiet ? milliseconds(backoff_seconds * 1000) : milliseconds(30'000)))
            return;
        backoff_seconds = std::min<int64_t>(backoff_seconds, 30) * 2;
    }
}

}
