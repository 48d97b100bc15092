/*
 * Checks the exact bytes clients receive from an OverlayServer that sits on a real Overlay model.
 * Most tests call the server directly on the test's thread with recording clients, and empty out
 * the greeting with take() before the step they examine. One test runs the relay thread, and
 * another goes through a real Unix socket. Changes to the model reach the clients only when a test
 * publishes them or a relay runs.
 */
#include "desktop/shell/overlay_server.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace drive {
namespace {

using namespace std::chrono_literals;

// A client that keeps what it is sent, or refuses it like a client whose buffer is full.
class RecordingClient final : public OverlayClient {
public:
    // Returning false is the refusal that makes the server drop this client.
    bool write_all(std::string_view bytes) override
    {
        std::lock_guard lock(m_lock);
        if (m_full)
            return false;
        m_received += bytes;
        return true;
    }
    std::string take()
    {
        std::lock_guard lock(m_lock);
        // Leaves the buffer empty, so each call shows just what arrived since the one before.
        return std::exchange(m_received, {});
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> result;
        std::string all = take();
        for (size_t start = 0; start < all.size();) {
            // Relies on every message ending in a line feed. For "a\nb\n" the starts are 0, 2 and
            // 4, which gives "a" and "b" and ends the loop.
            size_t end = all.find('\n', start);
            result.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    void set_full(bool full)
    {
        std::lock_guard lock(m_lock);
        m_full = full;
    }

private:
    std::mutex m_lock;
    std::string m_received;
    bool m_full = false;
};

// One byte is enough to tell the roots of a test apart.
Uuid namespace_id(uint8_t n)
{
    Uuid id;
    id.bytes[15] = n;
    return id;
}

class OverlayServerTest : public ::testing::Test {
protected:
    // Each test has a fresh server, so the first client to join has id 1, the second id 2. The
    // greeting is already in the client's buffer on return.
    std::shared_ptr<RecordingClient> join()
    {
        auto client = std::make_shared<RecordingClient>();
        EXPECT_NE(m_server->client_connected(client), 0u);
        return client;
    }

    std::shared_ptr<Overlay> m_model = std::make_shared<Overlay>();
    bool m_save_works = true;
    std::vector<bool> m_saved;
    // The callback uses m_save_works and m_saved through `this`; they are declared before the
    // server, so they exist before it and outlive the fixture's reference to it. A failed save
    // returns before it is recorded, so m_saved lists successful saves only.
    std::shared_ptr<OverlayServer> m_server = std::make_shared<OverlayServer>(m_model, true, [this](bool enabled) -> Result<void> {
        if (!m_save_works)
            return fail(CoreError::from_errno(ENOSPC));
        m_saved.push_back(enabled);
        return {};
    });
};

TEST_F(OverlayServerTest, ANewClientGetsRootsAndLabelsFirst)
{
    // Added in reverse order, and the labels below too, to show that the output is sorted whatever
    // the order of arrival.
    m_model->add_root(namespace_id(2), "/home/u/Tarvik Drive/Work");
    m_model->add_root(namespace_id(1), "/home/u/Tarvik Drive/Personal");
    m_server->set_labels({ { "synced", "Up to date" }, { "error", "Error" } });
    auto client = join();
    auto lines = client->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"enabled":true,"event":"roots","roots":["/home/u/Tarvik Drive/Personal","/home/u/Tarvik Drive/Work"]})");
    EXPECT_EQ(lines[1], R"({"event":"labels","labels":{"error":"Error","synced":"Up to date"}})");
}

TEST_F(OverlayServerTest, TheSwitchAndTheLabelsAreSentOnlyWhenTheyChange)
{
    m_model->add_root(namespace_id(1), "/d");
    auto client = join();
    client->take();

    ASSERT_TRUE(m_server->set_enabled(false));
    EXPECT_EQ(client->take(), "{\"enabled\":false,\"event\":\"roots\",\"roots\":[]}\n");
    ASSERT_TRUE(m_server->set_enabled(false));
    EXPECT_EQ(client->take(), "") << "the same value twice sends nothing";
    ASSERT_TRUE(m_server->set_enabled(true));
    EXPECT_EQ(client->take(), "{\"enabled\":true,\"event\":\"roots\",\"roots\":[\"/d\"]}\n");
    // Three saves but two messages: the repeated false was saved again, though it was not sent.
    EXPECT_EQ(m_saved, (std::vector<bool> { false, false, true }));

    // With the save failing, set_enabled returns before it touches the switch, so badges stay on
    // and nothing is sent.
    m_save_works = false;
    auto refused = m_server->set_enabled(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "overlay settings could not be saved");
    EXPECT_TRUE(m_server->enabled());
    EXPECT_EQ(client->take(), "");

    // "notRunning" is empty on purpose: it must appear in the message, while label() reports it as
    // absent.
    std::map<std::string, std::string> labels { { "synced", "Synced" }, { "notRunning", "" } };
    m_server->set_labels(labels);
    m_server->set_labels(labels);
    EXPECT_EQ(client->take(), "{\"event\":\"labels\",\"labels\":{\"notRunning\":\"\",\"synced\":\"Synced\"}}\n")
        << "one message for the same labels twice";
    EXPECT_EQ(m_server->label("synced"), "Synced");
    EXPECT_EQ(m_server->label("notRunning"), std::nullopt) << "an empty text is no text";
    EXPECT_EQ(m_server->label("missing"), std::nullopt);
}

TEST_F(OverlayServerTest, ChangedPathsComeInMessagesOf256)
{
    auto client = join();
    client->take();
    OverlayChanges changes;
    // Counting from 1000 keeps all numbers at four digits, so text order equals numeric order. The
    // second message therefore begins with file1256, the 257th path.
    for (int i = 0; i < 300; ++i)
        changes.changed_paths.push_back("/d/file" + std::to_string(1000 + i));
    m_server->publish(changes);
    auto lines = client->lines();
    ASSERT_EQ(lines.size(), 2u);
    auto first = Json::parse(lines[0]);
    auto second = Json::parse(lines[1]);
    EXPECT_EQ(first["states"].size(), 256u);
    EXPECT_EQ(second["states"].size(), 44u);
    EXPECT_TRUE(first["states"]["/d/file1000"].is_null()) << "no state for a path outside every root";
    EXPECT_TRUE(lines[1].starts_with(R"({"event":"changed","states":{"/d/file1256":null,)")) << lines[1].substr(0, 60);

    // Badges off: paths are dropped, roots and resets still go out.
    ASSERT_TRUE(m_server->set_enabled(false));
    client->take();
    // `changes` still holds the 300 paths, so this one call shows that the switch holds back the
    // path states and lets the other two kinds of message through.
    changes.roots_changed = true;
    changes.needs_reset = true;
    m_server->publish(changes);
    EXPECT_EQ(client->take(), "{\"enabled\":false,\"event\":\"roots\",\"roots\":[]}\n{\"event\":\"reset\"}\n");
}

TEST_F(OverlayServerTest, TheModelsStatesAndItsResetReachClients)
{
    m_model->add_root(namespace_id(1), "/d");
    // Adding a root is itself a change the model reports. It is taken here so that it does not mix
    // with the plan's changes awaited below.
    ASSERT_TRUE(m_model->wait_changes(10ms));
    auto client = join();
    client->take();

    PathStates some;
    some.set_state("a.txt", OverlayState::Error);
    m_model->apply_plan(namespace_id(1), std::move(some));
    auto changes = m_model->wait_changes(1s);
    ASSERT_TRUE(changes);
    m_server->publish(*changes);
    // One file was given a state, yet two paths changed: the root folder "/d" shows the error of
    // the file inside it.
    EXPECT_EQ(client->take(), "{\"event\":\"changed\",\"states\":{\"/d\":\"error\",\"/d/a.txt\":\"error\"}}\n");

    PathStates many;
    // Sent as paths, 513 files would need three messages (256, 256 and 1). The model is expected
    // to ask for a single reset instead.
    for (int i = 0; i < 513; ++i)
        many.set_state("f" + std::to_string(i), OverlayState::Syncing);
    m_model->apply_plan(namespace_id(1), std::move(many));
    changes = m_model->wait_changes(1s);
    ASSERT_TRUE(changes);
    m_server->publish(*changes);
    EXPECT_EQ(client->take(), "{\"event\":\"reset\"}\n");
}

TEST_F(OverlayServerTest, QueriesAreAnsweredToTheAskerOnly)
{
    m_model->add_root(namespace_id(1), "/d");
    PathStates states;
    states.set_state("x", OverlayState::Conflict);
    m_model->apply_plan(namespace_id(1), std::move(states));
    auto asker = join();
    auto other = join();
    asker->take();
    other->take();
    // Id 1 is the asker, who joined first. "/d/x" is asked twice and answered once; "/elsewhere"
    // lies outside the root and gets null.
    m_server->client_line(1, R"({"event":"query","paths":["/d/x","/elsewhere","/d/x"]})");
    EXPECT_EQ(asker->take(), "{\"event\":\"changed\",\"states\":{\"/d/x\":\"conflict\",\"/elsewhere\":null}}\n");
    EXPECT_EQ(other->take(), "");
    // Neither bad request is answered: the first is not JSON, the second gives a string where an
    // array is needed.
    m_server->client_line(1, "not json");
    m_server->client_line(1, R"({"event":"query","paths":"/d/x"})");
    EXPECT_EQ(asker->take(), "");
}

TEST_F(OverlayServerTest, AClientThatCannotTakeAMessageIsDropped)
{
    auto slow = join();
    auto fast = join();
    slow->take();
    fast->take();
    slow->set_full(true);
    m_server->broadcast(Json { { "event", "reset" } });
    // The client could take messages again, but the refusal has already removed it from the list,
    // so the second broadcast must not reach it.
    slow->set_full(false);
    m_server->broadcast(Json { { "event", "reset" } });
    EXPECT_EQ(slow->take(), "") << "gone after the first refusal";
    EXPECT_EQ(fast->take(), "{\"event\":\"reset\"}\n{\"event\":\"reset\"}\n");
}

TEST_F(OverlayServerTest, StopEndsTheRelayAndTheClients)
{
    auto client = join();
    auto relay = std::make_unique<OverlayRelay>(m_server);
    // Gives the relay thread time to enter its wait, so that the stop has to end a loop that is
    // under way.
    std::this_thread::sleep_for(50ms);
    auto started = std::chrono::steady_clock::now();
    // Destroys the relay, which stops the server and joins the thread. The loop waits a second at
    // a time, so three seconds leave room for a slow machine.
    relay.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(m_server->stopped());
    EXPECT_EQ(m_server->client_connected(std::make_shared<RecordingClient>()), 0u);
    m_server->broadcast(Json { { "event", "reset" } });
    client->take();
    EXPECT_EQ(client->take(), "");
}


// Reads lines from a socket until `count` arrived or a second passes without any.
std::string read_lines(int fd, size_t count)
{
    std::string received;
    char buffer[4096];
    // One read may bring several lines or part of one, so line feeds are counted over all that has
    // arrived. Bytes beyond the wanted lines are kept, and an unexpected extra message in the same
    // read fails the comparison.
    while (static_cast<size_t>(std::count(received.begin(), received.end(), '\n')) < count) {
        pollfd wait { fd, POLLIN, 0 };
        // Zero is the timeout, a negative value an error. Either way the partial text is returned,
        // and the caller's comparison shows what was missing.
        if (::poll(&wait, 1, 1000) <= 0)
            break;
        ssize_t size = ::read(fd, buffer, sizeof buffer);
        // Zero means that the server closed the connection, as it may for a dropped client.
        if (size <= 0)
            break;
        received.append(buffer, static_cast<size_t>(size));
    }
    return received;
}

TEST_F(OverlayServerTest, OverTheSocketByteForByte)
{
    // The process id keeps test runs side by side from sharing a socket. The whole path must stay
    // short, because sun_path holds only about a hundred bytes.
    auto base = std::filesystem::temp_directory_path() / ("overlay-relay-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    auto path = base / "com.velmora.drive" / "overlay.sock";
    // Switch and labels are set before anyone connects, so they must arrive through the greeting
    // and not through a broadcast.
    ASSERT_TRUE(m_server->set_enabled(false));
    m_server->set_labels({ { "synced", "Synced" } });
    auto socket = OverlaySocket::listen(path, *m_server);
    ASSERT_TRUE(socket) << socket.error().to_string();

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is left uncopied, so the path is always terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(read_lines(fd, 2),
        "{\"enabled\":false,\"event\":\"roots\",\"roots\":[]}\n{\"event\":\"labels\",\"labels\":{\"synced\":\"Synced\"}}\n");
    // The line feed ends the request; without it the server would have no complete line to answer.
    std::string query = "{\"event\":\"query\",\"paths\":[\"/d/x\"]}\n";
    ASSERT_EQ(::write(fd, query.data(), query.size()), static_cast<ssize_t>(query.size()));
    // The path gets null because badges are off; the model has no root here either.
    EXPECT_EQ(read_lines(fd, 1), "{\"event\":\"changed\",\"states\":{\"/d/x\":null}}\n");
    ::close(fd);
    (*socket)->stop();
    std::filesystem::remove_all(base);
}

}
}
