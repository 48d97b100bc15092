/*
 * Keeps emitted events in one log behind a mutex, which the queries and the wait all read. Code
 * under test can emit from its own threads while the test thread blocks in wait_for, which emit
 * wakes. Events are never removed, so a count only grows.
 */
#pragma once

// Application events for tests: every event is kept in order, and a test can wait for one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/host/app_events.h"

namespace drive::testing {

class RecordingAppEvents final : public AppEvents {
public:
    bool emit(std::string const& event, std::string const& payload_json) override
    {
        {
            std::lock_guard guard(m_lock);
            m_events.emplace_back(event, payload_json);
        }
        // Notified after the lock is released, so a woken waiter need not block on this thread for
        // m_lock.
        m_changed.notify_all();
        return true;
    }
    bool has_main_window() override { return false; }
    // Replies on the caller's thread, before returning.
    void clear_web_view_cache(std::function<void(std::optional<std::string>)> reply) override { reply("no window"); }

    std::vector<std::pair<std::string, std::string>> events() const
    {
        std::lock_guard guard(m_lock);
        return m_events;
    }
    size_t count(std::string const& event) const
    {
        std::lock_guard guard(m_lock);
        size_t count = 0;
        for (auto const& [name, payload] : m_events)
            count += name == event;
        return count;
    }
    // The payload of the last event of that name, or "".
    std::string last(std::string const& event) const
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
            if (it->first == event)
                return it->second;
        }
        return {};
    }
    // Waits until `count(event)` reaches `at_least`.
    bool wait_for(std::string const& event, size_t at_least, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock guard(m_lock);
        // Counts here because count() would lock m_lock again, which std::mutex does not allow.
        // Earlier events count too: with two logged, at_least 2 returns true at once and 3 waits
        // for one more. On timeout the result is false.
        return m_changed.wait_for(guard, limit, [&] {
            size_t count = 0;
            for (auto const& [name, payload] : m_events)
                count += name == event;
            return count >= at_least;
        });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::string>> m_events; // guarded by m_lock
};

}
