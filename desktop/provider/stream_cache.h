#pragma once

// The limit on the downloaded content of on-demand drives.

#include <cstdint>

#include "desktop/provider/providers.h"

namespace drive {

class AppEvents;
class SyncRoots;

// One trim run ("stream-cache"): when the registered drives' cached files add up to more than
// `limit` bytes, walks the drives in root key order, asking each in turn to give up as much of
// the excess as it can (at most all it holds), and drops the content of the files its store
// picks (least recently fetched first; never pinned files or files with queued writes) through
// the drive's sync root. A drive whose cached size cannot be read counts 0 and is asked to keep
// nothing without lowering the excess. Each file that cannot be dropped sends "native-error"
// "provider.evict"; the run goes on. The store forgets a file only when the platform reports
// that its content is gone.
void enforce_stream_cache(Providers const& providers, SyncRoots& roots, AppEvents& app, int64_t limit);

}
