#pragma once

#include <cstdint>

#include "core/manifest/content_manifest.h"
#include "core/util/result.h"

namespace drive {

// The manifest content_manifest() makes, on the caller's thread alone and in one read of the
// source: for a process that has no threads to give, such as the web client's chunking worker.
// Memory stays within twice max_size, whatever the content's length, and the blocks are cut
// only with max_size bytes ahead (or at the end of the content), so the result is the same
// however the source splits its reads. A read error is returned as it is; block sizes outside
// what the chunker supports fail with Chunking.
Result<ContentManifest> sequential_content_manifest(ByteSource& source, uint64_t min_size, uint64_t avg_size,
    uint64_t max_size);

}
