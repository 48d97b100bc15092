#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/model/node.h"
#include "core/util/result.h"

struct stat;

namespace drive {

// What is at one path on this computer, as every reader of a synced folder records it.
struct LocalMetadata {
    NodeKind kind = NodeKind::File;
    uint64_t size = 0;            // 0 for a folder, a link and a special file
    int64_t mtime_ns = 0;         // 0 before 1970; -1 for entries that are never read (links, special files)
    std::optional<int64_t> inode; // the file system's number of a file or folder; absent otherwise

    friend bool operator==(LocalMetadata const&, LocalMetadata const&) = default;
};

// A file time as nanoseconds since the epoch: 0 before 1970, saturated far in the future.
int64_t time_ns_since_epoch(int64_t seconds, int64_t nanoseconds);

// The record of an lstat(2) result. A symbolic link, and any entry that is neither a regular file
// nor a folder (FIFO, socket, device), is a file of size 0 and mtime -1, so it is never opened or
// hashed.
LocalMetadata metadata_of(struct stat const& status);

// Whether `status` is a regular file or a folder, the only entries ever synced.
bool is_file_or_folder(struct stat const& status);

// What is at `relative` under `root`, without following a final symbolic link. Nothing there is
// an absent result, not an error; other failures are Io; a path that breaks join_local_path's
// rules is InvalidValue.
Result<std::optional<LocalMetadata>> local_metadata(std::string_view root, std::string_view relative);

}
