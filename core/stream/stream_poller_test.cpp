#include "core/stream/stream_poller.h"

#include <thread>

#include "tests/support/stream_drive_fixture.h"

namespace drive {
namespace {

using std::chrono::milliseconds;
using testing::must;
using testing::StreamDriveTest;

class StreamPollerTest : public StreamDriveTest {
protected:
    // Runs the poller on this thread; its sleeps are recorded, and the `limit`-th ends it.
    std::vector<milliseconds> run_poller(int64_t cursor, size_t limit)
    {
        auto [send, receive] = command_channel();
        m_receiver.emplace(std::move(receive));
        std::vector<milliseconds> sleeps;
        StreamPollerStart start { send, {}, std::make_shared<std::atomic<int64_t>>(cursor), store,
            ns, 1, [&](milliseconds duration) {
                sleeps.push_back(duration);
                return sleeps.size() < limit;
            } };
        run_stream_poller(std::move(start));
        return sleeps;
    }
    // Commands the poller sent, in order.
    std::vector<ControlCommand> sent()
    {
        std::vector<ControlCommand> commands;
        for (auto received = m_receiver->try_receive(); received.status == ReceiveStatus::Command; received = m_receiver->try_receive())
            commands.push_back(received.command);
        return commands;
    }
    std::string wait_path() const { return "/v1/namespaces/" + ns.to_string() + "/changes/wait"; }

    std::optional<CommandReceiver> m_receiver;
};

TEST_F(StreamPollerTest, QuietFailuresBackOffToAMinute)
{
    must(service().add_fault({ .method = "GET", .path = wait_path(), .status = 503, .code = "unavailable" }), "fault");
    auto sleeps = run_poller(0, 9);
    std::vector<milliseconds> expected { milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
        milliseconds(16000), milliseconds(32000), milliseconds(60000), milliseconds(60000), milliseconds(60000) };
    EXPECT_EQ(sleeps, expected);
    EXPECT_TRUE(sent().empty()); // the worker hears nothing of quiet failures
}

TEST_F(StreamPollerTest, OtherFailuresWakeTheWorkerAndWaitHalfAMinute)
{
    must(service().add_fault({ .method = "GET", .path = wait_path(), .status = 403, .code = "forbidden", .times = 1 }), "fault");
    auto sleeps = run_poller(head(*phone.client, ns), 1);
    EXPECT_EQ(sleeps, std::vector<milliseconds> { milliseconds(30000) });
    EXPECT_EQ(sent(), std::vector<ControlCommand> { ControlCommand::Wake });
}

TEST_F(StreamPollerTest, ItWaitsForTheWorkersFirstPullThenWakesItOnChanges)
{
    // No cursor yet: it only looks again every half second.
    auto sleeps = run_poller(-1, 3);
    EXPECT_EQ(sleeps, std::vector<milliseconds>(3, milliseconds(500)));
    EXPECT_EQ(watch->count_all(), 0u);

    // Behind the head: changed at once.
    auto at = head(*phone.client, ns);
    put_folder(phone, ns, "New");
    sleeps = run_poller(at, 1);
    EXPECT_EQ(sleeps, std::vector<milliseconds> { milliseconds(200) });
    EXPECT_EQ(sent(), std::vector<ControlCommand> { ControlCommand::Wake });

    // At the head: the service holds the request for its wait, then nothing changed.
    sleeps = run_poller(head(*phone.client, ns), 1);
    EXPECT_EQ(sleeps, std::vector<milliseconds> { milliseconds(50) });
    EXPECT_TRUE(sent().empty());
}

TEST_F(StreamPollerTest, ItEndsWhenTheWorkerIsGoneOrTheStopFires)
{
    auto at = head(*phone.client, ns);
    put_folder(phone, ns, "New");
    auto [send, receive] = command_channel();
    { auto gone = std::move(receive); }
    int sleeps = 0;
    run_stream_poller(StreamPollerStart { send, {}, std::make_shared<std::atomic<int64_t>>(at),
        store, ns, 1, [&](milliseconds) { return ++sleeps < 100; } });
    EXPECT_EQ(sleeps, 0);

    // Stopped before it starts, with no cursor yet: it waits neither for the cursor nor for
    // anything else. Counted rather than timed, which a busy machine would stretch.
    std::stop_source stop;
    stop.request_stop();
    int stopped_sleeps = 0;
    run_stream_poller(StreamPollerStart { send, stop.get_token(), std::make_shared<std::atomic<int64_t>>(-1), store, ns, 1,
        [&](milliseconds) { return ++stopped_sleeps < 100; } });
    EXPECT_EQ(stopped_sleeps, 0);
    EXPECT_FALSE(stoppable_sleep(stop.get_token(), milliseconds(10'000)));
}

// The long poll is held by the service for its whole wait (here far longer than the test may
// take); the drive's stop ends it at once, and the worker hears nothing of it.
TEST_F(StreamPollerTest, TheStopCancelsTheLongPollInFlight)
{
    auto [send, receive] = command_channel();
    m_receiver.emplace(std::move(receive));
    std::stop_source stop;
    std::atomic<bool> asked = false;
    watch->before_send = [&](HttpMethod, std::string const& path) {
        if (path.starts_with(wait_path()))
            asked = true;
    };
    std::thread poller([&] {
        run_stream_poller(StreamPollerStart { send, stop.get_token(), std::make_shared<std::atomic<int64_t>>(head(*phone.client, ns)),
            store, ns, 600, {} });
    });
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    stop.request_stop();
    poller.join();
    watch->before_send = nullptr;
    EXPECT_EQ(watch->count(HttpMethod::Get, wait_path()), 1u);
    EXPECT_TRUE(sent().empty());
}

}
}
