#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/util/result.h"

namespace drive {

// read(2) until it returns something other than EINTR; Io on failure. 0 is the end.
Result<size_t> read_some(int fd, std::span<uint8_t> buffer);
Result<size_t> read_some(int fd, std::span<char> buffer);

// write(2) until every byte is written, retrying EINTR; Io on failure.
Result<void> write_all(int fd, std::span<uint8_t const> bytes);

}
