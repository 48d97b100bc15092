#pragma once

// The sync service, updater and relay as the shell sees them, for tests: a status the test sets,
// listeners called the way the real publishers call them (on the publishing thread, in
// registration order, under one listener-list lock), and a record of every action.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/shell_services.h"

namespace drive::test {

class FakeShellServices final : public ShellServices {
public:
    void set_status(SyncStatusView status)
    {
        std::lock_guard lock(m_lock);
        m_status = std::move(status);
    }
    void set_ready_version(std::optional<std::string> version)
    {
        std::lock_guard lock(m_lock);
        m_ready = std::move(version);
    }
    void set_switches(NotificationSwitches switches)
    {
        std::lock_guard lock(m_lock);
        m_switches = switches;
    }
    void set_drive_folder(std::string namespace_id, std::string folder)
    {
        std::lock_guard lock(m_lock);
        m_folders.emplace_back(std::move(namespace_id), std::move(folder));
    }

    // Publishes the current sync status: every sync listener, in order, under the listener lock.
    void publish_sync()
    {
        std::lock_guard listeners(m_listener_lock);
        SyncStatusView status = sync_status();
        for (auto const& listener : m_sync_listeners)
            listener(status);
    }
    void publish_update()
    {
        std::lock_guard listeners(m_listener_lock);
        auto ready = ready_update_version();
        for (auto const& listener : m_update_listeners)
            listener(ready);
    }

    std::vector<std::string> actions() const
    {
        std::lock_guard lock(m_lock);
        return m_actions;
    }
    std::map<std::string, std::string> overlay_labels() const
    {
        std::lock_guard lock(m_lock);
        return m_overlay;
    }
    size_t sync_listener_count() const { return m_sync_listeners.size(); }
    size_t update_listener_count() const { return m_update_listeners.size(); }

    SyncStatusView sync_status() override
    {
        std::lock_guard lock(m_lock);
        return m_status;
    }
    std::optional<std::string> ready_update_version() override
    {
        std::lock_guard lock(m_lock);
        return m_ready;
    }
    NotificationSwitches notification_switches() override
    {
        std::lock_guard lock(m_lock);
        return m_switches;
    }
    void on_sync_status(SyncListener listener) override
    {
        std::lock_guard listeners(m_listener_lock);
        m_sync_listeners.push_back(std::move(listener));
    }
    void on_update_status(UpdateListener listener) override
    {
        std::lock_guard listeners(m_listener_lock);
        m_update_listeners.push_back(std::move(listener));
    }
    // Like the sync service: the pause is stored, then published to the listeners.
    void set_paused(bool paused) override
    {
        {
            std::lock_guard lock(m_lock);
            m_status.paused = paused;
            m_actions.push_back(paused ? "pause" : "resume");
        }
        publish_sync();
    }
    std::optional<std::string> drive_folder(std::string const& namespace_id) override
    {
        std::lock_guard lock(m_lock);
        for (auto const& [id, folder] : m_folders)
            if (id == namespace_id)
                return folder;
        return std::nullopt;
    }
    std::string sync_folder() override { return "/home/u/Tarvik Drive"; }
    void check_updates() override { record("check-updates"); }
    void install_update() override { record("install-update"); }
    void request_quit() override { record("quit"); }
    void set_overlay_labels(std::map<std::string, std::string> labels) override
    {
        std::lock_guard lock(m_lock);
        m_overlay = std::move(labels);
        m_actions.push_back("overlay labels");
    }

private:
    void record(std::string action)
    {
        std::lock_guard lock(m_lock);
        m_actions.push_back(std::move(action));
    }

    mutable std::mutex m_lock;
    SyncStatusView m_status;                            // guarded by m_lock
    std::optional<std::string> m_ready;                 // guarded by m_lock
    NotificationSwitches m_switches;                    // guarded by m_lock
    std::vector<std::pair<std::string, std::string>> m_folders; // guarded by m_lock
    std::vector<std::string> m_actions;                 // guarded by m_lock
    std::map<std::string, std::string> m_overlay;       // guarded by m_lock
    std::mutex m_listener_lock; // held while listeners run, as the publishers hold theirs
    std::vector<SyncListener> m_sync_listeners;     // guarded by m_listener_lock
    std::vector<UpdateListener> m_update_listeners; // guarded by m_listener_lock
};

}
