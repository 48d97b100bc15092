#include "desktop/shell/core_state.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "core/api/desktop_transport.h"
#include "core/api/http.h"
#include "core/util/utf8.h"
#include "desktop/cloudfiles/sync_roots.h"
#include "desktop/session/remote_wipe.h"
#include "desktop/session/session_commands.h"
#include "desktop/sync/service_threads.h"

namespace drive {

std::string api_base_from_environment()
{
    char const* value = std::getenv("DRIVE_API_URL");
    if (value && is_valid_utf8(value))
        return trim_trailing_slashes(value);
    return trim_trailing_slashes(built_in_api_base);
}

Result<std::filesystem::path> home_folder()
{
    if (char const* value = std::getenv("HOME"); value && value[0] == '/')
        return std::filesystem::path(value);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return fail(CoreError::invalid_value("no home folder"));
}

CoreState build_core_state(std::filesystem::path data_dir, std::filesystem::path const& home, std::shared_ptr<AppEvents> app)
{
    CoreState state;
    state.data_dir = std::move(data_dir);
    state.api_base = api_base_from_environment();
    state.keychain = std::make_unique<KeychainConnection>();
    auto secrets = std::make_unique<SecretStore>(state.api_base, state.data_dir / "session.json", *state.keychain);
    auto transport = api_client();
    if (!transport)
        fatal_error("the HTTP client could not be built");
    state.session = std::make_shared<SessionStore>(std::move(secrets), state.data_dir, state.api_base, std::string(program_version),
        std::make_shared<DesktopTransport>(std::move(*transport)));
    state.service = SyncService::create(std::move(app), state.data_dir, home, state.session, unavailable_sync_roots());
    state.session->set_ended_callback(on_session_ended(state.service));
    // No updater runs without a window: the hook has nothing to ask.
    state.session->set_update_required_hook(on_update_required({}));
    return state;
}

void start_core(CoreState const& state)
{
    if (read_wipe_marker(state.data_dir))
        start_device_wipe(state.service);
    else if (state.session->has())
        state.service->start();
}

}
