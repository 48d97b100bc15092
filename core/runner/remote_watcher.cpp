#include "core/runner/remote_watcher.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/runner/error_class.h"

namespace drive {

namespace {

// Sleeps in 250 ms slices; false when stop_requested was set meanwhile.
bool sliced_wait(std::atomic<bool> const& stop_requested, std::chrono::milliseconds total)
{
    auto deadline = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop_requested.load())
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(250)));
    }
    return !stop_requested.load();
}

}

void watch_remote_changes(WatcherInputs inputs)
{
    if (!inputs.enabled)
        return;
    int64_t backoff = 1;
    for (;;) {
        if (inputs.stop_requested->load())
            return;
        int64_t cursor = inputs.shared_cursor->load();
        if (cursor < 0) {
            if (!sliced_wait(*inputs.stop_requested, std::chrono::milliseconds(500)))
                return;
            continue;
        }
        auto waited = inputs.api->wait_changes(inputs.namespace_id, cursor, inputs.long_poll_seconds);
        if (waited) {
            if (waited->changed) {
                if (!inputs.sender.send(ControlCommand::Wake))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            backoff = 1;
            continue;
        }
        if (is_transient_error(waited.error())) {
            if (!sliced_wait(*inputs.stop_requested, std::chrono::seconds(backoff)))
                return;
        } else {
            if (!inputs.sender.send(ControlCommand::Wake))
                return;
            if (!sliced_wait(*inputs.stop_requested, std::chrono::seconds(30)))
                return;
        }
        backoff = std::min<int64_t>(backoff, 30) * 2;
    }
}

}
