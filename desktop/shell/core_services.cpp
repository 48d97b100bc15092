/*
 * Passes the requests of the tray and the notifications on to the sync service, the updater and
 * the relay, and turns their types into the simpler ones of the interface. Listeners are wrapped,
 * so the same conversion is made for each later event. The members of the state are used without
 * checks, so the state must be fully built before these calls are made.
 */
#include "desktop/shell/core_services.h"

#include "desktop/platform/host/app_host.h"
#include "desktop/shell/core_state.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/overlay_server.h"
#include "desktop/shell/sync_status_view.h"

namespace drive {

CoreShellServices::CoreShellServices(AppHost& host, std::shared_ptr<CoreState> state)
    : m_host(host)
    , m_state(std::move(state))
{
}

SyncStatusView CoreShellServices::sync_status() { return sync_status_view(m_state->sync->status()); }

std::optional<std::string> CoreShellServices::ready_update_version() { return updater_ready_version(*m_state->updater); }

NotificationSwitches CoreShellServices::notification_switches() { return notification_switches_of(m_state->sync->controls().notifications()); }

void CoreShellServices::on_sync_status(SyncListener listener)
{
    m_state->sync->add_listener([listener = std::move(listener)](SyncStatus const& status) { listener(sync_status_view(status)); });
}

void CoreShellServices::on_update_status(UpdateListener listener)
{
    m_state->updater->on_status([listener = std::move(listener)](UpdateStatus const& status) {
        std::optional<std::string> ready;
        // Only the ready phase has a version to report. In the other phases the listener is called
        // with nothing, so it also learns when an update is no longer ready.
        if (auto const* phase = std::get_if<phase::Ready>(&status.phase))
            ready = phase->version;
        listener(ready);
    });
}

void CoreShellServices::set_paused(bool paused) { m_state->sync->controls().set_paused(paused); }

std::optional<std::string> CoreShellServices::drive_folder(std::string const& namespace_id)
{
    return m_state->sync->controls().drive_folder(namespace_id);
}

std::string CoreShellServices::sync_folder() { return m_state->sync->choices().folder_path(std::nullopt).string(); }

void CoreShellServices::check_updates() { m_state->updater->check_in_background(); }

void CoreShellServices::install_update() { m_state->updater->install_in_background(); }

// The qualified name is needed: inside the class, plain `request_quit` finds this method, which
// takes no argument.
void CoreShellServices::request_quit() { drive::request_quit(m_host); }

void CoreShellServices::set_overlay_labels(std::map<std::string, std::string> labels)
{
    m_state->overlay_server->set_labels(std::move(labels));
}

bool register_core_state(AppHost& host, std::shared_ptr<CoreState> state)
{
    // Made before the state is moved away below. If the state is refused, the services are dropped
    // unregistered.
    auto services = std::make_shared<CoreShellServices>(host, state);
    if (!host.states().manage(std::move(state)))
        return false;
    // Registered under the interface's type, which is the type to look them up by.
    host.states().manage<ShellServices>(std::move(services));
    return true;
}

}
