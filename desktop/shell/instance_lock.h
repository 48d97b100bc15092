#pragma once

// One process per data folder: the program holds an exclusive flock on "instance.lock" there
// for its whole life. The kernel lets the lock go when the process ends, however it ends.

#include <filesystem>

#include "core/util/result.h"

namespace drive {

class InstanceLock {
public:
    // The lock on <data_folder>/instance.lock (created 0600, never through a link). InvalidValue
    // "already running" while another process holds it; Io when the file cannot be opened.
    static Result<InstanceLock> acquire(std::filesystem::path const& data_folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(InstanceLock const&) = delete;
    InstanceLock& operator=(InstanceLock const&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd)
        : m_fd(fd)
    {
    }

    int m_fd = -1;
};

}
