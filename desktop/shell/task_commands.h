#pragma once

// The bodies of the slow session and file commands, with their arguments read. They block
// (network, disk, joining workers), so the dispatcher runs them on its task pool.

#include <optional>
#include <string>

#include "desktop/sync/sync_commands.h"

namespace drive {

class SessionStore;
class SyncService;

namespace commands {

// Installs the refresh token as the session and refreshes at once: "true" (sync then started)
// or "false" (nothing started).
CommandReply session_adopt(SessionStore& session, SyncService& service, std::string const& refresh_token);
// A usable access token; null when signed out. Any other failure answers the token held in
// memory whatever its expiry, or null when none is held or it is empty.
CommandReply session_token(SessionStore& session);
// A refreshed access token in place of `stale` (none: the empty text; a token other than the
// cached one, or none, answers the cached token while it stays valid). Every failed refresh fails
// with the error's text: "signed out: <reason>" once the session ended (session://signed-out
// follows), any other text (offline, server error, too old) with the session kept.
CommandReply session_refresh(SessionStore& session, std::optional<std::string> const& stale);
// Forgets the session, stops every worker, then lets every provider go: null.
CommandReply session_clear(SessionStore& session, SyncService& service);
// The manifest of a regular file ({"contentHash","size","blocks"}), or the error's text
// ("io: …"). Anything but a regular file fails at once, without blocking.
CommandReply chunk_file(std::string const& path);
// The computer's name as a JSON string.
CommandReply device_name();

}

}
