#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"
#include "desktop/updater/updater.h"

// The bodies of the web client's four update commands. The command dispatcher runs them on the
// main thread with the command's JSON argument record and sends their replies.
namespace drive {

// update_status: the UpdateStatus JSON text. Never fails.
std::string update_status_command(Updater& updater);
// update_check: starts a check in the background; the reply is null, at once.
void update_check_command(Updater& updater);
// update_install: starts the installation in the background; the reply is null, at once.
void update_install_command(Updater& updater);

// Reads the `channel` argument of update_set_channel: exactly "stable" or "beta". Anything else
// (missing, null, "Beta") fails with InvalidValue, the invalid-argument text that names the
// argument and the command.
Result<Channel> update_set_channel_args(Json const& arguments);
// update_set_channel: Updater::set_channel with the argument; fails, changing nothing, when the
// argument is invalid.
Result<void> update_set_channel_command(Updater& updater, Json const& arguments);

// The session store's update-required hook (a token refresh answered 426): a check in the
// background while the updater still exists, nothing once it is gone.
std::function<void()> update_required_hook(std::weak_ptr<Updater> updater);

}
