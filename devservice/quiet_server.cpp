#include "devservice/quiet_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drive::dev {

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_of(time_t seconds, time_t microseconds) { return int(std::min<int64_t>(int64_t(seconds) * 1000 + microseconds / 1000, 1 << 30)); }

void address_text(sockaddr_storage const& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// One connection's socket for all of its requests, read through a small buffer. Reads and
// writes wait at most the server's read and write times, as the library's own stream does.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, int read_ms, int write_ms)
        : m_sock(sock)
        , m_read_ms(read_ms)
        , m_write_ms(write_ms)
    {
    }

    bool is_readable() const override { return m_begin < m_end || wait(POLLIN, m_read_ms); }
    bool is_writable() const override { return wait(POLLOUT, m_write_ms); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (m_begin == m_end) {
            if (!wait(POLLIN, m_read_ms))
                return -1;
            if (size >= sizeof m_buffer)
                return receive(ptr, size);
            auto count = receive(m_buffer, sizeof m_buffer);
            if (count <= 0)
                return count;
            m_begin = 0;
            m_end = size_t(count);
        }
        size_t count = std::min(size, m_end - m_begin);
        std::memcpy(ptr, m_buffer + m_begin, count);
        m_begin += count;
        return ssize_t(count);
    }

    ssize_t write(char const* ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t count;
        do
            count = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
        while (count < 0 && errno == EINTR);
        return count;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getpeername(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            address_text(address, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            address_text(address, ip, port);
    }
    socket_t socket() const override { return m_sock; }

    // Sleeps until the next request begins (true), or the keep-alive time runs out or the server
    // stops (false). A peer that closed counts as a request, whose read then ends the connection.
    bool wait_for_request(std::chrono::milliseconds keep_alive, int stopping) const
    {
        if (m_begin < m_end)
            return true;
        auto deadline = Clock::now() + keep_alive;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fds[2] = { { m_sock, POLLIN, 0 }, { stopping, POLLIN, 0 } };
            int ready = ::poll(fds, 2, int(std::max<int64_t>(left, 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || (fds[1].revents & POLLIN))
                return false;
            return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
    }

private:
    bool wait(short events, int limit_ms) const
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fd { m_sock, events, 0 };
            int ready = ::poll(&fd, 1, int(std::max<int64_t>(left, 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            // A peer that hung up cannot take more bytes; a read still sees what it sent.
            return (fd.revents & events) != 0 && !(events == POLLOUT && (fd.revents & (POLLHUP | POLLERR)));
        }
    }

    ssize_t receive(char* ptr, size_t size)
    {
        ssize_t count;
        do
            count = ::recv(m_sock, ptr, size, 0);
        while (count < 0 && errno == EINTR);
        return count;
    }

    socket_t m_sock;
    int m_read_ms;
    int m_write_ms;
    char m_buffer[4096];
    size_t m_begin = 0;
    size_t m_end = 0;
};

}

QuietServer::QuietServer()
    : m_stopping(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

void QuietServer::stop_quietly()
{
    m_stopped = true;
    uint64_t one = 1;
    if (m_stopping.valid())
        (void)!::write(m_stopping.get(), &one, sizeof one);
    stop();
}

bool QuietServer::process_and_close_socket(socket_t sock)
{
    // An answer leaves in two writes (head, then body). With Nagle's algorithm on, the body
    // waits for the peer's delayed acknowledgement of the head, about 40 ms per request; the
    // library's own no-delay setting does not reach the connections once the server has socket
    // options of its own, so every connection gets it here.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ConnectionStream stream(sock, milliseconds_of(read_timeout_sec_, read_timeout_usec_),
        milliseconds_of(write_timeout_sec_, write_timeout_usec_));
    bool served = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET && !m_stopped; --left) {
        if (!stream.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_), m_stopping.get()))
            break;
        bool connection_closed = false;
        served = process_request(stream, left == 1, connection_closed, {});
        if (!served || connection_closed)
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

}
