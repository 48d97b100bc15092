#include "core/stream/start_stream_drive.h"

#include <dirent.h>

#include "core/stream/hydrate.h"
#include "tests/support/stream_drive_fixture.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

// The names of this process's threads.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

class StartStreamDriveTest : public StreamDriveTest {
protected:
    bool up_to_date_with(std::function<bool()> const& done)
    {
        return log.wait_until([&] {
            auto last = log.last();
            return last && last->state == SyncState::UpToDate && done();
        });
    }
};

TEST_F(StartStreamDriveTest, TheDriveFollowsBothSidesOnItsOwnThreads)
{
    auto early = put_file(phone, ns, "early.txt", { "early" });
    start_threads();
    ASSERT_TRUE(up_to_date_with([&] { return row(early.node.id).has_value(); }));
    auto id = ns.to_string();
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), ("stream-poll-" + id).substr(0, 15)), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), ("stream-" + id).substr(0, 15)), names.end());
    EXPECT_EQ(log.reports().front().state, SyncState::Starting);

    // A change on the phone reaches the mirror through the long poll, and the file manager hears.
    int announced = log.announcements();
    auto later = put_file(phone, ns, "later.txt", { "later" });
    ASSERT_TRUE(up_to_date_with([&] { return row(later.node.id).has_value(); }));
    EXPECT_GT(log.announcements(), announced);

    // A local change wakes the worker, which sends it.
    auto made = must(create_item(*store, CreateRequest { "made here.txt", NodeKind::File, ns, source("made here") }), "create");
    ASSERT_TRUE(up_to_date_with([&] { return queued(made.id).empty(); }));
    EXPECT_EQ(service_node(made.id).node.content_hash, blake3_of(std::string("made here")));
    EXPECT_EQ(log.last()->pending, 0u);
    EXPECT_TRUE(log.last()->last_synced_at);

    // Pause and resume over the channel.
    threads->sender.send(ControlCommand::Pause);
    ASSERT_TRUE(wait_for_state(SyncState::Paused));
    EXPECT_EQ(log.last()->reason, SyncReason::User);
    threads->sender.send(ControlCommand::Resume);
    ASSERT_TRUE(wait_for_state(SyncState::UpToDate));

    threads->stop_and_join();
    EXPECT_EQ(threads->result->load(), 0);
    EXPECT_TRUE(threads->stop_requested->load());
}

TEST_F(StartStreamDriveTest, AGatewayRefusalNeverReportsSignedOut)
{
    start_threads();
    ASSERT_TRUE(wait_for_state(SyncState::UpToDate));
    must(service().add_fault({ .method = "PUT", .path = "/v1/blocks/", .status = 401, .code = "unauthorized" }), "fault");
    auto made = must(create_item(*store, CreateRequest { "refused.txt", NodeKind::File, ns, source("refused") }), "create");
    ASSERT_TRUE(log.wait_until([&] { return query_int("SELECT attempts FROM writes") >= 1; }));
    threads->stop_and_join();
    for (auto const& report : log.reports())
        EXPECT_NE(report.state, SyncState::SignedOut);
    EXPECT_EQ(queued(made.id).size(), 1u);
    EXPECT_EQ(laptop.tokens->refreshes(), 0);
}

TEST_F(StartStreamDriveTest, ARevokedDeviceIsReportedSignedOut)
{
    start_threads();
    ASSERT_TRUE(wait_for_state(SyncState::UpToDate));
    must(service().end_device(laptop.session.device_id, "device_revoked"), "end device");
    // The long poll meets the refusal and wakes the worker, whose pull meets it too.
    ASSERT_TRUE(wait_for_state(SyncState::SignedOut));
    EXPECT_EQ(log.last()->reason, SyncReason::DeviceRevoked);
}

}
}
