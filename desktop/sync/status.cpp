/*
 * Reduces the drives' rows to one overall state and turns status values into JSON text. The small
 * writers append one object each to a JsonText that the caller owns, so the same writer serves a
 * standalone text and an element inside a larger one. The whole status has one template for its
 * fixed fields, and its two entry points differ only in how they fill the rows: rendered from the
 * status, or taken as text already joined. Aggregation is separate from writing and depends on the
 * order of its checks.
 */
#include "desktop/sync/status.h"

#include <array>

#include "desktop/sync/json_text.h"

namespace drive {

namespace {

void write_counts(JsonText& json, Counts const& counts)
{
    json.begin_object();
    json.plain_key("uploadBytes");
    json.number(counts.upload_bytes);
    json.plain_key("downloadBytes");
    json.number(counts.download_bytes);
    json.plain_key("uploadFiles");
    json.number(counts.upload_files);
    json.plain_key("downloadFiles");
    json.number(counts.download_files);
    json.plain_key("conflicts");
    json.number(counts.conflicts);
    json.end_object();
}

// Absent text becomes null, while text that is present but empty stays an empty string.
void write_optional(JsonText& json, std::optional<std::string> const& text)
{
    if (text)
        json.string(*text);
    else
        json.null();
}

void write_reason(JsonText& json, SyncReason reason)
{
    // A value without a text in the table is written as null as well, so a reader meets a known
    // reason or null, never an empty string.
    if (reason == SyncReason::None || sync_reason_text(reason).empty())
        json.null();
    else
        json.string(sync_reason_text(reason));
}

void write_item(JsonText& json, StatusItem const& item)
{
    json.begin_object();
    json.plain_key("path");
    json.string(item.path);
    json.plain_key("message");
    json.string(item.message);
    json.plain_key("at");
    json.string(item.at);
    json.end_object();
}

void write_new_drive(JsonText& json, NewDrive const& drive)
{
    json.begin_object();
    json.plain_key("namespaceId");
    json.string(drive.namespace_id);
    json.plain_key("organizationName");
    json.string(drive.organization_name);
    json.plain_key("driveName");
    write_optional(json, drive.drive_name);
    json.plain_key("syncing");
    json.boolean(drive.syncing);
    json.end_object();
}

void write_speeds(JsonText& json, Speeds const& speeds)
{
    json.begin_object();
    json.plain_key("upload");
    json.number(speeds.upload);
    json.plain_key("download");
    json.number(speeds.download);
    json.plain_key("averageUpload");
    json.number(speeds.average_upload);
    json.plain_key("averageDownload");
    json.number(speeds.average_download);
    json.end_object();
}

template<typename WriteRows>
std::string write_sync_status(SyncStatus const& status, size_t rows_size, WriteRows write_rows)
{
    JsonText json;
    // An estimate to spare regrowth, not a limit. Two rendered rows (1536), one speeds entry and
    // one new drive give 1536 + 160 + 128 + 256 = 2080 bytes; long names can exceed it.
    json.reserve(rows_size + 160 * status.speeds.size() + 128 * status.new_drives.size() + 256);
    json.begin_object();
    json.plain_key("state");
    json.string(sync_state_text(status.state));
    json.plain_key("reason");
    write_reason(json, status.reason);
    json.plain_key("paused");
    json.boolean(status.paused);
    json.plain_key("namespaces");
    json.begin_array();
    // Runs with the array open, so it may add elements only and must leave closing the array to
    // this function.
    write_rows(json);
    json.end_array();
    json.plain_key("setupNeeded");
    json.boolean(status.setup_needed);
    json.plain_key("newDrives");
    json.begin_array();
    for (auto const& drive : status.new_drives)
        write_new_drive(json, drive);
    json.end_array();
    json.plain_key("speeds");
    json.begin_object();
    for (auto const& [key, speeds] : status.speeds) {
        // These keys are data from the map, unlike the fixed names around them, hence key() and
        // not plain_key().
        json.key(key);
        write_speeds(json, speeds);
    }
    json.end_object();
    json.plain_key("streaming");
    json.boolean(status.streaming);
    json.plain_key("migrating");
    // Three answers are possible: true, false, and null when the value is not set.
    if (status.migrating)
        json.boolean(*status.migrating);
    else
        json.null();
    json.end_object();
    return json.take();
}

}

std::string_view sync_state_text(SyncState state)
{
    // Indexed by the enumerator's value, so the order here must follow the enum. A value past the
    // end reads as "error".
    static constexpr std::array<std::string_view, 9> texts { "starting", "up_to_date", "syncing", "paused", "offline",
        "error", "removed", "signed_out", "not_synced" };
    auto index = size_t(state);
    return index < texts.size() ? texts[index] : "error";
}

std::string_view sync_reason_text(SyncReason reason)
{
    // Also indexed by value: a new reason needs its text at the matching position. Past the 15
    // entries the result is empty, which write_reason turns into null.
    static constexpr std::array<std::string_view, 15> texts { "user", "quota_exceeded", "member_quota_exceeded",
        "plan_limit", "mfa_required", "password_expired", "ip_not_allowed", "update_required", "device_revoked",
        "device_wiped", "account_suspended", "member_suspended", "organization_suspended", "access_removed", "read_only" };
    auto index = size_t(reason);
    return index < texts.size() ? texts[index] : std::string_view();
}

std::pair<SyncState, SyncReason> aggregate_state(std::vector<NamespaceStatus> const& rows, SyncReason override_reason, bool paused)
{
    // Comes first because stopping sync leaves no rows, and an empty list would otherwise read as
    // Starting after the session has ended.
    if (override_reason != SyncReason::None)
        return { SyncState::SignedOut, override_reason };
    bool any_active = false;
    for (auto const& row : rows)
        any_active = any_active || row.state != SyncState::NotSynced;
    // Tested before the pause: when every drive is NotSynced there is nothing to pause, so the
    // result stays NotSynced even with `paused` set.
    if (!rows.empty() && !any_active)
        return { SyncState::NotSynced, SyncReason::None };
    // The user's pause hides whatever the rows say, including offline and error, and applies even
    // before the first row exists.
    if (paused)
        return { SyncState::Paused, SyncReason::User };
    if (rows.empty())
        return { SyncState::Starting, SyncReason::None };
    // Returns a pointer into `rows`, or null if no row has the state. With several matches the
    // earliest row supplies the reason.
    auto first = [&](SyncState state) -> NamespaceStatus const* {
        for (auto const& row : rows) {
            if (row.state == state)
                return &row;
        }
        return nullptr;
    };
    if (auto const* row = first(SyncState::SignedOut))
        return { SyncState::SignedOut, row->reason };
    // The list is a ranking. Rows of Error, Syncing and UpToDate give Syncing, and the error shows
    // only once nothing is syncing or offline. The row's own reason is dropped.
    for (auto state : { SyncState::Syncing, SyncState::Offline, SyncState::Error }) {
        if (first(state))
            return { state, SyncReason::None };
    }
    // The global pause is off here, so this is a drive paused by itself, and its own reason is
    // passed on.
    if (auto const* row = first(SyncState::Paused))
        return { SyncState::Paused, row->reason };
    // One drive still starting keeps the whole from showing UpToDate.
    for (auto state : { SyncState::Starting, SyncState::UpToDate }) {
        if (first(state))
            return { state, SyncReason::None };
    }
    // What remains are Removed rows, possibly beside NotSynced ones; a list of NotSynced alone has
    // returned above.
    return { SyncState::Removed, SyncReason::AccessRemoved };
}

std::string namespace_status_json(NamespaceStatus const& status)
{
    JsonText json;
    // 768 bytes for the fixed part and 128 for each error; sync_status_json counts on the same 768
    // per row.
    json.reserve(768 + 128 * status.errors.size());
    json.begin_object();
    json.plain_key("namespaceId");
    json.string(status.namespace_id);
    json.plain_key("organizationId");
    json.string(status.organization_id);
    json.plain_key("organizationName");
    json.string(status.organization_name);
    json.plain_key("kind");
    json.string(status.kind);
    json.plain_key("driveName");
    write_optional(json, status.drive_name);
    json.plain_key("folder");
    json.string(status.folder);
    json.plain_key("state");
    json.string(sync_state_text(status.state));
    json.plain_key("reason");
    write_reason(json, status.reason);
    json.plain_key("message");
    write_optional(json, status.message);
    json.plain_key("uploads");
    json.number(status.uploads);
    json.plain_key("downloads");
    json.number(status.downloads);
    json.plain_key("pending");
    json.number(status.pending);
    json.plain_key("blocked");
    json.number(status.blocked);
    json.plain_key("conflicts");
    json.number(status.conflicts);
    json.plain_key("errors");
    json.begin_array();
    for (auto const& item : status.errors)
        write_item(json, item);
    json.end_array();
    json.plain_key("lastSyncedAt");
    write_optional(json, status.last_synced_at);
    json.plain_key("excluded");
    json.number(status.excluded);
    json.plain_key("removing");
    json.boolean(status.removing);
    json.plain_key("cleared");
    json.boolean(status.cleared);
    json.plain_key("stats");
    json.begin_object();
    json.plain_key("today");
    write_counts(json, status.stats.today);
    json.plain_key("week");
    write_counts(json, status.stats.week);
    json.plain_key("total");
    write_counts(json, status.stats.total);
    json.plain_key("lastFullSync");
    // A stored zero is written as 0; null means no full sync is recorded.
    if (status.stats.last_full_sync)
        json.number(*status.stats.last_full_sync);
    else
        json.null();
    json.end_object();
    json.end_object();
    return json.take();
}

std::string status_item_json(StatusItem const& item)
{
    JsonText json;
    write_item(json, item);
    return json.take();
}

std::string new_drive_json(NewDrive const& drive)
{
    JsonText json;
    write_new_drive(json, drive);
    return json.take();
}

std::string sync_status_json(SyncStatus const& status)
{
    // Each row is rendered to its own text and then inserted unchanged, so a row here matches what
    // namespace_status_json gives alone.
    return write_sync_status(status, 768 * status.namespaces.size(), [&](JsonText& json) {
        for (auto const& row : status.namespaces)
            json.raw(namespace_status_json(row));
    });
}

// `status.namespaces` is not read here. `joined_rows` must be complete row objects with the commas
// between them but no brackets; empty text leaves an empty array.
std::string sync_status_json(SyncStatus const& status, std::string_view joined_rows)
{
    return write_sync_status(status, joined_rows.size(), [&](JsonText& json) {
        if (!joined_rows.empty())
            json.raw(joined_rows);
    });
}

}
