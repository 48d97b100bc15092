/*
 * Builds the client's long-lived objects in a fixed order and ties them together. The session
 * store comes first, then the sync service that uses it, then the updater and the relay that use
 * the sync service. Callbacks from the session to the later objects are set once those exist, and
 * syncing or a wipe starts only after that. Folder errors are returned to the caller, whereas a
 * file-manager socket that cannot be opened only gives a warning.
 */
#include "desktop/shell/core_state.h"

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "core/api/desktop_transport.h"
#include "core/api/http.h"
#include "core/util/utf8.h"
#include "desktop/cloudfiles/cloud_files.h"
#include "desktop/platform/data_folder.h"
#include "desktop/platform/overlay_socket.h"
#include "desktop/platform/host/app_host.h"
#include "desktop/session/credential_entry.h"
#include "desktop/session/secret_store.h"
#include "desktop/session/session_commands.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/overlay_server.h"
#include "desktop/shell/preferences.h"
#include "desktop/shell/update_adapters.h"
#include "desktop/sync/device_wipe.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/session_end.h"
#include "desktop/updater/update_commands.h"

namespace drive {

std::string api_base_from_environment()
{
    // A value that is not valid UTF-8 is treated like an unset one, and the built-in address is
    // used.
    char const* value = std::getenv("DRIVE_API_URL");
    if (value && is_valid_utf8(value))
        return trim_trailing_slashes(value);
    return trim_trailing_slashes(built_in_api_base);
}

bool is_plain_http_to_remote(std::string_view base)
{
    constexpr std::string_view scheme = "http://";
    if (base.size() < scheme.size())
        return false;
    // Letter case is ignored, so a scheme in capitals is recognised too.
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(base[i])) != scheme[i])
            return false;
    }
    std::string_view rest = base.substr(scheme.size());
    // The path is cut off first, because an `@` or a colon in it would otherwise be taken for part
    // of the host. With no delimiter, npos keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    std::string host;
    if (rest.starts_with('[')) {
        // An IPv6 host contains colons, so it ends at its bracket and not at the first colon. If
        // the bracket is missing, npos + 1 is 0, the host is empty and the address counts as
        // remote.
        host = std::string(rest.substr(0, rest.find(']') + 1));
    } else {
        host = std::string(rest.substr(0, rest.find(':')));
    }
    for (auto& c : host)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host == "[::1]")
        return false;
    // 127.0.0.0/8 written as four decimal parts.
    if (host.starts_with("127.")) {
        int parts = 2; // "127" and the part after its dot
        bool digits_only = true;
        for (char c : host.substr(4)) {
            if (c == '.')
                ++parts;
            else if (c < '0' || c > '9')
                digits_only = false;
        }
        if (digits_only && parts == 4)
            return false;
    }
    return true;
}

Result<std::filesystem::path> home_folder()
{
    // An empty or relative HOME is passed over, and the user database is asked instead.
    if (char const* value = std::getenv("HOME"); value && value[0] == '/')
        return std::filesystem::path(value);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The call also returns 0 when the user has no entry, so `found` is tested as well. The
    // folder's text lies in `buffer`, and the returned path takes a copy before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return fail(CoreError::invalid_value("no home folder"));
}

CoreState::CoreState() = default;
CoreState::~CoreState() = default;

std::filesystem::path webview_data_dir(std::filesystem::path const& data_dir)
{
    return data_dir / "webview";
}

Result<std::shared_ptr<CoreState>> build_core_state(AppHost& app, CoreStateSettings settings)
{
    auto warn = settings.warn ? settings.warn : [](std::string const& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    auto state = std::make_shared<CoreState>();
    // 1, 2: the only steps that can fail.
    state->data_dir = TRY(application_data_folder());
    TRY(ensure_private_folder(state->data_dir));
    auto home = TRY(home_folder());
    // 3, 4.
    std::string version(program_version);
    std::string api_base = api_base_from_environment();
    if (is_plain_http_to_remote(api_base))
        warn("warning: DRIVE_API_URL sends the session in the clear to a computer that is not this one: " + api_base);
    // 5, 6. The secret storage keeps a reference to its keychain connection: the session
    // store's deleter owns the connection, so it lives exactly as long as the store.
    auto keychain = std::make_shared<KeychainConnection>();
    auto secrets = std::make_unique<SecretStore>(api_base, state->data_dir / "session.json", *keychain);
    auto transport = api_client();
    if (!transport)
        fatal_error("the HTTP client could not be built");
    state->session = std::shared_ptr<SessionStore>(new SessionStore(std::move(secrets), state->data_dir, api_base, version,
                                                       std::make_shared<DesktopTransport>(std::move(*transport))),
        [keychain](SessionStore* store) { delete store; });
    // 7, 8. The application outlives the state (it holds it), so the service may point at it
    // without owning it.
    std::shared_ptr<AppEvents> events(std::shared_ptr<void>(), static_cast<AppEvents*>(&app));
    state->sync = SyncService::create(events, state->data_dir, home, state->session,
        settings.sync_roots ? settings.sync_roots : platform_sync_roots(state->data_dir), settings.timings, settings.hooks);
    // This hook needs the sync service, which itself needs the session, so it can only be set now.
    state->session->set_ended_callback(on_session_ended(state->sync));
    // 9 - 11.
    state->preferences = load_preferences(state->data_dir / "preferences.json");
    state->updater = Updater::create(std::make_shared<HostUpdateHost>(app), api_base, version, state->preferences,
        std::make_shared<ServiceUpdateSync>(state->sync), std::move(settings.updater));
    state->session->set_update_required_hook(update_required_hook(state->updater));
    // 12.
    if (read_wipe_marker(state->data_dir))
        start_device_wipe(state->sync);
    else if (state->session->has())
        state->sync->start();
    // 13.
    std::weak_ptr<SyncService> sync = state->sync;
    // The callback holds the service weakly because the relay's thread shares ownership of this
    // server. A strong pointer would keep the service alive for as long as that thread runs; once
    // the service is gone, a change of the switch gets an error instead.
    state->overlay_server = std::make_shared<OverlayServer>(state->sync->environment().overlay, state->sync->controls().overlays(), [sync](bool enabled) -> Result<void> {
        if (auto alive = sync.lock())
            return alive->controls().set_overlays(enabled);
        return fail(CoreError::invalid_value("the sync service is gone"));
    });
    spawn_overlay_relay(state->overlay_server);
    // File managers only ask; the client runs on without them.
    // Without a runtime folder the socket is where an extension would not look: said once.
    auto place = OverlaySocket::default_place(state->data_dir);
    // The socket is given a reference to the relay, not a share in it. The state keeps both.
    auto socket = OverlaySocket::listen(place.path, *state->overlay_server);
    if (socket) {
        state->overlay_socket = std::move(*socket);
        if (place.in_data_folder)
            warn("file managers ask for sync status at " + place.path.string() + " (XDG_RUNTIME_DIR names no folder)");
    } else {
        warn("warning: file managers cannot ask this instance for sync status: " + socket.error().to_string());
    }
    // 14, 15.
    state->webview_data_dir = webview_data_dir(state->data_dir);
    state->notifications = std::make_shared<NotificationState>();
    return state;
}

// The thread has its own share in the server, so the server stays alive until run_relay returns,
// even if the state is gone by then.
void spawn_overlay_relay(std::shared_ptr<OverlayServer> server)
{
    (void)spawn_detached("overlay-relay", [server = std::move(server)] { server->run_relay(); });
}

}
