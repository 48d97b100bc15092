#pragma once

// The remote wipe: the service ordered this device to forget what it synced. The wipe stops all
// sync, tells the service it got the order, deletes the drive folders and the client's sync
// data, tells the service it is done, and only then forgets the session. "wipe.json" (its
// stage) carries it across restarts: at start-up the wipe runs instead of sync whenever the
// marker exists.

#include <memory>
#include <string_view>

#include "core/util/result.h"

namespace drive {

class SyncService;

// POST /v1/auth/device-wipe with the marker's refresh token and "acknowledged" or "done", to
// `server`, over the service's transport. Http with the status for any answer outside 2xx.
Result<void> acknowledge_wipe(SyncService& service, std::string_view server, std::string_view refresh_token,
    std::string_view status);

// Starts "device-wipe" running execute_device_wipe, unless a wipe runs already.
void start_device_wipe(std::shared_ptr<SyncService> service);
// The whole wipe, from the stage the marker records. Returns at once without a marker.
void execute_device_wipe(SyncService& service);

// Starts "device-wipe" running execute_device_wipe, unless a wipe runs already.
void start_device_wipe(std::shared_ptr<SyncService> service);
// The whole wipe, from the stage the marker records. Returns at once without a marker.
void execute_device_wipe(SyncService& service);

// Drops every on-demand provider and, where sync roots exist, unregisters every connected one.
void reset_providers(SyncService& service);

}
