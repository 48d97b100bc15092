/*
 * Runs real relay sockets in a temporary folder and plays the file-manager clients over plain
 * descriptors. A typical test starts a listener with a handler that records what the accept thread
 * reports, connects, and compares the bytes the client reads with the handler's lists. Those lists
 * change on another thread, so tests wait on the handler's condition variable before checking
 * them. The cases cover taking over the path, refusing other users, and the bounds on slow
 * clients, client count and descriptors.
 */
#include "desktop/platform/overlay_socket.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/thread_cpu_time.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps every client, greets it, records its lines and closes.
class RecordingHandler final : public OverlaySocketHandler {
public:
    uint64_t client_connected(std::shared_ptr<OverlayClient> client) override
    {
        std::lock_guard lock(m_lock);
        // A failed greeting answers 0, which tells the socket not to keep the client; no reference
        // is left and its descriptor closes.
        if (!client->write_all("hello\n"))
            return 0;
        uint64_t id = m_next++;
        m_clients[id] = std::move(client);
        m_changed.notify_all();
        return id;
    }
    void client_line(uint64_t id, std::string_view line) override
    {
        std::lock_guard lock(m_lock);
        m_lines.emplace_back(id, std::string(line));
        m_changed.notify_all();
    }
    void client_closed(uint64_t id) override
    {
        std::lock_guard lock(m_lock);
        m_clients.erase(id);
        m_closed.push_back(id);
        m_changed.notify_all();
    }

    // Writes to every client, dropping those that cannot take it; returns how many took it.
    size_t send_all(std::string const& text)
    {
        // Holding the lock across the writes does not stall the accept thread for long, since
        // write_all never waits for a client.
        std::lock_guard lock(m_lock);
        size_t taken = 0;
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (it->second->write_all(text)) {
                taken++;
                ++it;
            } else {
                // This drops only the handler's reference. write_all has already shut the
                // connection down, so the accept thread notices the end and still calls
                // client_closed, where erasing the absent id does nothing and the id is recorded.
                it = m_clients.erase(it);
            }
        }
        return taken;
    }

    // The condition runs with m_lock held, so it may read the fields directly but must not call
    // clients() or send_all(), which would lock the same mutex again. After 10 seconds the
    // condition's last value is returned.
    template<typename Condition>
    bool wait_for(Condition condition)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return condition(); });
    }

    size_t clients()
    {
        std::lock_guard lock(m_lock);
        return m_clients.size();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<uint64_t, std::shared_ptr<OverlayClient>> m_clients;
    std::vector<std::pair<uint64_t, std::string>> m_lines;
    std::vector<uint64_t> m_closed;
    // Starts at 1 because the socket takes an id of 0 as a refusal.
    uint64_t m_next = 1;
};

// Returns a blocking descriptor that the caller closes, or -1. Success only means that the kernel
// queued the connection: the accept thread may not have seen it yet, so tests wait for the
// greeting or the handler before relying on it.
int connect_to(fs::path const& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `count` bytes came or nothing more comes within a second.
std::string read_some(int fd, size_t count)
{
    std::string received;
    char buffer[65536];
    while (received.size() < count) {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll(&wait, 1, 1000) <= 0)
            break;
        // Asking for no more than is still missing leaves the bytes of a following message in the
        // socket for the next call.
        ssize_t size = ::read(fd, buffer, std::min(sizeof buffer, count - received.size()));
        if (size <= 0)
            break;
        received.append(buffer, static_cast<size_t>(size));
    }
    return received;
}

class OverlaySocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        m_base = fs::temp_directory_path() / ("overlay-socket-" + std::to_string(::getpid()) + "-"
                     + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_base);
        // The parent folder is not made here: listen() creates it, and tests that need it earlier
        // create it themselves.
        m_path = m_base / "com.velmora.drive" / "overlay.sock";
    }
    void TearDown() override { fs::remove_all(m_base); }

    fs::path m_base;
    fs::path m_path;
    // As a member of the fixture it outlives the sockets declared in the test bodies, as listen()
    // requires.
    RecordingHandler m_handler;
};

