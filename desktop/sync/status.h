#pragma once

// The status records the sync service publishes: one row per drive, as its worker last reported
// it (or the idle row of a drive no worker runs), and the one aggregated snapshot the web client
// and the tray show. Their JSON is written directly as text, keys in the fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bandwidth/limiter.h"
#include "core/runner/runner_status.h"

namespace drive {

// A drive worker's report is the drive's row as it stands.
using NamespaceStatus = RunnerStatus;

// "starting", "up_to_date", ..., "not_synced".
std::string_view sync_state_text(SyncState state);
// "user", ..., "read_only"; the empty text for SyncReason::None (written as null).
std::string_view sync_reason_text(SyncReason reason);

// A drive the user was told about and has not acknowledged yet.
struct NewDrive {
    std::string namespace_id;
    std::string organization_name;
    std::optional<std::string> drive_name;
    bool syncing = false; // the binding is enabled

    friend bool operator==(NewDrive const&, NewDrive const&) = default;
};

// The snapshot of the whole service.
struct SyncStatus {
    SyncState state = SyncState::Starting;
    SyncReason reason = SyncReason::None;
    bool paused = false;
    std::vector<NamespaceStatus> namespaces; // by namespace id text
    bool setup_needed = false;
    std::vector<NewDrive> new_drives; // in settings order
    std::vector<std::pair<std::string, Speeds>> speeds; // one per row, same order
    bool streaming = false;
    std::optional<bool> migrating; // the pending migration's target
};

// The aggregated state of the rows: an override (a stopped session) wins; rows that are all
// not synced give "not_synced" even while paused; then the user's pause; no rows is
// "starting"; otherwise the first state some active row is in, in the order signed_out,
// syncing, offline, error, paused, starting, up_to_date; and "removed" when every active row
// is removed.
std::pair<SyncState, SyncReason> aggregate_state(std::vector<NamespaceStatus> const& rows, SyncReason override_reason, bool paused);

// The 20-key object of one row.
std::string namespace_status_json(NamespaceStatus const& status);
// {"path","message","at"}
std::string status_item_json(StatusItem const& item);
// {"namespaceId","organizationName","driveName","syncing"}
std::string new_drive_json(NewDrive const& drive);
// The 9-key snapshot, each row written as namespace_status_json does.
std::string sync_status_json(SyncStatus const& status);
// The same, with the rows' JSON already written (in the order of `status.namespaces`) and
// joined with commas.
std::string sync_status_json(SyncStatus const& status, std::string_view joined_rows);

}
