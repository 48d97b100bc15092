/*
 * Wraps read(2) and write(2) so that failures come back as a Result and interrupted calls are
 * repeated.
 */
#include "core/fs/fd_io.h"

#include <cerrno>
#include <unistd.h>

namespace drive {

namespace {

// One successful read ends the loop, even a short one, so filling a buffer may take several calls.
Result<size_t> read_into(int fd, void* data, size_t size)
{
    for (;;) {
        ssize_t count = ::read(fd, data, size);
        if (count >= 0)
            return size_t(count);
        if (errno != EINTR)
            return fail(CoreError::from_errno(errno));
    }
}

}

Result<size_t> read_some(int fd, std::span<uint8_t> buffer) { return read_into(fd, buffer.data(), buffer.size()); }

Result<size_t> read_some(int fd, std::span<char> buffer) { return read_into(fd, buffer.data(), buffer.size()); }

Result<void> write_all(int fd, std::span<uint8_t const> bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::from_errno(errno));
        }
        // A write may be partial: 4 of 10 bytes written leaves 6 for the next round.
        bytes = bytes.subspan(size_t(written));
    }
    return {};
}

}
