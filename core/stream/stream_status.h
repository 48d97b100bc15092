#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runner/runner_status.h"
#include "core/store/statistics.h"
#include "core/stream/stream_store.h"
#include "core/util/result.h"

// What an on-demand drive's status report is made of besides the worker's own state: the
// statistics of the mirror, the queued writes' problems and the paths they are shown under.
namespace drive {

// A node's path is built from at most this many names.
inline constexpr size_t max_path_names = 4096;
// The most write problems a report lists.
inline constexpr int64_t max_status_items = 50;

// The names from below the drive's root down to `id`, joined with "/": the walk follows
// parent_id upwards (removed rows too) and stops at the root or at an id without a row. A chain
// of parents that comes back to itself has no path (InvalidValue "folder cycle"), nor has one of
// more than max_path_names names (InvalidValue "path too deep"): a cut path would name another
// place. Takes the database lock.
Result<std::string> stream_node_path(StreamStore& store, Uuid id);
// The same on the connection of a caller that holds the lock.
Result<std::string> stream_node_path_in(sql::Database& db, Uuid root_id, Uuid id);

// Today, this week (from Monday, UTC) and all days of the stored statistics at `now_ms`; all zero
// when a row cannot be read.
StatsSummary read_stream_stats(StreamStore& store, int64_t now_ms);

// The problems of queued writes in seq order, at most max_status_items rows read: one item per
// write whose kind is known and not "offline", with the node's path (empty when it cannot be
// built) and the kind's text as message. Two writes of one node give two items. Empty when the
// rows cannot be read.
std::vector<StatusItem> read_status_items(StreamStore& store, int64_t now_ms);

// The copy of the start record every report carries.
struct StreamStatusLabels {
    std::string namespace_id;
    std::string organization_id;
    std::string organization_name;
    std::string kind;
    std::string folder;
    std::optional<std::string> drive_name;
};

// The worker's figures for one report.
struct StreamStatusFigures {
    SyncState state = SyncState::Starting;
    SyncReason reason = SyncReason::None;
    std::optional<std::string> message;
    uint32_t conflicts = 0;
    std::optional<std::string> last_synced_at;
};

// The full record. The items the drive cannot place or show (StreamStore::problems) follow the
// writes' problems, at most max_status_items of them, and are all counted as blocked. A report of up_to_date or syncing without a
// reason becomes paused / quota_exceeded while a write's problem is "quota". Counts that cannot
// be read are 0.
RunnerStatus build_stream_status(StreamStore& store, StreamStatusLabels const& labels, StreamStatusFigures const& figures,
    int64_t now_ms);

}
