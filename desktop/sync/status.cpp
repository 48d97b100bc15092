#include "desktop/sync/status.h"

#include <array>

#include "desktop/sync/json_text.h"

namespace drive {

namespace {

void write_counts(JsonText& json, Counts const& counts)
{
    json.begin_object();
    json.key("uploadBytes");
    json.number(counts.upload_bytes);
    json.key("downloadBytes");
    json.number(counts.download_bytes);
    json.key("uploadFiles");
    json.number(counts.upload_files);
    json.key("downloadFiles");
    json.number(counts.download_files);
    json.key("conflicts");
    json.number(counts.conflicts);
    json.end_object();
}

void write_optional(JsonText& json, std::optional<std::string> const& text)
{
    if (text)
        json.string(*text);
    else
        json.null();
}

void write_reason(JsonText& json, SyncReason reason)
{
    if (reason == SyncReason::None || sync_reason_text(reason).empty())
        json.null();
    else
        json.string(sync_reason_text(reason));
}

void write_item(JsonText& json, StatusItem const& item)
{
    json.begin_object();
    json.key("path");
    json.string(item.path);
    json.key("message");
    json.string(item.message);
    json.key("at");
    json.string(item.at);
    json.end_object();
}

void write_new_drive(JsonText& json, NewDrive const& drive)
{
    json.begin_object();
    json.key("namespaceId");
    json.string(drive.namespace_id);
    json.key("organizationName");
    json.string(drive.organization_name);
    json.key("driveName");
    write_optional(json, drive.drive_name);
    json.key("syncing");
    json.boolean(drive.syncing);
    json.end_object();
}

void write_speeds(JsonText& json, Speeds const& speeds)
{
    json.begin_object();
    json.key("upload");
    json.number(speeds.upload);
    json.key("download");
    json.number(speeds.download);
    json.key("averageUpload");
    json.number(speeds.average_upload);
    json.key("averageDownload");
    json.number(speeds.average_download);
    json.end_object();
}

template<typename WriteRow>
std::string write_sync_status(SyncStatus const& status, WriteRow write_row)
{
    JsonText json;
    json.begin_object();
    json.key("state");
    json.string(sync_state_text(status.state));
    json.key("reason");
    write_reason(json, status.reason);
    json.key("paused");
    json.boolean(status.paused);
    json.key("namespaces");
    json.begin_array();
    for (size_t i = 0; i < status.namespaces.size(); ++i)
        write_row(json, i);
    json.end_array();
    json.key("setupNeeded");
    json.boolean(status.setup_needed);
    json.key("newDrives");
    json.begin_array();
    for (auto const& drive : status.new_drives)
        write_new_drive(json, drive);
    json.end_array();
    json.key("speeds");
    json.begin_object();
    for (auto const& [key, speeds] : status.speeds) {
        json.key(key);
        write_speeds(json, speeds);
    }
    json.end_object();
    json.key("streaming");
    json.boolean(status.streaming);
    json.key("migrating");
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
    static constexpr std::array<std::string_view, 9> texts { "starting", "up_to_date", "syncing", "paused", "offline",
        "error", "removed", "signed_out", "not_synced" };
    auto index = size_t(state);
    return index < texts.size() ? texts[index] : "error";
}

std::string_view sync_reason_text(SyncReason reason)
{
    static constexpr std::array<std::string_view, 15> texts { "user", "quota_exceeded", "member_quota_exceeded",
        "plan_limit", "mfa_required", "password_expired", "ip_not_allowed", "update_required", "device_revoked",
        "device_wiped", "account_suspended", "member_suspended", "organization_suspended", "access_removed", "read_only" };
    auto index = size_t(reason);
    return index < texts.size() ? texts[index] : std::string_view();
}

std::pair<SyncState, SyncReason> aggregate_state(std::vector<NamespaceStatus> const& rows, SyncReason override_reason, bool paused)
{
    if (override_reason != SyncReason::None)
        return { SyncState::SignedOut, override_reason };
    bool any_active = false;
    for (auto const& row : rows)
        any_active = any_active || row.state != SyncState::NotSynced;
    if (!rows.empty() && !any_active)
        return { SyncState::NotSynced, SyncReason::None };
    if (paused)
        return { SyncState::Paused, SyncReason::User };
    if (rows.empty())
        return { SyncState::Starting, SyncReason::None };
    auto first = [&](SyncState state) -> NamespaceStatus const* {
        for (auto const& row : rows) {
            if (row.state == state)
                return &row;
        }
        return nullptr;
    };
    if (auto const* row = first(SyncState::SignedOut))
        return { SyncState::SignedOut, row->reason };
    for (auto state : { SyncState::Syncing, SyncState::Offline, SyncState::Error }) {
        if (first(state))
            return { state, SyncReason::None };
    }
    if (auto const* row = first(SyncState::Paused))
        return { SyncState::Paused, row->reason };
    for (auto state : { SyncState::Starting, SyncState::UpToDate }) {
        if (first(state))
            return { state, SyncReason::None };
    }
    return { SyncState::Removed, SyncReason::AccessRemoved };
}

std::string namespace_status_json(NamespaceStatus const& status)
{
    JsonText json;
    json.begin_object();
    json.key("namespaceId");
    json.string(status.namespace_id);
    json.key("organizationId");
    json.string(status.organization_id);
    json.key("organizationName");
    json.string(status.organization_name);
    json.key("kind");
    json.string(status.kind);
    json.key("driveName");
    write_optional(json, status.drive_name);
    json.key("folder");
    json.string(status.folder);
    json.key("state");
    json.string(sync_state_text(status.state));
    json.key("reason");
    write_reason(json, status.reason);
    json.key("message");
    write_optional(json, status.message);
    json.key("uploads");
    json.number(status.uploads);
    json.key("downloads");
    json.number(status.downloads);
    json.key("pending");
    json.number(status.pending);
    json.key("blocked");
    json.number(status.blocked);
    json.key("conflicts");
    json.number(status.conflicts);
    json.key("errors");
    json.begin_array();
    for (auto const& item : status.errors)
        write_item(json, item);
    json.end_array();
    json.key("lastSyncedAt");
    write_optional(json, status.last_synced_at);
    json.key("excluded");
    json.number(status.excluded);
    json.key("removing");
    json.boolean(status.removing);
    json.key("cleared");
    json.boolean(status.cleared);
    json.key("stats");
    json.begin_object();
    json.key("today");
    write_counts(json, status.stats.today);
    json.key("week");
    write_counts(json, status.stats.week);
    json.key("total");
    write_counts(json, status.stats.total);
    json.key("lastFullSync");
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
    return write_sync_status(status, [&](JsonText& json, size_t i) { json.raw(namespace_status_json(status.namespaces[i])); });
}

std::string sync_status_json(SyncStatus const& status, std::vector<std::string> const& row_json)
{
    return write_sync_status(status, [&](JsonText& json, size_t i) { json.raw(row_json[i]); });
}

}
