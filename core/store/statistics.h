#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/node.h"
#include "core/store/store_identity.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// The UTC day of a time in ms: floor(ms / 86 400 000), so -1 ms is day -1.
int64_t stats_day(int64_t ms);

// A store's statistics kept across a reset, as the side file holds them.
struct StatsHistory {
    StoreIdentity identity;
    std::vector<std::pair<int64_t, Counts>> days; // ascending day order when written
    std::optional<int64_t> last_full_sync;       // ms

    friend bool operator==(StatsHistory const&, StatsHistory const&) = default;
};

// Compact {"identity":{...},"days":[[day,{counts}],...],"last_full_sync":ms|null}.
std::string serialize_stats_history(StatsHistory const& history);
// "identity" and "days" required, "last_full_sync" optional; Serialization otherwise.
Result<StatsHistory> parse_stats_history(std::string_view text);

// The figures shown for a drive: today, the week from Monday (UTC) to today, all days.
// Days after today (a clock set back) count in `total` only.
struct StatsSummary {
    Counts today;
    Counts week;
    Counts total;
    std::optional<int64_t> last_full_sync;

    friend bool operator==(StatsSummary const&, StatsSummary const&) = default;
};

StatsSummary summarize_stats(std::vector<std::pair<int64_t, Counts>> const& days,
    std::optional<int64_t> last_full_sync, int64_t now);

// {"today":{...},"week":{...},"total":{...},"lastFullSync":ms|null}
OrderedJson stats_summary_to_json(StatsSummary const& summary);

// The side files of the database at `database_path`: its last extension replaced by
// "stats.json" (written by Store::reset, taken back by the next Store::open) and by
// "stats.tmp" (written first, then moved onto the side file).
std::filesystem::path stats_side_file_path(std::filesystem::path const& database_path);
std::filesystem::path stats_temp_file_path(std::filesystem::path const& database_path);
// Where a side file that cannot be taken back is set aside: the side file + ".bad".
std::filesystem::path stats_bad_file_path(std::filesystem::path const& database_path);

// The summary of a reset drive's side file; empty when there is none. The file is left as it
// is. Io, Serialization, or InvalidValue "statistics identity mismatch".
Result<StatsSummary> read_kept_stats(std::filesystem::path const& database_path, StoreIdentity const& expected, int64_t now);

}
