#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/manifest/content_manifest.h"
#include "core/manifest/manifest_cache.h"

namespace drive {

// A full-sync drive's folder on this computer and the block sizes its content is cut with.
// Every local file operation and the scanner take one; relative paths are resolved under `path`
// with join_local_path.
struct LocalRoot {
    std::string path;
    uint64_t chunk_min = chunk_min_size;
    uint64_t chunk_avg = chunk_avg_size;
    uint64_t chunk_max = chunk_max_size;
    // Manifests the scanner read, for the uploads to reuse; shared by every copy of the root.
    // Absent: every upload reads its file again.
    std::shared_ptr<ManifestCache> manifests;
};

}
