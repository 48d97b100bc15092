// Keep-alive connections of the service's HTTP server: served one request after another however
// long they idle in between, closed at their keep-alive deadline or when the server stops, and
// not woken while they wait.

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/fs/unique_fd.h"
#include "devservice/quiet_server.h"

namespace drive::dev {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a real server on its own thread and talks to it over raw sockets, so a test decides when
// bytes are sent and sees when the connection is closed. A test calls start with its keep-alive
// time first; TearDown stops whatever is still running.
class QuietServerTest : public ::testing::Test {
protected:
    void start(time_t keep_alive_seconds)
    {
        m_server.Get("/hello", [](httplib::Request const&, httplib::Response& response) { response.set_content("hello", "text/plain"); });
        m_server.set_keep_alive_timeout(keep_alive_seconds);
        // The system picks a free port, so test runs side by side do not collide. The socket is
        // bound before the thread starts, so the port is known here.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits for the listening loop, so that a test which ends quickly stops a server that is
        // really running.
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    void TearDown() override
    {
        // Not joinable when the test has already joined the thread itself or start failed before
        // making it. A thread still joinable at destruction would terminate the process.
        if (m_thread.joinable()) {
            m_server.stop_quietly();
            m_thread.join();
        }
    }

    UniqueFd connect_to_server() const
    {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(m_port));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return UniqueFd();
        return fd;
    }

    // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of a SIGPIPE that would end the test program.
    static bool send_text(int fd, std::string const& text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }

    // Reads until `answers` complete answers of "hello" arrived; the text read, or less at EOF or
    // after `limit`.
    static std::string read_answers(int fd, int answers, std::chrono::milliseconds limit = 10s)
    {
        std::string text;
        auto deadline = Clock::now() + limit;
        // Looks for the blank line that ends the head together with the body, so a head alone does
        // not count. The whole text is searched again each time, because an answer may be split
        // across reads.
        auto complete = [&] {
            int count = 0;
            for (size_t at = text.find("\r\n\r\nhello"); at != std::string::npos; at = text.find("\r\n\r\nhello", at + 1))
                ++count;
            return count >= answers;
        };
        while (!complete() && Clock::now() < deadline) {
            pollfd ready { fd, POLLIN, 0 };
            // Waits in slices of 100 ms, so the loop gets back to its deadline even when nothing
            // arrives.
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[4096];
            auto count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            text.append(buffer, size_t(count));
        }
        return text;
    }

    // How long until the server closes `fd` (EOF), or none within `limit`.
    static std::optional<Clock::duration> time_to_close(int fd, std::chrono::milliseconds limit)
    {
        auto started = Clock::now();
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, int(limit.count())) <= 0)
            return std::nullopt;
        char byte;
        // A readable socket that yields zero bytes is at EOF. A stray byte or an error such as a
        // reset is not the orderly close asked for, so it gives none.
        if (::recv(fd, &byte, 1, 0) != 0)
            return std::nullopt;
        return Clock::now() - started;
    }

    QuietServer m_server;
    int m_port = 0;
    std::thread m_thread;
};

constexpr char const* request = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(QuietServerTest, AConnectionIsServedAgainAfterIdlingAndAnswersPipelinedRequests)
{
    start(5);
    auto fd = connect_to_server();
    ASSERT_TRUE(fd.valid());
    // All three rounds use the same socket, and each pause stays well under the five-second
    // keep-alive, so every request must be answered on the one connection.
    for (auto idle : { 0ms, 300ms, 1200ms }) {
        std::this_thread::sleep_for(idle);
        ASSERT_TRUE(send_text(fd.get(), request));
        EXPECT_NE(read_answers(fd.get(), 1).find("hello"), std::string::npos) << "after idling " << idle.count() << " ms";
    }
    // Two requests in one write: the second is already read along with the first and must not
    // wait for bytes that will never come.
    ASSERT_TRUE(send_text(fd.get(), std::string(request) + request));
    // The three-second limit ends before the five-second keep-alive does, so a server asleep on
    // the socket with the second request in its buffer fails the check below.
    auto both = read_answers(fd.get(), 2, 3s);
    // The inner search finds the first "hello" and the outer one starts a character later, so two
    // separate bodies are needed.
    EXPECT_NE(both.find("hello", both.find("hello") + 1), std::string::npos) << both;
}

TEST_F(QuietServerTest, AnIdleConnectionClosesAtItsKeepAliveDeadline)
{
    start(1);
    auto fd = connect_to_server();
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_text(fd.get(), request));
    ASSERT_NE(read_answers(fd.get(), 1).find("hello"), std::string::npos);
    auto closed = time_to_close(fd.get(), 10s);
    ASSERT_TRUE(closed.has_value()) << "the idle connection stayed open";
    // Slightly under the full second, because the server begins its wait before this thread has
    // read the answer and started its own clock.
    EXPECT_GE(*closed, 900ms);
}

TEST_F(QuietServerTest, StoppingClosesIdleConnectionsAtOnce)
{
    // A keep-alive of 60 seconds is far beyond the 10 allowed below, so a stop that waited for the
    // deadline could not pass.
    start(60);
    auto fd = connect_to_server();
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_text(fd.get(), request));
    ASSERT_NE(read_answers(fd.get(), 1).find("hello"), std::string::npos);
    auto started = Clock::now();
    m_server.stop_quietly();
    // Joining shows that the server has finished, and it leaves TearDown nothing to do.
    m_thread.join();
    EXPECT_LT(Clock::now() - started, 10s) << "the stop waited for the idle connection's deadline";
    EXPECT_TRUE(time_to_close(fd.get(), 1s).has_value());
}

// Voluntary context switches of every thread of this process so far.
long switches_of_process()
{
    long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    while (auto* entry = ::readdir(tasks)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        // Matching from the start of the line leaves out "nonvoluntary_ctxt_switches:". The label
        // is 24 characters long, and stol skips the blank space before the number.
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stol(line.substr(24));
    }
    ::closedir(tasks);
    return total;
}

TEST_F(QuietServerTest, IdleConnectionsAreNotWokenWhileTheyWait)
{
    // The 30-second keep-alive far outlasts the measurement, so no deadline wakes a connection
    // during it.
    start(30);
    std::vector<UniqueFd> connections;
    for (int index = 0; index < 4; ++index) {
        connections.push_back(connect_to_server());
        ASSERT_TRUE(send_text(connections.back().get(), request));
        // Once the answer is read, the connection has nothing left to do but wait, so the work of
        // serving it stays mostly out of the count.
        ASSERT_NE(read_answers(connections.back().get(), 1).find("hello"), std::string::npos);
    }
    // Checking each socket every 11 ms would be about 180 wake-ups in this half second.
    auto before = switches_of_process();
    std::this_thread::sleep_for(500ms);
    auto after = switches_of_process();
    // The count covers the whole process, so the limit leaves room for this thread's own sleep and
    // the server's other threads, yet is far below 180.
    EXPECT_LT(after - before, 20);
}

}
}
