/*
 * Turns web client commands into calls on the sync service or its controls and their results into
 * a reply. Queries return JSON text, actions return "null", and a failed setting returns an error
 * text. Nothing is stored here; all state belongs to the service passed in.
 */
#include "desktop/sync/sync_commands.h"

#include "desktop/sync/sync_service.h"

namespace drive::commands {

namespace {

// A reply has to be JSON even when there is nothing to tell, so it is this word and not an empty
// text.
constexpr char no_value[] = "null";

// Any failure becomes the setting's fixed text.
CommandReply answer(Result<void> const& result, char const* failure)
{
    // The error's details are dropped here; the caller's fixed text is all that reaches the web
    // client.
    if (!result)
        return std::unexpected(std::string(failure));
    return no_value;
}

}

CommandReply sync_status(SyncService& service) { return sync_status_json(service.status()); }

CommandReply sync_pause(SyncService& service)
{
    service.controls().set_paused(true);
    return no_value;
}

CommandReply sync_resume(SyncService& service)
{
    service.controls().set_paused(false);
    return no_value;
}

CommandReply sync_retry(SyncService& service)
{
    service.retry();
    return no_value;
}

CommandReply sync_refresh(SyncService& service)
{
    service.refresh();
    return no_value;
}

CommandReply sync_bandwidth(SyncService& service) { return write_json(limits_json(service.controls().bandwidth())); }

CommandReply sync_set_bandwidth(SyncService& service, Limits limits)
{
    return answer(service.controls().set_bandwidth(limits.upload, limits.download), bandwidth_not_saved);
}

CommandReply sync_streaming(SyncService& service) { return streaming_info_json(service.controls().streaming_info()); }

CommandReply sync_set_streaming(SyncService& service, bool enabled, bool keep_copy)
{
    return answer(service.controls().set_streaming(enabled, keep_copy), streaming_not_changed);
}

CommandReply sync_set_stream_cache(SyncService& service, std::optional<int64_t> limit)
{
    return answer(service.controls().set_stream_cache(limit), cache_limit_not_saved);
}

CommandReply sync_overlays(SyncService& service) { return overlays_json(service.controls().overlays()); }

CommandReply notifications_get(SyncService& service) { return write_json(switches_json(service.controls().notifications())); }

CommandReply notifications_set(SyncService& service, Switches switches)
{
    return answer(service.controls().set_notifications(switches), notifications_not_saved);
}

CommandReply sync_set_new_team_drives(SyncService& service, bool enabled)
{
    // Does not go through `answer`, because this command passes on the error's own text instead of
    // a fixed one.
    auto result = service.controls().set_sync_new_team_drives(enabled);
    if (!result)
        return std::unexpected(result.error().to_string());
    return no_value;
}

}
