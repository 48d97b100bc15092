#pragma once

// Recording stand-ins for the updater's neighbours: the application host, the sync service and
// the preferences.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/json.h"
#include "desktop/updater/updater_neighbours.h"

namespace drive::test {

// Records every event; `on_restart` runs when the updater asks for the restart.
class FakeHost final : public UpdateHost {
public:
    void emit(std::string_view event, std::string const& payload) override
    {
        std::lock_guard lock(m_lock);
        m_events.emplace_back(std::string(event), payload);
        m_changed.notify_all();
    }
    void restart() override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_lock);
            ++m_restarts;
            hook = on_restart;
            m_changed.notify_all();
        }
        if (hook)
            hook();
    }

    // The status payloads sent so far.
    std::vector<std::string> payloads() const
    {
        std::lock_guard lock(m_lock);
        std::vector<std::string> result;
        for (auto const& [event, payload] : m_events)
            result.push_back(payload);
        return result;
    }
    std::vector<Json> statuses() const
    {
        std::vector<Json> result;
        for (auto const& payload : payloads())
            result.push_back(*parse_json(payload));
        return result;
    }
    // The "phase" of each status sent so far.
    std::vector<std::string> phases() const
    {
        std::vector<std::string> result;
        for (auto const& status : statuses())
            result.push_back(status["phase"].get<std::string>());
        return result;
    }
    std::vector<std::string> event_names() const
    {
        std::lock_guard lock(m_lock);
        std::vector<std::string> result;
        for (auto const& [event, payload] : m_events)
            result.push_back(event);
        return result;
    }
    int restarts() const
    {
        std::lock_guard lock(m_lock);
        return m_restarts;
    }
    // Waits until a status with this phase was sent; false after `limit`.
    bool wait_for_phase(std::string const& phase, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] {
            for (auto const& [event, payload] : m_events) {
                if (payload.find("\"phase\":\"" + phase + "\"") != std::string::npos)
                    return true;
            }
            return false;
        });
    }

    std::function<void()> on_restart; // set before use

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::string>> m_events; // guarded by m_lock
    int m_restarts = 0;                                        // guarded by m_lock
};

// Records "pause" (wait_for_workers sends it first), "stop" and "start" in order. With
// hold_pause set, wait_for_workers waits until release() is called.
class FakeSync final : public UpdateSync {
public:
    void wait_for_workers(std::chrono::milliseconds) override
    {
        std::unique_lock lock(m_lock);
        m_calls.push_back("pause");
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
    }
    void stop_sync_and_wait(std::chrono::milliseconds) override { record("stop"); }
    void start() override { record("start"); }

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    void hold_pause()
    {
        std::lock_guard lock(m_lock);
        m_hold = true;
    }
    void release()
    {
        std::lock_guard lock(m_lock);
        m_hold = false;
        m_changed.notify_all();
    }
    bool wait_for_pause(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [this] {
            return std::find(m_calls.begin(), m_calls.end(), "pause") != m_calls.end();
        });
    }

private:
    void record(std::string call)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls; // guarded by m_lock
    bool m_hold = false;              // guarded by m_lock
};

// Preferences in memory; saves can be made to fail.
class FakePreferences final : public UpdatePreferences {
public:
    explicit FakePreferences(std::string install_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d000007d0", Channel channel = Channel::Stable)
    {
        m_snapshot.install_id = std::move(install_id);
        m_snapshot.channel = channel;
    }
    PreferencesSnapshot snapshot() override
    {
        std::lock_guard lock(m_lock);
        return m_snapshot;
    }
    Result<void> set_channel(Channel channel) override
    {
        std::lock_guard lock(m_lock);
        m_snapshot.channel = channel;
        if (m_fail_saves)
            return fail(CoreError::io(std::make_error_code(std::errc::no_space_on_device), "cannot write preferences.tmp: No space left on device"));
        ++m_saves;
        return {};
    }
    int saves() const
    {
        std::lock_guard lock(m_lock);
        return m_saves;
    }
    void fail_saves()
    {
        std::lock_guard lock(m_lock);
        m_fail_saves = true;
    }

private:
    mutable std::mutex m_lock;
    PreferencesSnapshot m_snapshot; // guarded by m_lock
    int m_saves = 0;                // guarded by m_lock
    bool m_fail_saves = false;      // guarded by m_lock
};

}
