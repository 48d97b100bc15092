#pragma once

// The limit on the downloaded content of on-demand drives.

#include <cstdint>

#include "desktop/provider/providers.h"

namespace drive {

// One trim run: dehydrates the least recently fetched files of the registered drives until
// their downloaded content fits in `limit` bytes. Reports its own failures.
void enforce_stream_cache(Providers const& providers, int64_t limit);

}
