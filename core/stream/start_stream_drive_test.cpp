#include "core/stream/start_stream_drive.h"

#include <dirent.h>
#include <future>

#include "core/stream/hydrate.h"
#include "core/stream/upload_exec.h"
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
    // The worker announces once the merge has committed, so the row may be seen first.
    int announced = log.announcements();
    auto later = put_file(phone, ns, "later.txt", { "later" });
    ASSERT_TRUE(up_to_date_with([&] { return row(later.node.id).has_value(); }));
    EXPECT_TRUE(log.wait_until([&] { return log.announcements() > announced; }));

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
    EXPECT_TRUE(threads->stop.stop_requested());
}

// The service holds the upload's first request and a file manager's read for ten minutes, and the
// long poll waits on the feed; the drive's stop ends all three at once. The upload is no failed
// attempt: it stays queued as it was, and the worker reports nothing after the stop.
TEST_F(StartStreamDriveTest, TheStopEndsEveryRequestInFlight)
{
    auto held = put_file(phone, ns, "held.bin", { "a block the read waits for" });
    start_threads();
    ASSERT_TRUE(up_to_date_with([&] { return row(held.node.id).has_value(); }));
    auto missing = "/v1/namespaces/" + ns.to_string() + "/blocks/missing";
    must(service().add_fault({ .method = "POST", .path = missing, .times = 1, .stall_after_bytes = 1, .stall_ms = 600'000 }), "stall");
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .times = 1, .stall_after_bytes = 1, .stall_ms = 600'000 }),
        "stall");
    auto made = must(create_item(*store, CreateRequest { "held up.txt", NodeKind::File, ns, source("held up") }), "create");
    auto reading = std::async(std::launch::async, [&] { return hydrate_item(*store, held.node.id, temp_folder()); });
    ASSERT_TRUE(eventually([&] {
        return watch->count(HttpMethod::Post, missing) == 1 && watch->count(HttpMethod::Get, "/v1/blocks/") == 1;
    }));
    auto reports = log.reports().size();

    EXPECT_TRUE(threads->stop_and_join(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CoreError::Kind::Cancelled);
    EXPECT_EQ(log.reports().size(), reports);
    auto writes = queued(made.id);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].attempts, 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes WHERE error IS NOT NULL"), 0);
}

// An upload's blocks go up several at a time and the service holds every answer; the drive's
// stop ends them all, nothing is committed and the upload stays queued as it was.
TEST_F(StartStreamDriveTest, TheStopEndsEveryBlockOnItsWay)
{
    start_threads();
    ASSERT_TRUE(wait_for_state(SyncState::UpToDate));
    must(service().add_fault({ .method = "PUT", .path = "/v1/blocks/", .status = 503, .stall_after_bytes = 1, .stall_ms = 600'000 }),
        "stall");
    auto made = must(create_item(*store, CreateRequest { "many blocks.bin", NodeKind::File, ns, source(random_bytes((16 << 20) + 1, 5)) }),
        "create");
    ASSERT_TRUE(eventually([&] { return watch->count(HttpMethod::Put, "/v1/blocks/") == upload_block_threads; }));
    auto reports = log.reports().size();

    EXPECT_TRUE(threads->stop_and_join(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(watch->count(HttpMethod::Put, "/v1/blocks/"), upload_block_threads);
    EXPECT_EQ(watch->count(HttpMethod::Post, "/v1/namespaces/" + ns.to_string() + "/revisions"), 0u);
    EXPECT_EQ(log.reports().size(), reports);
    auto writes = queued(made.id);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].attempts, 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes WHERE error IS NOT NULL"), 0);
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
