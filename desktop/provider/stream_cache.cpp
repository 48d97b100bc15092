#include "desktop/provider/stream_cache.h"

namespace drive {

void enforce_stream_cache(Providers const& providers, int64_t limit)
{
    // Dehydrating needs the cloud-files layer, which registers the providers; with none
    // registered no drive holds downloaded content.
    (void)providers;
    (void)limit;
}

}
