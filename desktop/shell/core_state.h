#pragma once

// The application's shared state, built once at start-up in a fixed order and never replaced:
// the data folder, the session, the sync service, the preferences, the updater and the
// file-status relay. The host holds it as a shared state; every command, handler and background
// task reaches it from there.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "desktop/context/app_version.h"
#include "desktop/cloudfiles/sync_roots.h"
#include "desktop/session/session_store.h"
#include "desktop/sync/sync_service.h"
#include "desktop/updater/updater.h"

namespace drive {

class AppHost;
class NotificationState;
class OverlayServer;
class OverlaySocket;
class Preferences;

// The program's version, set by the build (DRIVE_VERSION, by default the project's); "--version"
// prints "Tarvik Drive " and it, and a package of that version must report it.
extern std::string_view const program_version;
// The service's API host when DRIVE_API_URL does not name another.
inline constexpr std::string_view built_in_api_base = "https://api.drive.velmora.com";

// DRIVE_API_URL when it is set and valid UTF-8 (the empty text included), else the built-in
// base; every trailing "/" removed.
std::string api_base_from_environment();

// Whether `base` sends requests in the clear to another computer: "http://" with a host that is
// not loopback ("localhost", 127.0.0.0/8, "[::1]").
bool is_plain_http_to_remote(std::string_view base);

// The user's home folder: $HOME, else the account's home directory. InvalidValue when neither
// names an absolute folder.
Result<std::filesystem::path> home_folder();

// Where the main window's web view keeps its browsing data: <data folder>/webview.
std::filesystem::path webview_data_dir(std::filesystem::path const& data_dir);

// Fixed at construction; every shared member carries its own locks, so the state has none.
struct CoreState {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> webview_data_dir; // none when the home folder is unknown
    std::shared_ptr<NotificationState> notifications;
    std::shared_ptr<SessionStore> session;
    std::shared_ptr<SyncService> sync;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<Updater> updater;
    std::shared_ptr<OverlayServer> overlay_server;
    // Where file managers reach `overlay_server`; none when it cannot listen (another instance
    // of this user listens already, or the path cannot be used). Declared after the server, so
    // that it is gone before the server it serves.
    std::unique_ptr<OverlaySocket> overlay_socket;

    CoreState();
    ~CoreState();
};

// What tests change about the state's parts; the program leaves every field as it is.
struct CoreStateSettings {
    ServiceTimings timings;
    ServiceHooks hooks;
    // none: the platform's (on-demand drives on the FUSE file system).
    std::shared_ptr<SyncRoots> sync_roots;
    UpdaterSettings updater;
    // Warnings of start-up (one line each, without its line feed); standard error by default.
    std::function<void(std::string const& line)> warn;
};

// Builds the state in start-up order: the data folder (created, 0700), the home folder, the
// version, the API base, the secret storage, the session store, the sync service with the
// session's end callback, the preferences, the updater with the session's update hook, then a
// pending remote wipe resumed or sync started (when a session is stored), the file-status
// relay and its socket ($XDG_RUNTIME_DIR/com.velmora.drive/overlay.sock, or without a runtime
// folder the data folder's private run/overlay.sock, said in one line; a warning when it cannot
// listen), the web view's folder and the notification state. Only the first two steps
// can fail.
// `app` is the application the sync service and the updater talk to; it must outlive the state.
Result<std::shared_ptr<CoreState>> build_core_state(AppHost& app, CoreStateSettings settings = {});

// Starts "overlay-relay", which publishes the file-status model until the server is stopped.
// Without a thread there is no relay; start-up goes on.
void spawn_overlay_relay(std::shared_ptr<OverlayServer> server);

}
