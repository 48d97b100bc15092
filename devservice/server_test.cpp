// A port that something already listens on is refused: the second service must neither share it
// (clients would reach either one at random) nor touch its own data folder.

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devservice/dev_service_fixture.h"
#include "devservice/server.h"
#include "tests/support/program_under_test.h"
#include "tests/support/temporary_folder.h"

namespace drive::dev {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on loopback, on a port the system picks.
class Listener {
public:
    // Every step that fails leaves m_fd at -1, so valid() is the one thing to ask afterwards. The
    // address is zeroed and its port never set: binding to port 0 lets the kernel choose a free
    // one, which getsockname then reads back.
    Listener(int family, bool reuse_port)
    {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        int yes = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The option has to be on the socket before bind, since the kernel decides at bind time
        // whether a port may be shared.
        if (reuse_port)
            ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_storage address {};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        }
        // `length` goes into bind as the size of the address and into getsockname as the room
        // available, so it has to match the family in both calls.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would hold the same descriptor, and the second destructor would close a number that
    // may already belong to another socket.
    Listener(Listener const&) = delete;
    Listener& operator=(Listener const&) = delete;

    bool valid() const { return m_fd >= 0; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(BusyPort, ASecondServiceIsRefusedWithAClearErrorAndLeavesItsDataAlone)
{
    // Runs through all the cases: it is the holder in the first one, and its sign-ins after the
    // loop show that no refused start disturbed it.
    auto first = DevServiceFixture::start();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();

    struct Case {
        char const* what;
        int family;
        bool reuse_port;        // the holder set SO_REUSEPORT, as this service once did
        bool held_by_service;   // the holder is a running devservice
    };
    Case const cases[] = {
        { "a running devservice", AF_INET, true, true },
        { "a listener that allows port sharing", AF_INET, true, false },
        { "a plain listener", AF_INET, false, false },
        { "a listener on ::1 that allows port sharing", AF_INET6, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case and closed at the end of the iteration, after both attempts to
        // take its port.
        std::optional<Listener> listener;
        int port = (*first)->port();
        std::string host = c.family == AF_INET6 ? "[::1]" : "127.0.0.1";
        if (!c.held_by_service) {
            listener.emplace(c.family, c.reuse_port);
            if (!listener->valid()) {
                // Only the IPv6 case may be skipped; without an IPv4 listener the test would pass
                // having proved nothing.
                ASSERT_EQ(c.family, AF_INET6) << "no IPv4 loopback listener";
                continue; // a machine without IPv6 loopback
            }
            port = listener->port();
        }
        auto where = host + ":" + std::to_string(port);

        // The program: a clear line on standard error, status 1, no address printed.
        test::TemporaryFolder data;
        test::ProgramUnderTest second({ DRIVE_DEVSERVICE_BINARY, "--listen", where, "--data", data.path().string() }, {});
        EXPECT_EQ(second.finish(30s), 1);
        // The message is evaluated only when the expectation fails, so front() is not reached on
        // an empty list.
        EXPECT_TRUE(second.lines().empty()) << second.lines().front();
        EXPECT_NE(second.errors().find("cannot listen on " + where + ": the address is already in use"), std::string::npos)
            << second.errors();
        EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "the refused service opened its data";

        // The same in this process.
        test::TemporaryFolder in_process;
        // The program reads "[::1]:PORT", but a ListenAddress holds the bare "::1": start() adds
        // the brackets itself before it checks the address again.
        auto refused = DevServer::start({ c.family == AF_INET6 ? "::1" : "127.0.0.1", port }, in_process.path());
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message().find("already in use"), std::string::npos) << refused.error().to_string();
        EXPECT_TRUE(std::filesystem::is_empty(in_process.path()));
    }

    // The first one still answers every request: nothing was shared out to another process.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE((*first)->sign_in("user-" + std::to_string(i)).has_value()) << i;
}

TEST(BusyPort, APortFreedByAStoppedServiceIsTakenAgainAtOnce)
{
    // Connections the first one served linger in TIME_WAIT; they must not keep the port.
    test::TemporaryFolder data;
    int port = 0;
    {
        // Port 0 lets the system choose, and the second start then asks for exactly that number.
        auto first = DevServer::start({ "127.0.0.1", 0 }, data.path());
        ASSERT_TRUE(first.has_value()) << first.error().to_string();
        auto const& url = (*first)->url();
        port = std::stoi(url.substr(url.rfind(':') + 1));
        httplib::Client client("127.0.0.1", port);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(client.Post("/v1/dev/sign-in", R"({"user":"a"})", "application/json"));
    }
    auto again = DevServer::start({ "127.0.0.1", port }, data.path());
    EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

TEST(BusyPort, AServiceThatCannotOpenItsDataLetsItsPortGo)
{
    test::TemporaryFolder folder;
    // No folder can be created beneath a regular file, so opening the data fails, which start()
    // attempts only after it has bound the port.
    auto not_a_folder = folder.path() / "a-file";
    std::ofstream(not_a_folder) << "not a folder";
    int port = 0;
    {
        // Finds a free port and gives it up at the end of the block. The number must be known
        // beforehand, as a failed start returns no URL to read it from.
        Listener probe(AF_INET, false);
        ASSERT_TRUE(probe.valid());
        port = probe.port();
    }
    auto failed = DevServer::start({ "127.0.0.1", port }, not_a_folder / "data");
    ASSERT_FALSE(failed.has_value());
    // The failure has to come from the data folder; a busy port would fail too, without ever
    // reaching the clean-up under test.
    EXPECT_EQ(failed.error().message().find("already in use"), std::string::npos) << failed.error().to_string();
    // Same port, usable folder, same process: this succeeds only if the failed start closed its
    // listening socket.
    auto next = DevServer::start({ "127.0.0.1", port }, folder.path() / "data");
    EXPECT_TRUE(next.has_value()) << next.error().to_string();
}

}
}
