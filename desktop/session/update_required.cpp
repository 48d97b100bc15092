// Apart from session_commands.cpp: the updater's and the sync service's headers each name a
// StatusListener of their own.

#include "desktop/session/session_commands.h"
#include "desktop/updater/update_commands.h"

namespace drive {

std::function<void()> on_update_required(std::weak_ptr<Updater> updater) { return update_required_hook(std::move(updater)); }

}
