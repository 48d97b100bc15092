#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace drive {

// What a program run by run_bounded printed and how it ended.
struct BoundedRunResult {
    bool exited = false;   // ended by exit() rather than by a signal
    int exit_status = 0;   // with `exited`
    int signal = 0;        // without `exited`
    std::string output;    // standard output, cut at the limit given
};

// Runs `arguments` (argv[0] is the program's path; no shell, no search of PATH) with standard
// input and error on /dev/null, in a process group of its own, and collects its standard
// output up to `output_limit` bytes (the rest is read and dropped). When it has not ended
// within `time_limit` the whole group is killed and the run fails with a text that says so.
// Io when the program cannot be started.
Result<BoundedRunResult> run_bounded(std::vector<std::string> const& arguments, std::chrono::milliseconds time_limit,
    size_t output_limit);

}
