#include "core/fs/folder_identity.h"

#include <cerrno>
#include <sys/stat.h>

namespace drive {

Result<std::optional<FolderIdentity>> folder_identity(std::filesystem::path const& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        // ENOTDIR: a file stands where one of the path's folders should be; ELOOP: a link that
        // leads back to itself never reaches a folder.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return std::optional<FolderIdentity>();
        return fail(CoreError::from_errno(errno));
    }
    if (!S_ISDIR(status.st_mode))
        return std::optional<FolderIdentity>();
    return std::optional(FolderIdentity { static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino) });
}

}
