/*
 * Reads each drive's cached size once, then gives the drives in turn a target size and evicts the
 * files their stores pick for it. The remaining excess falls by what was planned, not by what was
 * measured.
 */
#include "desktop/provider/stream_cache.h"

#include <algorithm>

#include "core/stream/hydrate.h"
#include "desktop/cloudfiles/sync_roots.h"
#include "desktop/platform/host/app_events.h"

namespace drive {

namespace {

int64_t cached_bytes(Provider const& provider)
{
    if (!provider.store)
        return 0;
    auto bytes = cache_bytes(*provider.store);
    // Clamped so that a negative figure cannot offset the bytes of other drives.
    return bytes ? std::max<int64_t>(*bytes, 0) : 0;
}

}

void enforce_stream_cache(Providers const& providers, SyncRoots& roots, AppEvents& app, int64_t limit)
{
    auto registered = providers.list();
    std::vector<int64_t> sizes;
    sizes.reserve(registered.size());
    int64_t total = 0;
    for (auto const& provider : registered) {
        sizes.push_back(cached_bytes(*provider));
        total = saturating_add(total, sizes.back());
    }
    int64_t excess = total - std::max<int64_t>(limit, 0);
    for (size_t i = 0; i < registered.size() && excess > 0; ++i) {
        auto const& provider = *registered[i];
        int64_t size = sizes[i];
        // With 1000 MB held, a limit of 600 and 700 in this drive, the excess is 400 and the
        // target 300. A drive of 300 facing an excess of 500 gets target 0 and leaves 200 for the
        // next.
        int64_t target = size - excess >= 1 ? size - excess : 0;
        std::vector<Uuid> ids;
        if (provider.store) {
            if (auto picked = trim_cache(*provider.store, target))
                ids = std::move(*picked);
        }
        for (auto const& id : ids) {
            if (!roots.evict_subtree(provider.root_key, id.to_string()))
                (void)app.emit("native-error", "\"provider.evict\"");
        }
        // The trim is taken to have reached its target: the platform reports each dropped file
        // to the store later.
        excess -= size - target;
    }
}

}
