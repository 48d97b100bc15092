#pragma once

// A file manager's side of the file-status socket: connects, sends lines and reads the relay's
// lines, each read waiting at most a few seconds.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace drive::test {

class OverlayLineClient {
public:
    // None when nothing listens at `path`.
    static std::optional<OverlayLineClient> connect(std::filesystem::path const& path)
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0)
                ::close(fd);
            return std::nullopt;
        }
        return OverlayLineClient(fd);
    }

    OverlayLineClient(OverlayLineClient&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
        , m_pending(std::move(other.m_pending))
    {
    }
    OverlayLineClient& operator=(OverlayLineClient&&) = delete;
    ~OverlayLineClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool send_line(std::string const& line)
    {
        std::string bytes = line + "\n";
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // The next line without its line feed; none when the relay closed the connection or said
    // nothing for `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto end = m_pending.find('\n'); end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait { m_fd, POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0)
                return std::nullopt;
            char buffer[4096];
            ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return std::nullopt;
            m_pending.append(buffer, size_t(got));
        }
    }

    // Whether the relay closed the connection (within `limit`), reading past any lines.
    bool closed_by_relay(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait { m_fd, POLLIN, 0 };
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            char buffer[4096];
            ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return true;
        }
        return false;
    }

private:
    explicit OverlayLineClient(int fd)
        : m_fd(fd)
    {
    }

    int m_fd;
    std::string m_pending;
};

}
