/*
 * Identifies an open file by the device and inode numbers that fstat reports, or returns the errno
 * as an hresult error.
 */
#include "desktop/platform/cloudfiles/file_key.h"

#include <cerrno>
#include <sys/stat.h>

#include "desktop/platform/cloudfiles/cf_result.h"

namespace drive {

Result<FileKey> file_key_of(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return fail(hresult_from_errno_error(errno));
    return FileKey { static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino) };
}

}
