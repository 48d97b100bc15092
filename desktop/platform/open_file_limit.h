#pragma once

// The process's limit of open descriptors. The usual soft limit of 1,024 is easily reached by a
// client that holds databases, watches, connections and the relay's clients at once, and the
// hard limit is what the system allows this user; nothing here calls select(), which cannot
// take descriptors past 1,023.

#include <sys/resource.h>

#include "core/util/result.h"

namespace drive {

struct OpenFileLimit {
    rlim_t soft = 0;
    rlim_t hard = 0;
};

// The soft limit raised to the hard one (RLIM_INFINITY included); the limits now in force.
Result<OpenFileLimit> raise_open_file_limit();

}
