/*
 * Asks the file system for its free bytes, climbing from the path to the first ancestor that can
 * be examined.
 */
#include "desktop/platform/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace drive {

std::optional<uint64_t> free_space(std::filesystem::path const& path)
{
    auto current = path;
    for (;;) {
        struct stat status {};
        if (::stat(current.c_str(), &status) == 0) {
            struct statvfs volume {};
            if (::statvfs(current.c_str(), &volume) != 0)
                return std::nullopt;
            return uint64_t(volume.f_bavail) * uint64_t(volume.f_frsize);
        }
        auto parent = current.parent_path();
        // The climb ends at "/", its own parent, or when a relative path runs out: "a/b", "a",
        // then empty.
        if (parent.empty() || parent == current)
            return std::nullopt;
        current = std::move(parent);
    }
}

}
