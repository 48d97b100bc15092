#pragma once

// What the tray and the notifications use of the application (ShellServices), over the shared
// state: the sync service, the updater, the file-status relay and the quit.

#include <memory>

#include "desktop/shell/shell_services.h"

namespace drive {

class AppHost;
struct CoreState;

class CoreShellServices final : public ShellServices {
public:
    // The host outlives the services (it holds them).
    CoreShellServices(AppHost& host, std::shared_ptr<CoreState> state);

    SyncStatusView sync_status() override;
    std::optional<std::string> ready_update_version() override;
    NotificationSwitches notification_switches() override;
    void on_sync_status(SyncListener listener) override;
    void on_update_status(UpdateListener listener) override;
    void set_paused(bool paused) override;
    std::optional<std::string> drive_folder(std::string const& namespace_id) override;
    std::string sync_folder() override;
    void check_updates() override;
    void install_update() override;
    void request_quit() override;
    void set_overlay_labels(std::map<std::string, std::string> labels) override;

private:
    AppHost& m_host;
    std::shared_ptr<CoreState> const m_state;
};

// Registers the state and its ShellServices with the host: what setup does once the state is
// built. False when a state was registered before.
bool register_core_state(AppHost& host, std::shared_ptr<CoreState> state);

}
