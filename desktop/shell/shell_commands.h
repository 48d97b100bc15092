#pragma once

// The bodies of the shell's seven commands of the web client, as the command dispatcher calls
// them on the main thread: the call's JSON argument object in, the reply's JSON text out, or the
// text of the rejection. Argument errors name the argument and the command.

#include <expected>
#include <filesystem>
#include <string>

#include "core/util/json.h"
#include "desktop/platform/host/app_host.h"
#include "desktop/platform/host/command_reply.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/preferences.h"
#include "desktop/shell/shell_services.h"

namespace drive {

// tray_set_labels {labels: TrayLabels} -> null.
CommandReply tray_set_labels_command(AppHost& host, ShellServices& services, NotificationState& notifications, Json const& arguments);

// notification_show {id, title, body: text} -> boolean.
CommandReply notification_show_command(AppHost& host, ShellServices& services, NotificationState& notifications, Json const& arguments);

// launch_at_login_set {enabled: boolean} -> boolean; the facility's text on failure.
CommandReply launch_at_login_set_command(LaunchControl& control, Preferences& preferences, Json const& arguments);

// deep_link_take -> the list of waiting links.
CommandReply deep_link_take_command(AppHost& host);

// What app_info and app_about report.
struct AppFacts {
    std::filesystem::path data_dir;
    std::filesystem::path sync_folder;
    std::string version;         // the application's version
    std::string session_storage; // "keychain", "file" or "locked"
    bool updates_enabled = false; // the updater's phase is not "disabled"
};

// app_info -> {"coreVersion":"0.1.0","dataDir":…,"syncFolder":…}.
CommandReply app_info_command(AppFacts const& facts);

// app_about -> {"version","channel","sessionStorage","launchAtLogin" (null when it cannot be
// read),"updatesEnabled","selfUpdating":true}.
CommandReply app_about_command(AppFacts const& facts, Preferences const& preferences, LaunchControl& control);

// update_set_channel is the updater's own (update_set_channel_command): the preferences given to
// the updater are the shell's Preferences.

}
