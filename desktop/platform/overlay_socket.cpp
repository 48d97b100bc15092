#include "desktop/platform/overlay_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "desktop/platform/data_folder.h"

namespace drive {

namespace {

CoreError io_error(int error_number, std::string const& what)
{
    std::error_code code(error_number, std::generic_category());
    return CoreError::io(code, what + ": " + code.message());
}

Result<sockaddr_un> address_of(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return fail(CoreError::invalid_value("socket path too long: " + path.string()));
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// Whether a process still listens at the socket `path`.
bool someone_listens(sockaddr_un const& address)
{
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid())
        return false;
    return ::connect(probe.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
}

}

// A client's socket: written by the relay's broadcasts, read by the accept thread. The socket
// stays open until both have let go.
struct OverlaySocket::Client final : OverlayClient {
    explicit Client(UniqueFd socket)
        : fd(std::move(socket))
    {
    }

    bool write_all(std::string_view bytes) override
    {
        std::lock_guard lock(write_lock);
        if (broken)
            return false;
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t count = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                // Gone, or not reading: waiting would hold up every other client.
                broken = true;
                ::shutdown(fd.get(), SHUT_RDWR);
                return false;
            }
            sent += static_cast<size_t>(count);
        }
        return true;
    }

    UniqueFd fd;
    std::mutex write_lock;
    bool broken = false; // guarded by write_lock
    std::string pending; // partial line read so far; only the accept thread touches it
};

OverlaySocket::Place OverlaySocket::default_place(std::filesystem::path const& data_folder)
{
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return { data_folder / "run" / "overlay.sock", true };
    return { std::filesystem::path(runtime) / "com.velmora.drive" / "overlay.sock", false };
}

Result<std::unique_ptr<OverlaySocket>> OverlaySocket::listen(std::filesystem::path const& path, OverlaySocketHandler& handler)
{
    TRY(ensure_private_folder(path.parent_path()));
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0)
        return fail(io_error(errno, "cannot inspect " + path.parent_path().string()));
    // Another user who owns the folder could swap the socket for one of their own.
    if (folder.st_uid != ::geteuid())
        return fail(io_error(EPERM, "the folder belongs to another user: " + path.parent_path().string()));
    auto address = TRY(address_of(path));
    // Checking for a live socket and replacing a stale one are two steps: without the lock, two
    // processes starting together could each take the other's fresh socket for a stale one.
    std::string lock_path = path.native() + ".lock";
    UniqueFd owner_lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!owner_lock.valid())
        return fail(io_error(errno, "open " + lock_path));
    while (::flock(owner_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return fail(io_error(EADDRINUSE, "the file-status relay runs already at " + path.string()));
        return fail(io_error(errno, "lock " + lock_path));
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode))
            return fail(io_error(EEXIST, "not a socket: " + path.string()));
        if (someone_listens(address))
            return fail(io_error(EADDRINUSE, "the file-status relay runs already at " + path.string()));
        ::unlink(path.c_str());
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid())
        return fail(io_error(errno, "socket"));
    if (::bind(listener.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        return fail(io_error(errno, "bind " + path.string()));
    ::chmod(path.c_str(), 0600);
    if (::listen(listener.get(), 16) != 0)
        return fail(io_error(errno, "listen " + path.string()));
    std::unique_ptr<OverlaySocket> socket(new OverlaySocket(path, std::move(owner_lock), std::move(listener), handler));
    if (!socket->m_wake.valid())
        return fail(io_error(errno, "eventfd"));
    socket->m_thread = std::thread([raw = socket.get()] {
        pthread_setname_np(pthread_self(), "overlay-accept");
        raw->run();
    });
    return socket;
}

OverlaySocket::OverlaySocket(std::filesystem::path path, UniqueFd owner_lock, UniqueFd listener, OverlaySocketHandler& handler)
    : m_path(std::move(path))
    , m_owner_lock(std::move(owner_lock))
    , m_listener(std::move(listener))
    , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_handler(handler)
{
}

OverlaySocket::~OverlaySocket()
{
    stop();
}

void OverlaySocket::stop()
{
    {
        std::lock_guard lock(m_stop_lock);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    m_listener.reset();
    ::unlink(m_path.c_str());
    // Only now may another process take the path.
    m_owner_lock.reset();
}

void OverlaySocket::run()
{
    using Clock = std::chrono::steady_clock;
    // Set while descriptors ran out: the listener stays readable then, and polling it would spin.
    std::optional<Clock::time_point> accept_resumes;
    while (true) {
        int timeout = -1;
        if (accept_resumes) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*accept_resumes - Clock::now());
            if (left.count() <= 0)
                accept_resumes.reset();
            else
                timeout = static_cast<int>(left.count());
        }
        // poll skips a negative descriptor.
        std::vector<pollfd> waits { { m_wake.get(), POLLIN, 0 }, { accept_resumes ? -1 : m_listener.get(), POLLIN, 0 } };
        std::vector<uint64_t> ids;
        for (auto const& [id, client] : m_clients) {
            waits.push_back({ client->fd.get(), POLLIN, 0 });
            ids.push_back(id);
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((waits[0].revents & POLLIN) != 0)
            break;
        if ((waits[1].revents & POLLIN) != 0 && !accept_one())
            accept_resumes = Clock::now() + accept_pause;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (waits[i + 2].revents == 0)
                continue;
            auto it = m_clients.find(ids[i]);
            if (it == m_clients.end())
                continue;
            if (!read_from(ids[i], *it->second)) {
                auto client = std::move(it->second);
                m_clients.erase(it);
                ::shutdown(client->fd.get(), SHUT_RDWR);
                m_handler.client_closed(ids[i]);
            }
        }
    }
    for (auto& [id, client] : m_clients) {
        ::shutdown(client->fd.get(), SHUT_RDWR);
        m_handler.client_closed(id);
    }
    m_clients.clear();
}

bool OverlaySocket::accept_one()
{
    UniqueFd socket(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) {
        // A connection that went away before it was taken, or another wake-up: nothing to wait for.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EPROTO)
            return true;
        // EMFILE, ENFILE, ENOBUFS, ENOMEM: the connection waits in the queue until there is room.
        return false;
    }
    // The folder keeps others out already; the kernel's word on the peer is checked anyway.
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
        return true;
    // Closed unheard: its end of the connection reads the end at once, rather than waiting in
    // the queue for a place that may never come.
    if (m_clients.size() >= max_clients)
        return true;
    auto client = std::make_shared<Client>(std::move(socket));
    uint64_t id = m_handler.client_connected(client);
    if (id == 0)
        return true;
    m_clients.emplace(id, std::move(client));
    return true;
}

bool OverlaySocket::read_from(uint64_t id, Client& client)
{
    char buffer[65536];
    while (true) {
        ssize_t count = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (count == 0)
            return false;
        client.pending.append(buffer, static_cast<size_t>(count));
        size_t start = 0;
        while (true) {
            size_t end = client.pending.find('\n', start);
            if (end == std::string::npos)
                break;
            m_handler.client_line(id, std::string_view(client.pending).substr(start, end - start));
            start = end + 1;
        }
        client.pending.erase(0, start);
        if (client.pending.size() > max_line)
            return false;
    }
}

}
