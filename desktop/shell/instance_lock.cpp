/*
 * Opens the lock file, takes an exclusive flock without waiting, and hands back an owner whose
 * destructor closes the descriptor and so gives up the lock.
 */
#include "desktop/shell/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace drive {

Result<InstanceLock> InstanceLock::acquire(std::filesystem::path const& data_folder)
{
    auto path = data_folder / "instance.lock";
    // Without O_CLOEXEC a program started with exec would inherit the descriptor and could keep
    // the lock held after this process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(CoreError::from_errno(errno));
    // Owning fd before the loop makes the failing returns below close it.
    InstanceLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return fail(CoreError::invalid_value("already running"));
        return fail(CoreError::from_errno(errno));
    }
    return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        // The -1 left behind keeps the moved-from object from closing the descriptor a second
        // time.
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

}
