#pragma once

// What a new or ended session means for sync: the sign-in command that starts sync, the
// callback the shell puts into the session store, and the end of a session.
// SyncService::check_signed_out_report, which the service runs when a drive worker reports
// signed_out, is defined here.

#include <functional>
#include <memory>
#include <string>

#include "desktop/session/session_records.h"
#include "desktop/sync/sync_commands.h"

namespace drive {

class SessionStore;
class SyncService;

namespace commands {

// Takes over the web client's sign-in, then starts sync: null, or the error's text ("signed
// out: device_wipe" while a wipe is pending), and then nothing is started.
CommandReply session_store(SessionStore& session, SyncService& service, WebSession const& web_session);

}

// The session-ended callback: while the service exists, handle_session_ended on a thread of its
// own, so that the caller (which may be a worker) never waits for sync to stop.
std::function<void(std::string const& reason)> on_session_ended(std::weak_ptr<SyncService> service);

// Stops all sync with the reason's status ("account_suspended", "device_wipe", anything else
// shown as device_revoked), tells the web client ("session://signed-out" {"reason"}) and, for
// "device_wipe", starts the remote wipe.
void handle_session_ended(std::shared_ptr<SyncService> service, std::string const& reason);

}
