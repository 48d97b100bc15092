/*
 * Copies the sync service's records field by field into the shell's own view types, turning the
 * numbered states and reasons into their texts. The result owns its strings and lists, so it stays
 * valid after the status it was made from is gone.
 */
#include "desktop/shell/sync_status_view.h"

namespace drive {

SyncStatusView sync_status_view(SyncStatus const& status)
{
    SyncStatusView view;
    view.state = std::string(sync_state_text(status.state));
    view.reason = std::string(sync_reason_text(status.reason));
    view.paused = status.paused;
    view.namespaces.reserve(status.namespaces.size());
    for (auto const& row : status.namespaces) {
        DriveStatusView drive;
        drive.namespace_id = row.namespace_id;
        drive.organization_name = row.organization_name;
        drive.kind = row.kind;
        drive.drive_name = row.drive_name;
        drive.folder = row.folder;
        drive.state = std::string(sync_state_text(row.state));
        drive.reason = std::string(sync_reason_text(row.reason));
        drive.removing = row.removing;
        drive.conflicts = row.conflicts;
        // The source count is signed, the view's is not: a plain cast would turn -1 into
        // 18446744073709551615, so negatives become 0.
        drive.total_conflicts = row.stats.total.conflicts < 0 ? 0 : static_cast<uint64_t>(row.stats.total.conflicts);
        drive.today_upload_bytes = row.stats.today.upload_bytes;
        drive.today_download_bytes = row.stats.today.download_bytes;
        drive.errors.reserve(row.errors.size());
        for (auto const& problem : row.errors)
            drive.errors.push_back({ problem.path, problem.message });
        view.namespaces.push_back(std::move(drive));
    }
    return view;
}

NotificationSwitches notification_switches_of(Switches const& switches)
{
    // Filled by position: the order must match the fields of NotificationSwitches, and as all are
    // bool the compiler would not notice a swap.
    return { switches.conflicts, switches.errors, switches.quota, switches.updates, switches.server };
}

}
