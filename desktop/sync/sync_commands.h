#pragma once

// The web client's commands served by the sync service's status and controls, with their
// arguments already read. Each answers JSON text ("null" for no value) or the text the web
// client gets on failure; commands that save one setting answer every failure with one fixed
// text naming the setting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "desktop/platform/host/command_reply.h"
#include "desktop/sync/sync_config.h"

namespace drive {

class SyncService;

namespace commands {

inline constexpr char bandwidth_not_saved[] = "bandwidth settings could not be saved";
inline constexpr char streaming_not_changed[] = "streaming could not be changed";
inline constexpr char cache_limit_not_saved[] = "cache limit could not be saved";
inline constexpr char notifications_not_saved[] = "notification settings could not be saved";

CommandReply sync_status(SyncService& service);
CommandReply sync_pause(SyncService& service);
CommandReply sync_resume(SyncService& service);
CommandReply sync_retry(SyncService& service);
CommandReply sync_refresh(SyncService& service);
CommandReply sync_bandwidth(SyncService& service);
CommandReply sync_set_bandwidth(SyncService& service, Limits limits);
CommandReply sync_streaming(SyncService& service);
CommandReply sync_set_streaming(SyncService& service, bool enabled, bool keep_copy);
CommandReply sync_set_stream_cache(SyncService& service, std::optional<int64_t> limit);
CommandReply sync_overlays(SyncService& service);
CommandReply notifications_get(SyncService& service);
CommandReply notifications_set(SyncService& service, Switches switches);
// Answers the error's own text.
CommandReply sync_set_new_team_drives(SyncService& service, bool enabled);

}

}
