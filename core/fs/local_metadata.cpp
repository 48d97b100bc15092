/*
 * Turns stat results into the record kept for a synced path; local_metadata checks the path, looks
 * it up and hands the result to metadata_of.
 */
#include "core/fs/local_metadata.h"

#include <cerrno>
#include <limits>
#include <sys/stat.h>

#include "core/model/local_path.h"

namespace drive {

int64_t time_ns_since_epoch(int64_t seconds, int64_t nanoseconds)
{
    if (seconds < 0)
        return 0;
    // The limit is 9223372036 seconds. That last second fits only in part, so it saturates too,
    // and adding the nanoseconds below cannot overflow.
    if (seconds >= std::numeric_limits<int64_t>::max() / 1'000'000'000)
        return std::numeric_limits<int64_t>::max();
    return seconds * 1'000'000'000 + nanoseconds;
}

bool is_file_or_folder(struct stat const& status) { return S_ISDIR(status.st_mode) || S_ISREG(status.st_mode); }

LocalMetadata metadata_of(struct stat const& status)
{
    LocalMetadata metadata;
    if (S_ISDIR(status.st_mode)) {
        // The size stays 0, since what st_size holds for a folder depends on the file system.
        metadata.kind = NodeKind::Folder;
    } else if (S_ISREG(status.st_mode)) {
        metadata.size = uint64_t(status.st_size);
    } else {
        // Links are never followed; FIFOs, sockets and devices are never opened (opening a FIFO
        // blocks forever). Both stand as an unreadable file.
        metadata.mtime_ns = -1;
        // Returns before the inode is set, leaving it absent.
        return metadata;
    }
    metadata.mtime_ns = time_ns_since_epoch(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    metadata.inode = static_cast<int64_t>(status.st_ino);
    return metadata;
}

Result<std::optional<LocalMetadata>> local_metadata(std::string_view root, std::string_view relative)
{
    auto path = TRY(join_local_path(root, relative));
    struct stat status;
    // With lstat a final link is described itself, even when its target is gone.
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<LocalMetadata>();
        return fail(CoreError::from_errno(errno));
    }
    return std::optional(metadata_of(status));
}

}
