/*
 * Finds the process a thread belongs to by reading its status file in /proc, and gives 0 whenever
 * that cannot be done.
 */
#include "desktop/platform/cloudfiles/process_identity.h"

#include <charconv>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace drive {

uint32_t thread_group_of(pid_t thread_id)
{
    if (thread_id <= 0)
        return 0;
    std::string path = "/proc/" + std::to_string(thread_id) + "/status";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[1024];
    ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (size <= 0)
        return 0;
    std::string_view status(buffer, static_cast<size_t>(size));
    // The leading newline ties the match to the start of a line; the + 6 below skips exactly these
    // six characters.
    auto at = status.find("\nTgid:");
    if (at == std::string_view::npos)
        return 0;
    auto rest = status.substr(at + 6);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    uint32_t group = 0;
    // Parsing stops at the first non-digit, and without any digits group stays 0.
    std::from_chars(rest.data(), rest.data() + rest.size(), group);
    return group;
}

pid_t current_thread_id()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

}
