#pragma once

#include <system_error>

#include "core/util/core_error.h"

// Io errors of local files that have no errno of their own.
namespace drive {

std::error_category const& local_file_category();

// "not a regular file": a link, folder, FIFO, socket or device where a file was to be read.
CoreError not_regular_file_error();
bool is_not_regular_file(CoreError const& error);

// "unexpected end of file": a file ended before the bytes asked for.
CoreError unexpected_end_error();
bool is_unexpected_end(CoreError const& error);

}
