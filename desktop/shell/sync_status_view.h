#pragma once

#include "desktop/shell/status_view.h"
#include "desktop/sync/status.h"
#include "desktop/sync/sync_config.h"

namespace drive {

// What the tray and the notifications read of the sync service's snapshot.
SyncStatusView sync_status_view(SyncStatus const& status);

NotificationSwitches notification_switches_of(Switches const& switches);

}
