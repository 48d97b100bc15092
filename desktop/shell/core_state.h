#pragma once

// The long-lived parts of the running program, built in start-up order: the data folder, the
// API base, the session's secret storage and store, and the sync service with the session's
// callbacks in place.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "desktop/session/credential_entry.h"
#include "desktop/session/session_store.h"
#include "desktop/sync/sync_service.h"

namespace drive {

// The program's version; "--version" prints "Tarvik Drive " and it.
inline constexpr std::string_view program_version = "0.1.0";
// The service's API host when DRIVE_API_URL does not name another.
inline constexpr std::string_view built_in_api_base = "https://api.drive.velmora.com";

// DRIVE_API_URL when it is set and valid UTF-8 (the empty text included), else the built-in
// base; every trailing "/" removed.
std::string api_base_from_environment();

struct CoreState {
    std::filesystem::path data_dir;
    std::string api_base;
    std::unique_ptr<KeychainConnection> keychain; // outlives the secret storage it serves
    std::shared_ptr<SessionStore> session;
    std::shared_ptr<SyncService> service;
};

// The user's home folder: $HOME, else the account's home directory. InvalidValue when neither
// names an absolute folder.
Result<std::filesystem::path> home_folder();

// Builds the state over an existing data folder, with `app` as the application the sync
// service talks to. Starts nothing.
CoreState build_core_state(std::filesystem::path data_dir, std::filesystem::path const& home, std::shared_ptr<AppEvents> app);

// Resumes a pending remote wipe, or starts sync when a session is stored, or does nothing.
void start_core(CoreState const& state);

}