TEST_F(OverlaySocketTest, ClientsOfThisUserAreGreetedAndHeard)
{
    auto socket = OverlaySocket::listen(m_path, m_handler);
    ASSERT_TRUE(socket) << socket.error().to_string();
    struct stat status {};
    ASSERT_EQ(::stat(m_path.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    int fd = connect_to(m_path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_some(fd, 6), "hello\n");
    std::string query = R"({"event":"query","paths":["/a"]})";
    // The 5 extra bytes are the line feed and "part", the start of a second line that is never
    // finished.
    ASSERT_EQ(::write(fd, (query + "\npart").data(), query.size() + 5), static_cast<ssize_t>(query.size() + 5));
    ASSERT_TRUE(m_handler.wait_for([&] { return m_handler.m_lines.size() == 1; }));
    EXPECT_EQ(m_handler.m_lines[0].second, query);
    ::close(fd);
    ASSERT_TRUE(m_handler.wait_for([&] { return m_handler.m_closed.size() == 1; }));
    EXPECT_EQ(m_handler.m_lines.size(), 1u) << "a line without its line feed is not a line";

    (*socket)->stop();
    EXPECT_FALSE(fs::exists(m_path));
}

TEST_F(OverlaySocketTest, AStaleSocketIsReplacedALiveOneAndOtherFilesAreNot)
{
    {
        auto first = OverlaySocket::listen(m_path, m_handler);
        ASSERT_TRUE(first);
        RecordingHandler other;
        // flock belongs to the open file, not the process, so a second listen() in this same
        // process meets the held lock just as another process would.
        auto second = OverlaySocket::listen(m_path, other);
        ASSERT_FALSE(second) << "one relay at a time";
        EXPECT_EQ(second.error().io_code(), std::errc::address_in_use);
    }
    // A socket file left behind by a process that is gone.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, and closing the descriptor does not remove it. With nobody
    // listening, a connection to it is refused, which is how listen() tells that it is stale.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    auto replaced = OverlaySocket::listen(m_path, m_handler);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    (*replaced)->stop();

    // stop() removed the socket file, so this creates an ordinary file at the path.
    std::ofstream(m_path) << "not a socket";
    EXPECT_FALSE(OverlaySocket::listen(m_path, m_handler));
    EXPECT_TRUE(fs::is_regular_file(m_path));
}

TEST_F(OverlaySocketTest, AnotherProcessStartingUpKeepsItsSocket)
{
    // The other process holds the lock and has bound its socket, but does not answer yet (it
    // has not reached listen): from outside that looks like a stale file.
    fs::create_directories(m_path.parent_path());
    int starting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(starting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int lock = ::open((m_path.native() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // With the lock held here, listen() gives up before it looks at the socket file. Without it,
    // the refused connection would make the file look stale and it would be unlinked.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(m_path.c_str(), &before), 0);

    auto second = OverlaySocket::listen(m_path, m_handler);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().io_code(), std::errc::address_in_use);
    struct stat after {};
    ASSERT_EQ(::lstat(m_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the starting process's socket is still the one at the path";
    // The descriptor bound earlier starts listening now; reaching it through the path shows that
    // the path still leads to it.
    ASSERT_EQ(::listen(starting, 4), 0);
    int fd = connect_to(m_path);
    EXPECT_GE(fd, 0);
    ::close(fd);

    // Once that process is gone (its lock with it), its file is stale and replaced.
    ::close(starting);
    ::close(lock);
    auto replaced = OverlaySocket::listen(m_path, m_handler);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    fd = connect_to(m_path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_some(fd, 6), "hello\n");
    ::close(fd);
    (*replaced)->stop();
    EXPECT_FALSE(fs::exists(m_path));
}

TEST_F(OverlaySocketTest, AFolderOfAnotherUserIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    fs::create_directories(m_path.parent_path());
    // Any id other than the effective user's would do, as the folder's owner is compared with
    // that.
    ASSERT_EQ(::chown(m_path.parent_path().c_str(), 65534, 65534), 0);
    ::chmod(m_path.parent_path().c_str(), 0700);
    auto socket = OverlaySocket::listen(m_path, m_handler);
    ASSERT_FALSE(socket) << "its owner could put a socket of their own in our place";
    EXPECT_FALSE(fs::exists(m_path));
}

TEST_F(OverlaySocketTest, AnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    auto socket = OverlaySocket::listen(m_path, m_handler);
    ASSERT_TRUE(socket);
    // Open the way so that only the peer check stands between the other user and the relay.
    ::chmod(m_path.parent_path().c_str(), 0711);
    ::chmod(m_path.c_str(), 0777);
    // Only the forking thread exists in the child, so it must leave through _exit: destroying
    // `socket` there would try to join an accept thread that is not running and would remove the
    // parent's socket file.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int fd = connect_to(m_path);
        if (fd < 0)
            ::_exit(3);
        char byte;
        pollfd wait { fd, POLLIN, 0 };
        // Closed without a greeting: the read sees the end at once.
        ::_exit(::poll(&wait, 1, 5000) == 1 && ::read(fd, &byte, 1) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code names the step that failed: 2 for changing user, 3 for connecting, 4 for not
    // seeing the end of the connection.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The peer check comes before client_connected, so the handler never hears of the refused
    // connection.
    EXPECT_EQ(m_handler.clients(), 0u);
}

TEST_F(OverlaySocketTest, ASlowClientIsDroppedAndHoldsUpNoOne)
{
    auto socket = OverlaySocket::listen(m_path, m_handler);
    ASSERT_TRUE(socket);
    int slow = connect_to(m_path);
    int reader = connect_to(m_path);
    // Both must be registered before the first broadcast, or a client accepted later would miss
    // messages.
    ASSERT_TRUE(m_handler.wait_for([&] { return m_handler.m_clients.size() == 2; }));
    ASSERT_EQ(read_some(reader, 6), "hello\n");

    std::string message(64 * 1024, 'x');
    message.back() = '\n';
    size_t received = 0;
    auto started = std::chrono::steady_clock::now();
    // 200 messages of 65,536 bytes make 13,107,200 bytes, meant to be far more than the socket
    // buffer of a client that never reads.
    for (int i = 0; i < 200; ++i) {
        m_handler.send_all(message);
        // Taking each message in full before the next is sent keeps room in this client's buffer,
        // so it is not dropped as slow too.
        received += read_some(reader, message.size()).size();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(received, 200 * message.size()) << "the reading client got every message";
    // The closing is reported later, on the accept thread, after write_all has shut the socket
    // down.
    ASSERT_TRUE(m_handler.wait_for([&] { return m_handler.m_closed.size() == 1; })) << "the slow one was dropped";
    EXPECT_EQ(m_handler.clients(), 1u);

    // A line longer than the limit ends that connection.
    std::string endless(OverlaySocket::max_line + 100, 'y');
    ::send(reader, endless.data(), endless.size(), MSG_NOSIGNAL);
    // Those 1,048,676 bytes hold no line feed, so they collect as one pending line until it passes
    // 1,048,576 and read_from gives the client up. It is the second closing, after the slow
    // client's.
    ASSERT_TRUE(m_handler.wait_for([&] { return m_handler.m_closed.size() == 2; }));
    ::close(slow);
    ::close(reader);
}

TEST_F(OverlaySocketTest, ClientsPastTheCapAreClosedAtOnce)
{
    auto socket = OverlaySocket::listen(m_path, m_handler);
    ASSERT_TRUE(socket);
    std::vector<int> kept;
    for (size_t i = 0; i < OverlaySocket::max_clients; ++i) {
        kept.push_back(connect_to(m_path));
        // Waiting for each greeting makes sure the client holds its place before the next
        // connects, so exactly 64 places are taken when the loop ends.
        ASSERT_EQ(read_some(kept.back(), 6), "hello\n") << "client " << i;
    }
    // Without the cap each would cost this process a descriptor for as long as it stays.
    std::vector<int> turned_away;
    for (int i = 0; i < 20; ++i) {
        turned_away.push_back(connect_to(m_path));
        // Connecting still succeeds past the cap: the connection is accepted and then closed,
        // which the client sees as an end of data with no greeting.
        ASSERT_GE(turned_away.back(), 0);
        char byte;
        pollfd wait { turned_away.back(), POLLIN, 0 };
        ASSERT_EQ(::poll(&wait, 1, 10'000), 1);
        EXPECT_EQ(::read(turned_away.back(), &byte, 1), 0) << "ended unheard";
    }
    EXPECT_EQ(m_handler.clients(), OverlaySocket::max_clients);
    // The kept clients are still served.
    EXPECT_EQ(m_handler.send_all("still\n"), OverlaySocket::max_clients);
    EXPECT_EQ(read_some(kept.front(), 6), "still\n");

    // A place that frees up is taken by the next one.
    ::close(kept.back());
    kept.pop_back();
    // The 20 turned away never reached the handler, so this is the first closing it records. The
    // socket forgets a client before reporting it closed, so the place is free by now.
    ASSERT_TRUE(m_handler.wait_for([&] { return m_handler.m_closed.size() == 1; }));
    kept.push_back(connect_to(m_path));
    EXPECT_EQ(read_some(kept.back(), 6), "hello\n");
    for (int fd : kept)
        ::close(fd);
    for (int fd : turned_away)
        ::close(fd);
}

TEST_F(OverlaySocketTest, OutOfDescriptorsAcceptingRestsAWhile)
{
    auto socket = OverlaySocket::listen(m_path, m_handler);
    ASSERT_TRUE(socket);
    // The client's own descriptor is made first; then this process, which the socket's thread
    // is part of, uses up every other one.
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The thread names itself once it runs.
    auto accept_thread = test::ThreadCpuTime::of("overlay-accept");
    // Up to 1,000 tries 10 ms apart, about 10 seconds, for the thread to start and take its name.
    for (int i = 0; !accept_thread && i < 1000; ++i) {
        std::this_thread::sleep_for(10ms);
        accept_thread = test::ThreadCpuTime::of("overlay-accept");
    }
    ASSERT_TRUE(accept_thread);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // A soft limit of at most 512 keeps the filling short. The hard limit is left alone so that
    // the old soft limit can be set again without privilege.
    rlimit low { std::min<rlim_t>(old.rlim_max, 512), old.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Each dup takes one free descriptor, until the process has none left for accept4.
    for (int fd; (fd = ::dup(client)) >= 0;)
        fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    // Connecting needs no new descriptor on this side, and the kernel queues the connection until
    // the accept thread can take it.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "queued";
    auto before = accept_thread->read();
    std::this_thread::sleep_for(1s);
    auto after = accept_thread->read();
    // Descriptors and limit are given back before the checks, so that a failed one does not leave
    // later tests without any.
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(before && after);
    // Trying again at once would keep a core busy for the whole second.
    EXPECT_LT(*after - *before, 100ms) << "the accept thread spins while it cannot take the client";

    // Accepting resumes at most about 500 ms after the last failed try, within the second that
    // read_some waits.
    EXPECT_EQ(read_some(client, 6), "hello\n") << "taken once descriptors are free again";
    ::close(client);
}

}
}
