/*
 * Lifts the soft descriptor limit to the hard one.
 */
#include "desktop/platform/open_file_limit.h"

#include <cerrno>

namespace drive {

Result<OpenFileLimit> raise_open_file_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return fail(CoreError::from_errno(errno));
    if (limit.rlim_cur != limit.rlim_max) {
        // The hard limit stays as it was, which needs no privilege: soft 1024 and hard 4096 become
        // 4096 and 4096.
        rlimit raised { limit.rlim_max, limit.rlim_max };
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return fail(CoreError::from_errno(errno));
        limit = raised;
    }
    return OpenFileLimit { limit.rlim_cur, limit.rlim_max };
}

}
