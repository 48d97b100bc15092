#pragma once

// The session's own command and hook: the pending wipe's stage, and the callback the session
// store calls when the service says an update is required. What a new or ended session means
// for sync is the sync service's (desktop/sync/session_end.h).

#include <filesystem>
#include <functional>
#include <memory>

#include "desktop/platform/host/command_reply.h"

namespace drive {

class Updater;

namespace commands {

// The pending wipe's stage as a JSON string, or null without a valid marker.
CommandReply session_wipe(std::filesystem::path const& data_folder);

}

// The update-required hook: a background update check while the updater exists.
std::function<void()> on_update_required(std::weak_ptr<Updater> updater);

}
