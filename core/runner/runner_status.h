#pragma once

// What a drive's runner reports to the sync service after every change of state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runner/error_class.h"
#include "core/store/statistics.h"

namespace drive {

// One recent problem of a path.
struct StatusItem {
    std::string path;
    std::string message;
    std::string at;

    friend bool operator==(StatusItem const&, StatusItem const&) = default;
};

struct RunnerStatus {
    StatsSummary stats;
    std::string namespace_id;
    std::string organization_id;
    std::string organization_name;
    std::string kind;
    std::string folder;
    std::vector<StatusItem> errors; // ascending path order
    std::optional<std::string> drive_name;
    std::optional<std::string> message;
    std::optional<std::string> last_synced_at;
    uint32_t uploads = 0;
    uint32_t downloads = 0;
    uint32_t pending = 0;
    uint32_t blocked = 0;
    uint32_t conflicts = 0;
    uint32_t excluded = 0;
    bool removing = false;
    bool cleared = false;
    SyncState state = SyncState::Starting;
    SyncReason reason = SyncReason::None;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; negative instants count back from 1970.
std::string format_timestamp(int64_t ms);

}
