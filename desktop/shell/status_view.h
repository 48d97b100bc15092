#pragma once

// What the tray and the notifications read of the sync service's published status: the
// aggregated state and, per drive, the fields they show or compare. States and reasons are the
// texts of the status record ("up_to_date", "read_only", ...; an empty reason is none), so the
// shell does not depend on how the service numbers them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drive {

struct DriveProblemView {
    std::string path;
    std::string message;

    friend bool operator==(DriveProblemView const&, DriveProblemView const&) = default;
};

struct DriveStatusView {
    std::string namespace_id;
    std::string organization_name;
    std::string kind; // "personal" or "team"
    std::optional<std::string> drive_name;
    std::string folder; // may be empty
    std::string state;
    std::string reason;
    bool removing = false;
    uint64_t conflicts = 0;       // the row's current conflict count
    uint64_t total_conflicts = 0; // stats.total.conflicts, all-time
    int64_t today_upload_bytes = 0;
    int64_t today_download_bytes = 0;
    std::vector<DriveProblemView> errors;

    friend bool operator==(DriveStatusView const&, DriveStatusView const&) = default;
};

struct SyncStatusView {
    std::string state = "starting";
    std::string reason;
    bool paused = false;
    std::vector<DriveStatusView> namespaces;

    friend bool operator==(SyncStatusView const&, SyncStatusView const&) = default;
};

// The user's notification switches.
struct NotificationSwitches {
    bool conflicts = true;
    bool errors = true;
    bool quota = true;
    bool updates = true;
    bool server = true;
};

// The last component of a drive's folder as text (bad UTF-8 replaced), or the sync service's
// drive_folder_name ("Org – Drive" for a named team drive, else the organization) when the
// folder has none (empty, a bare root, or ending in "..").
std::string drive_label(DriveStatusView const& drive);

}
