#pragma once

// What the tray, the notifications and their commands use of the rest of the application: the
// sync service, the updater, the file-status relay and the quit. The command layer implements it
// over the application's shared state; tests give their own.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "desktop/shell/status_view.h"

namespace drive {

class ShellServices {
public:
    using SyncListener = std::function<void(SyncStatusView const& status)>;
    // Gets the ready version of each update status (none unless an update waits to be installed).
    using UpdateListener = std::function<void(std::optional<std::string> const& ready_version)>;

    virtual ~ShellServices() = default;

    // The sync service's current status.
    virtual SyncStatusView sync_status() = 0;
    // The version of the downloaded update that waits to be installed.
    virtual std::optional<std::string> ready_update_version() = 0;
    virtual NotificationSwitches notification_switches() = 0;

    // Adds a listener of every published status. Publishers call listeners on their own thread,
    // in registration order, while holding their listener-list lock: a listener must never wait
    // for the main thread.
    virtual void on_sync_status(SyncListener listener) = 0;
    virtual void on_update_status(UpdateListener listener) = 0;

    // The menu's actions; their failures are dropped.
    virtual void set_paused(bool paused) = 0;
    // The folder of a drive, when the service knows one.
    virtual std::optional<std::string> drive_folder(std::string const& namespace_id) = 0;
    // The folder to open for "open the sync folder": one of the running drives', else the base.
    virtual std::string sync_folder() = 0;
    virtual void check_updates() = 0;
    virtual void install_update() = 0;
    virtual void request_quit() = 0;

    // Hands the labels of the file-status relay on.
    virtual void set_overlay_labels(std::map<std::string, std::string> labels) = 0;
};

}
