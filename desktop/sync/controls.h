#pragma once

// The user's controls over syncing that are not tied to one drive: pause, limits, the mode and
// its cache limit, overlays, notifications and new team drives. A part of the sync service
// (sync_service.h), reached through SyncService::controls(); it keeps no state of its own: the
// values live in the service's settings, each read or change under the settings' lock, and a
// change is saved before it is reported done.

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/result.h"
#include "desktop/sync/sync_config.h"

namespace drive {

// What the web client is told about on-demand mode.
struct StreamingInfo {
    bool supported = false; // on-demand drives can run on this computer
    bool bundled = true;
    bool enabled = false;           // the settings' mode
    std::optional<bool> migrating;  // a pending switch's target
    int64_t cache_bytes = 0;        // downloaded content of all on-demand drives now
    std::optional<int64_t> cache_limit;
    uint32_t waiting = 0; // queued work over all drives (wraps around)

    friend bool operator==(StreamingInfo const&, StreamingInfo const&) = default;
};

// {"supported","bundled","enabled","migrating","cacheBytes","cacheLimit","waiting"}
std::string streaming_info_json(StreamingInfo const& info);
// {"enabled","supported"}; overlays are never supported here.
std::string overlays_json(bool enabled);

// Each limit 0 (unlimited) to 1 000 000 000 bytes per second; InvalidValue "invalid bandwidth
// limit" otherwise.
Result<Limits> validate_limits(int64_t upload, int64_t download);

class SyncService;

class SyncControls {
public:
    explicit SyncControls(SyncService& service) : m_service(service) { }
    SyncControls(SyncControls const&) = delete;
    SyncControls& operator=(SyncControls const&) = delete;

    // Pauses or resumes every transfer and worker; kept in memory when the save fails.
    void set_paused(bool paused);
    bool is_paused() const;
    Limits bandwidth() const;
    // Saved first; the settings and limiter change only when the save succeeded.
    Result<void> set_bandwidth(int64_t upload, int64_t download);
    // Records a requested switch of mode; InvalidValue "streaming unavailable" when on-demand
    // drives cannot run here.
    Result<void> set_streaming(bool enabled, bool keep_copy);
    StreamingInfo streaming_info() const;
    // InvalidValue "cache limit" for a negative limit; none removes it.
    Result<void> set_stream_cache(std::optional<int64_t> limit);
    // One trim run of the on-demand cache on "stream-cache" when a limit is set.
    void start_stream_cache();
    bool overlays() const;
    Result<void> set_overlays(bool enabled);
    Switches notifications() const;
    Result<void> set_notifications(Switches switches);
    Result<void> set_sync_new_team_drives(bool enabled);
    // The folder of the drive's status row, when it has a row with a folder.
    std::optional<std::string> drive_folder(std::string const& namespace_id) const;

private:
    SyncService& m_service;
};

}
