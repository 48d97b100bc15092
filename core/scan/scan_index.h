#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/store/node.h"
#include "core/util/content_hash.h"
#include "core/util/uuid.h"

namespace drive {

// One row of a drive's local index as the scanner and the executor's re-checks read and write
// it: what the disk held at `path` when it was last looked at, and which node it is. The
// fields are those of the state store's local index row, in the same order, so the two convert
// field by field.
struct ScanIndexEntry {
    std::string path; // relative to the drive's folder, "/"-separated; the index's key
    Uuid id;
    NodeKind kind = NodeKind::File;
    int64_t size = 0;     // 0 for folders
    int64_t mtime_ns = 0; // 0 for folders
    std::optional<int64_t> inode;
    std::optional<ContentHash> content_hash; // files only, absent until hashed
    std::optional<Uuid> conflict_of;
    std::optional<std::string> conflict_reason; // "edit" or "name", kept as stored

    friend bool operator==(ScanIndexEntry const&, ScanIndexEntry const&) = default;
};

// Keyed by path in byte order, so a folder's entry comes before everything inside it that
// shares its prefix.
using ScanIndex = std::map<std::string, ScanIndexEntry>;

}
