#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// The processor time one thread has used, found by its name: a loop that should sleep but spins
// shows here whatever the machine's load, where a wall-clock measure would not.
namespace drive::test {

class ThreadCpuTime {
public:
    // The thread named `name` in process `pid`; none when no such thread runs. Its statistics
    // file stays open, so reading works also while that process has no descriptor left.
    static std::optional<ThreadCpuTime> of(std::string const& name, pid_t pid = ::getpid())
    {
        std::error_code error;
        auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
        for (auto const& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream comm(task.path() / "comm");
            std::string thread_name;
            if (!std::getline(comm, thread_name) || thread_name != name)
                continue;
            // schedstat's first field is the time on a processor in nanoseconds; stat has user
            // and system time in clock ticks.
            int fd = ::open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                return ThreadCpuTime(fd, true);
            fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                return ThreadCpuTime(fd, false);
        }
        return std::nullopt;
    }

    ThreadCpuTime(ThreadCpuTime&& other) noexcept
        : m_fd(other.m_fd)
        , m_schedstat(other.m_schedstat)
    {
        other.m_fd = -1;
    }
    ThreadCpuTime& operator=(ThreadCpuTime&& other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = other.m_fd;
            m_schedstat = other.m_schedstat;
            other.m_fd = -1;
        }
        return *this;
    }
    ~ThreadCpuTime()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The user and system time so far; none once the thread has ended.
    std::optional<std::chrono::nanoseconds> read() const
    {
        char buffer[1024];
        ssize_t size = ::pread(m_fd, buffer, sizeof buffer - 1, 0);
        if (size <= 0)
            return std::nullopt;
        std::string text(buffer, static_cast<size_t>(size));
        if (m_schedstat)
            return std::chrono::nanoseconds(std::stoll(text));
        auto close = text.rfind(')');
        if (close == std::string::npos)
            return std::nullopt;
        // After the name: field 3 is the state, 14 utime, 15 stime.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long long ticks = 0;
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index >= 14)
                ticks += std::stoll(field);
        }
        long per_second = ::sysconf(_SC_CLK_TCK);
        return std::chrono::nanoseconds(ticks * (1'000'000'000LL / (per_second > 0 ? per_second : 100)));
    }

private:
    ThreadCpuTime(int fd, bool schedstat)
        : m_fd(fd)
        , m_schedstat(schedstat)
    {
    }

    int m_fd = -1;
    bool m_schedstat = true;
};

}
