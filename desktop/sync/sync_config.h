#pragma once

// The sync settings: everything the desktop sync service remembers between runs, kept in
// "sync.json" in the application data folder. Plain values; the service owns the one live copy
// under its settings lock and saves it after every change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// The format this build writes. Older files are migrated on load; newer ones are kept as read.
inline constexpr uint32_t current_sync_config_version = 3;

// Transfer limits in bytes per second, 0 = unlimited. The range is checked where limits are
// set, not here: a file may hold anything that parses.
struct Limits {
    int64_t upload = 0;
    int64_t download = 0;

    friend bool operator==(Limits const&, Limits const&) = default;
};

// Which families of native notifications are shown; `server` covers the messages the web
// client asks the shell to show.
struct Switches {
    bool conflicts = true;
    bool errors = true;
    bool quota = true;
    bool updates = true;
    bool server = true;

    friend bool operator==(Switches const&, Switches const&) = default;
};

// A requested switch between full sync and on-demand mode not yet carried out.
struct Migration {
    bool streaming = false; // the target: true is on-demand mode
    bool keep_copy = false; // going on-demand keeps the old folders as copies

    friend bool operator==(Migration const&, Migration const&) = default;
};

// An account whose first-run choice of drives is finished. Compared as two exact texts.
struct Account {
    std::string server;
    std::string account;

    friend bool operator==(Account const&, Account const&) = default;
};

// One drive known on this computer, identified by server, account and namespace compared as
// exact texts.
struct Binding {
    std::string server;        // the API base of the owning account
    std::string account;       // the user id
    std::string namespace_id;  // key "namespace"
    std::string organization_id;
    std::string kind = "personal";
    std::optional<std::string> drive_name;
    std::filesystem::path folder;
    bool enabled = true;
    bool kept = false;     // off, and its folder left in place
    bool removing = false; // off, and its local data is being removed
    bool notice = false;   // to be shown as new until the user has seen it
    bool copy = false;     // its folder was preserved as a copy when going on-demand
    std::optional<std::filesystem::path> copy_folder;

    friend bool operator==(Binding const&, Binding const&) = default;
};

// The whole file. Default-constructed it is the default settings.
struct SyncConfig {
    uint32_t version = current_sync_config_version;
    bool paused = false;
    Limits bandwidth;
    std::vector<Binding> bindings;
    bool sync_new_team_drives = true;
    std::vector<Account> set_up;
    bool overlays = true;
    Switches notifications;
    bool streaming = false;
    std::optional<int64_t> stream_cache_bytes; // none: no cache limit
    std::optional<Migration> migration;

    // Appends the account to `set_up` unless the same pair is already there.
    void mark_set_up(std::string const& server, std::string const& account);
    // Clears `notice` of this account's bindings: all of them with no list, else those whose
    // namespace is listed (an empty list clears none). True when any binding changed.
    bool clear_notices(std::string const& server, std::string const& account,
        std::optional<std::vector<std::string>> const& namespaces);

    friend bool operator==(SyncConfig const&, SyncConfig const&) = default;
};

// What loading found. `problem` says why an existing file could not be used (the settings are
// then the defaults); it is empty when the file was used or did not exist.
struct LoadedSyncConfig {
    SyncConfig config;
    std::optional<CoreError> problem;
};

// Reads and, for version 2 and older, migrates the file. Never fails and never writes: anything
// unusable gives the default settings and the reason.
LoadedSyncConfig load_sync_config(std::filesystem::path const& path);

// The strict reader behind load_sync_config, without migration: exact keys, unknown keys
// skipped, a repeated key, a wrong type, a missing required key, a byte-order mark or trailing
// text fail with Serialization; null stands for absent only where a value is optional.
Result<SyncConfig> parse_sync_config(std::string_view bytes);
// Brings a file of version 2 or older to the current version; newer ones stay as they are.
void migrate_sync_config(SyncConfig& config);

// The written form: two-space pretty JSON, keys in declaration order, optional keys left out,
// no final newline. Serialization when a text is not valid UTF-8 ("path contains invalid UTF-8
// characters" for a folder).
Result<std::string> sync_config_text(SyncConfig const& config);

// Writes the settings through `sync_config_temporary_path(path)`, flushed, renamed over `path`,
// and the folder flushed; the folder and its missing parents are created (private). Io or
// Serialization; the file keeps its previous content on failure.
Result<void> save_sync_config(SyncConfig const& config, std::filesystem::path const& path);

// The path with its extension replaced by "tmp": "sync.json" gives "sync.tmp".
std::filesystem::path sync_config_temporary_path(std::filesystem::path const& path);

// Command arguments read with the file's key rules: missing limits are 0, missing switches
// true, unknown keys skipped; null or another type fails with Serialization.
Result<Limits> limits_from_json(Json const& value);
Result<Switches> switches_from_json(Json const& value);
// {"upload","download"} and {"conflicts","errors","quota","updates","server"}.
OrderedJson limits_json(Limits const& limits);
OrderedJson switches_json(Switches const& switches);

}
