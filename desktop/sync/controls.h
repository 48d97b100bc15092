#pragma once

// Records and checks of the user's controls over syncing; the operations themselves are the
// sync service's (sync_service.h).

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

}
