/*
 * Builds a drive's status report from the worker's figures, the queued writes in the database and
 * the store's list of problems. build_stream_status copies labels and figures, lists the writes'
 * problems under paths found by walking up the parent rows, appends the store's problems and then
 * adds counts and statistics. Each reader takes the database lock for itself, so no caller here
 * holds it across calls. A failed read becomes an empty list, an empty path or zeros, so a report
 * is still made.
 */
#include "core/stream/stream_status.h"

#include <algorithm>
#include <unordered_set>
#include <sqlite3.h>

#include "core/store/row_codec.h"
#include "core/stream/stream_writes.h"

namespace drive {

namespace {

// The rows are collected first and their paths looked up afterwards, once the lock is released,
// because stream_node_path takes the lock itself.
struct ProblemRow {
    Uuid node;
    ErrorKind kind;
};

Result<std::vector<ProblemRow>> read_problem_rows(StreamStore& store)
{
    auto db = store.lock_stream_db();
    // The limit applies before the loop skips rows: 50 rows with 3 unusable ones give 47 problems,
    // even if more rows are queued.
    auto* statement = TRY(db->cached(
        "SELECT node_id, error_kind, COALESCE(error, '') FROM writes WHERE error_kind IS NOT NULL ORDER BY seq LIMIT ?1"));
    rows::ResetGuard guard(statement);
    TRY(statement->bind(1, max_status_items));
    std::vector<ProblemRow> found;
    while (TRY(statement->step())) {
        // SQLite may store another type than the column suggests; such a row is skipped and does
        // not fail the whole list.
        if (sqlite3_column_type(statement->handle(), 0) != SQLITE_TEXT || sqlite3_column_type(statement->handle(), 1) != SQLITE_TEXT)
            continue;
        auto node = parse_id(TRY(statement->column_text_view(0)));
        auto kind = parse_error_kind(TRY(statement->column_text_view(1)));
        if (!node || !kind || *kind == ErrorKind::Offline)
            continue;
        found.push_back({ *node, *kind });
    }
    return found;
}

Result<std::vector<std::pair<int64_t, Counts>>> read_stats_rows(StreamStore& store)
{
    auto db = store.lock_stream_db();
    auto* statement = TRY(db->cached("SELECT day, counts FROM stream_stats"));
    rows::ResetGuard guard(statement);
    std::vector<std::pair<int64_t, Counts>> days;
    // One row that cannot be decoded fails the whole read, so the sums never silently leave out a
    // day.
    while (TRY(statement->step()))
        days.emplace_back(TRY(statement->column_int64(0)), TRY(deserialize_counts(TRY(statement->column_text_view(1)))));
    return days;
}

}

Result<std::string> stream_node_path(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    return stream_node_path_in(*db, store.root_id(), id);
}

Result<std::string> stream_node_path_in(sql::Database& db, Uuid root_id, Uuid id)
{
    auto* statement = TRY(db.cached("SELECT name, parent_id FROM items WHERE id = ?1"));
    std::vector<std::string> names;
    std::unordered_set<Uuid> seen;
    std::optional<Uuid> current = id;
    while (current && *current != root_id) {
        // Checked before the row is read: for a under b under a, the second visit to a ends the
        // walk.
        if (!seen.insert(*current).second)
            return fail(CoreError::invalid_value("folder cycle"));
        // Exactly 4096 names pass when the topmost parent is the root, since the loop then ends
        // before this check. Any further id fails.
        if (names.size() == max_path_names)
            return fail(CoreError::invalid_value("path too deep"));
        // The guard lives for one turn of the loop, as SQLite accepts no new binding on a stepped
        // statement until it is reset.
        rows::ResetGuard guard(statement);
        TRY(rows::bind_uuid(*statement, 1, *current));
        if (!TRY(statement->step()))
            break;
        names.push_back(TRY(statement->column_text(0)));
        // A parent that is null, not text or not an id leaves `current` empty and ends the walk,
        // with the names so far as the path.
        current.reset();
        if (sqlite3_column_type(statement->handle(), 1) == SQLITE_TEXT) {
            if (auto parent = parse_id(TRY(statement->column_text_view(1))))
                current = *parent;
        }
    }
    std::string path;
    // Names were gathered from the node upwards, so they are joined in reverse: leaf, middle, top
    // becomes top/middle/leaf. The root itself gives an empty path.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty())
            path += '/';
        path += *name;
    }
    return path;
}

StatsSummary read_stream_stats(StreamStore& store, int64_t now)
{
    auto days = read_stats_rows(store);
    if (!days)
        return StatsSummary {};
    return summarize_stats(*days, std::nullopt, now);
}

std::vector<StatusItem> read_status_items(StreamStore& store, int64_t now)
{
    auto rows = read_problem_rows(store);
    if (!rows)
        return {};
    std::vector<StatusItem> items;
    // The time of the report, shared by its items, not the time a write failed.
    auto at = format_timestamp(now);
    for (auto const& row : *rows)
        items.push_back({ stream_node_path(store, row.node).value_or(std::string()), std::string(error_kind_text(row.kind)), at });
    return items;
}

RunnerStatus build_stream_status(StreamStore& store, StreamStatusLabels const& labels, StreamStatusFigures const& figures,
    int64_t now)
{
    RunnerStatus status;
    status.namespace_id = labels.namespace_id;
    status.organization_id = labels.organization_id;
    status.organization_name = labels.organization_name;
    status.kind = labels.kind;
    status.folder = labels.folder;
    status.drive_name = labels.drive_name;
    status.state = figures.state;
    status.reason = figures.reason;
    status.message = figures.message;
    status.errors = read_status_items(store, now);
    auto problems = store.problems().list();
    auto at = format_timestamp(now);
    // A hostile listing may hold any number of them: the report names as many as it names of
    // the writes' problems and counts them all.
    for (size_t i = 0; i < problems.size() && i < size_t(max_status_items); ++i)
        status.errors.push_back({ std::move(problems[i].path), std::move(problems[i].message), at });
    status.blocked = uint32_t(std::min<size_t>(problems.size(), UINT32_MAX));
    bool over_quota = std::any_of(status.errors.begin(), status.errors.end(), [](StatusItem const& item) { return item.message == "quota"; });
    // A report that is offline or already has a reason keeps it; only an otherwise quiet one is
    // turned into a quota pause.
    if (over_quota && status.reason == SyncReason::None
        && (status.state == SyncState::UpToDate || status.state == SyncState::Syncing)) {
        status.state = SyncState::Paused;
        status.reason = SyncReason::QuotaExceeded;
    }
    // If the counts cannot be read, both fields keep their initial values.
    if (auto counts = count_writes(store)) {
        status.uploads = counts->uploads;
        status.pending = counts->all;
    }
    status.downloads = store.downloads.load();
    status.conflicts = figures.conflicts;
    status.last_synced_at = figures.last_synced_at;
    status.stats = read_stream_stats(store, now);
    return status;
}

}
