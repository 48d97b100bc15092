#pragma once

// The web client's commands over the user's drives on this computer and the client's own data,
// with their arguments already read. Each answers JSON text ("null" for no value) or the text
// the web client gets on failure: the error's own text ("signed out: no session", "not found:
// <id>", "invalid id: <text>", "io: <message>", ...).

#include <optional>
#include <string>
#include <vector>

#include "desktop/sync/cache_data.h"
#include "desktop/sync/sync_commands.h"

namespace drive {

class SyncService;

namespace commands {

CommandReply sync_drives(SyncService& service);
// `keep` none also when the key was missing.
CommandReply sync_set_drive(SyncService& service, std::string const& namespace_id, bool enabled, std::optional<bool> keep,
    std::optional<std::vector<std::string>> const& exclusions);
CommandReply sync_exclusions(SyncService& service, std::string const& namespace_id);
CommandReply sync_set_exclusions(SyncService& service, std::string const& namespace_id, std::vector<std::string> const& exclusions);
CommandReply sync_dismiss_notices(SyncService& service, std::optional<std::vector<std::string>> const& namespace_ids);
CommandReply sync_finish_setup(SyncService& service);
// Shows the drive's folder (the base folder when the drive has none to show) in the file
// manager.
CommandReply sync_open_folder(SyncService& service, std::optional<std::string> const& namespace_id);
// Bytes free where the base folder is, or null.
CommandReply sync_free_space(SyncService& service);
// ClearResult, or "this data cannot be cleared"; for the web view "no window" without a main
// window, else the clearing's failure (also sent as "native-warning" "cache.clear").
CommandReply cache_clear(SyncService& service, CacheKind kind);

}

}
