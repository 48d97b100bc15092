#include "core/stream/stream_worker.h"

#include "core/stream/stream_merge.h"
#include "tests/support/stream_drive_fixture.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

class StreamWorkerTest : public StreamDriveTest {
protected:
    std::string changes_path() const { return "/v1/namespaces/" + ns.to_string() + "/changes"; }
    std::string snapshot_path() const { return "/v1/namespaces/" + ns.to_string() + "/snapshot"; }
    StreamState state() { return must(current_state(*store), "state"); }
    void fault(dev::Fault const& fault) { must(service().add_fault(fault), "fault"); }
};

TEST_F(StreamWorkerTest, ANewMirrorIsListedAndFollowsTheFeedInOneCycle)
{
    auto docs = put_folder(phone, ns, "Docs");
    auto file = put_file(phone, docs.node.id, "a.txt", { "alpha" });

    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::UpToDate);
    EXPECT_EQ(watch->count(HttpMethod::Get, snapshot_path()), 1u);
    EXPECT_EQ(watch->count(HttpMethod::Get, changes_path()), 1u);
    EXPECT_EQ(row(docs.node.id)->name, "Docs");
    EXPECT_EQ(row(file.node.id)->parent_id, docs.node.id);
    EXPECT_EQ(row(file.node.id)->content_hash, file.node.content_hash);
    EXPECT_FALSE(row(ns)); // the root has no row
    auto after = state();
    EXPECT_TRUE(after.bootstrapped);
    EXPECT_EQ(after.epoch, 2);
    EXPECT_EQ(worker().start.shared_cursor->load(), after.cursor);
    EXPECT_EQ(after.cursor, head(*phone.client, ns));
    EXPECT_EQ(log.announcements(), 1);
    EXPECT_TRUE(report.last_synced_at);
    EXPECT_EQ(report.namespace_id, ns.to_string());
    EXPECT_EQ(report.kind, "personal");
    EXPECT_EQ(last_wait, std::chrono::seconds(60));

    // A pull that brings nothing leaves the change position, and the file manager alone.
    cycle();
    EXPECT_EQ(log.announcements(), 1);
    EXPECT_EQ(state().change, after.change);
}

// A drive whose folder does not show every change of the mirror yet is syncing, however quiet
// the service and the outbox are; each cycle asks for the folder again (a projection that
// failed is tried again), and once the folder caught up the worker says so without waiting for
// its next cycle.
TEST_F(StreamWorkerTest, TheDriveIsSyncingUntilItsFolderShowsEveryChange)
{
    auto now_shown = [&] { auto at = state(); store->set_shown(MirrorPosition { at.epoch, at.change }); };
    put_folder(phone, ns, "Docs");
    store->set_shown(MirrorPosition {});
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::Syncing);
    EXPECT_EQ(log.announcements(), 1);
    EXPECT_TRUE(worker().awaiting_folder);
    EXPECT_EQ(cycle().state, SyncState::Syncing) << "no change, and still not shown";
    EXPECT_EQ(log.announcements(), 2);

    now_shown();
    EXPECT_EQ(cycle().state, SyncState::UpToDate);
    EXPECT_EQ(log.announcements(), 2);
    // A re-listing keeps its change number and starts a new generation: not shown either.
    store->set_shown(MirrorPosition { state().epoch - 1, state().change });
    EXPECT_EQ(cycle().state, SyncState::Syncing);
    store->set_shown(std::nullopt);
    put_folder(phone, ns, "Photos");
    EXPECT_EQ(cycle().state, SyncState::UpToDate) << "without a folder the mirror answers alone";

    // On its own thread: the report follows the folder within the wait.
    now_shown();
    start_threads();
    ASSERT_TRUE(wait_for_state(SyncState::UpToDate));
    put_folder(phone, ns, "Music");
    ASSERT_TRUE(threads->sender.send(ControlCommand::Wake));
    ASSERT_TRUE(log.wait_until([&] { return state().change > store->shown()->change; }));
    ASSERT_TRUE(wait_for_state(SyncState::Syncing));
    now_shown();
    EXPECT_TRUE(wait_for_state(SyncState::UpToDate, std::chrono::seconds(5))) << "well before the next cycle, a minute away";
}

TEST_F(StreamWorkerTest, AnExpiredCursorRebuildsOnceAndASecondExpiryInTheCycleIsOffline)
{
    cycle();
    auto later = put_file(phone, ns, "later.txt", { "later" });
    must(service().expire_cursors(ns), "expire");
    watch->forget();
    EXPECT_EQ(cycle().state, SyncState::UpToDate);
    EXPECT_EQ(watch->count(HttpMethod::Get, snapshot_path()), 1u);
    EXPECT_TRUE(row(later.node.id));
    EXPECT_EQ(state().epoch, 3);

    fault({ .method = "GET", .path = changes_path(), .status = 410, .code = "cursor_expired" });
    watch->forget();
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::Offline);
    EXPECT_EQ(watch->count(HttpMethod::Get, snapshot_path()), 1u);
    EXPECT_EQ(last_wait, std::chrono::seconds(15));
    EXPECT_TRUE(worker().offline);
}

// The same local and remote edits meet in one pull: each rule of the merge decides.
TEST_F(StreamWorkerTest, ChangesOfASecondDeviceMeetQueuedLocalChanges)
{
    auto kept = put_file(phone, ns, "kept.txt", { "k1" });
    auto dropped = put_file(phone, ns, "dropped.txt", { "d1" });
    auto edited = put_file(phone, ns, "edited.txt", { "e1" });
    auto folder = put_folder(phone, ns, "Folder");
    auto deleted = put_file(phone, ns, "deleted.txt", { "x1" });
    cycle();

    must(update_item(*store, kept.node.id, UpdateRequest { "kept local.txt", {}, {}, {} }), "rename");
    must(update_item(*store, dropped.node.id, UpdateRequest { "dropped local.txt", {}, {}, {} }), "rename");
    must(update_item(*store, edited.node.id, UpdateRequest { {}, {}, source("local edit"), {} }), "edit");
    must(update_item(*store, folder.node.id, UpdateRequest { "Folder local", {}, {}, {} }), "rename folder");
    must(delete_item(*store, deleted.node.id), "delete");
    hold_writes();

    put_file(phone, ns, "kept.txt", { "k2" }, kept.node.id, kept.node.revision_id);
    must(phone.client->update_node(ns, dropped.node.id, ApiUpdateNode { dropped.node.version, "dropped phone.txt", {} }), "rename");
    must(phone.client->trash_node(ns, edited.node.id, edited.node.version), "trash");
    must(phone.client->trash_node(ns, folder.node.id, folder.node.version), "trash folder");
    auto revised = put_file(phone, ns, "deleted.txt", { "x2" }, deleted.node.id, deleted.node.revision_id);
    cycle();

    // The rename still starts from the service's name: kept, with the local name shown.
    EXPECT_EQ(row(kept.node.id)->name, "kept local.txt");
    EXPECT_EQ(row(kept.node.id)->content_hash, blake3_of(std::string("k2")));
    EXPECT_EQ(queued(kept.node.id).size(), 1u);
    // Renamed on the service as well: the service's name wins and the local rename goes.
    EXPECT_EQ(row(dropped.node.id)->name, "dropped phone.txt");
    EXPECT_TRUE(queued(dropped.node.id).empty());
    // A trashed file with a queued upload keeps both.
    EXPECT_FALSE(row(edited.node.id)->removed);
    EXPECT_EQ(queued(edited.node.id).size(), 1u);
    // A trashed folder with a queued rename is removed, rename and all.
    EXPECT_TRUE(row(folder.node.id)->removed);
    EXPECT_TRUE(queued(folder.node.id).empty());
    // A new revision drops a trash based on the older one: the file is back with it.
    EXPECT_FALSE(row(deleted.node.id)->removed);
    EXPECT_EQ(row(deleted.node.id)->revision_id, revised.node.revision_id);
    EXPECT_TRUE(queued(deleted.node.id).empty());
}

// A rename and an edit of a file land in one cycle and the file is deleted before the next pull:
// the feed then brings both changes back, the older one first. That older change is no news and
// must not bring the file back or drop its deletion.
TEST_F(StreamWorkerTest, OwnChangesComingBackInTheFeedKeepALocalDeletion)
{
    auto file = put_file(phone, ns, "report.txt", { "v1" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { "renamed.txt", {}, {}, {} }), "rename");
    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("v2"), {} }), "edit");
    cycle();
    ASSERT_EQ(service_node(file.node.id).node.content_hash, blake3_of(std::string("v2")));
    must(delete_item(*store, file.node.id), "delete");
    cycle();
    EXPECT_TRUE(row(file.node.id)->removed);
    EXPECT_TRUE(service_node(file.node.id).trashed);
    EXPECT_TRUE(queued(file.node.id).empty());
}

TEST_F(StreamWorkerTest, ADriveGoneFromTheServiceIsReportedRemovedAndStopsTheWorker)
{
    cycle();
    fault({ .method = "GET", .path = changes_path(), .status = 404, .code = "not_found" });
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::Removed);
    EXPECT_EQ(report.reason, SyncReason::AccessRemoved);
    EXPECT_TRUE(worker().start.stop.stop_requested());
}

// A service that cannot speak TLS (https to the plain development service) is no outage:
// reported as an error with its text, looked at again after 15 s.
TEST_F(StreamWorkerTest, ASecureConnectionFailureIsAnErrorNotOffline)
{
    std::string https_base = "https://" + service().host() + ":" + std::to_string(service().port());
    laptop.client = ApiClient::create(https_base, watch, laptop.tokens);
    use_drive(laptop.personal);
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::Error);
    EXPECT_TRUE(report.message.value_or("").starts_with("secure connection failed: ")) << report.message.value_or("");
    EXPECT_EQ(last_wait, std::chrono::seconds(15));
}

TEST_F(StreamWorkerTest, WhilePausedOnlyPausedIsReportedEveryMinute)
{
    worker().paused = true;
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::Paused);
    EXPECT_EQ(report.reason, SyncReason::User);
    EXPECT_EQ(last_wait, std::chrono::seconds(60));
    EXPECT_EQ(watch->count_all(), 0u);
}

// Commands already queued when the worker looks are one batch. Retry and Resume in a batch still
// make every write due (a Retry behind a wake-up would otherwise be lost).
TEST_F(StreamWorkerTest, CommandBatchesChangeThePauseAndMakeWritesDue)
{
    must(create_item(*store, CreateRequest { "Queued", NodeKind::Folder, ns, {} }), "create");
    struct Case {
        std::vector<ControlCommand> commands;
        bool paused_after;
        bool due_after;
    };
    Case const cases[] = {
        { { ControlCommand::Wake, ControlCommand::Pause, ControlCommand::RetryRefresh }, true, true },
        { { ControlCommand::LocalChange, ControlCommand::Resume }, false, true },
        { { ControlCommand::Pause, ControlCommand::Wake }, true, false },
        { { ControlCommand::RetryRefresh }, false, true },
    };
    for (auto const& c : cases) {
        hold_writes();
        auto [send, receive] = command_channel();
        StreamWorkerStart start { std::move(receive), identity(), "org", "Org", "personal", folder().string(), std::nullopt, store,
            std::make_shared<std::atomic<int64_t>>(-1), std::stop_source(), status_callback(),
            change_callback(), false };
        StreamWorker batch(std::move(start));
        for (auto command : c.commands)
            send.send(command);
        // As run_stream_worker takes a batch: the first command, then everything queued behind it.
        for (auto received = batch.start.commands.try_receive(); received.status == ReceiveStatus::Command;
             received = batch.start.commands.try_receive())
            ASSERT_TRUE(handle_stream_command(batch, received.command));
        EXPECT_EQ(batch.paused, c.paused_after);
        EXPECT_EQ(query_int("SELECT MAX(due_at) FROM writes") == 0, c.due_after);
    }

    // The loop itself: a batch ending in Stop ends the worker before any cycle.
    hold_writes();
    auto [send, receive] = command_channel();
    StreamWorkerStart start { std::move(receive), identity(), "org", "Org", "personal", folder().string(), std::nullopt, store,
        std::make_shared<std::atomic<int64_t>>(-1), std::stop_source(), status_callback(),
        change_callback(), false };
    send.send(ControlCommand::Wake);
    send.send(ControlCommand::RetryRefresh);
    send.send(ControlCommand::Stop);
    log.clear();
    run_stream_worker(std::move(start));
    ASSERT_EQ(log.reports().size(), 1u);
    EXPECT_EQ(log.reports()[0].state, SyncState::Starting);
    EXPECT_EQ(query_int("SELECT MAX(due_at) FROM writes"), 0);
    EXPECT_EQ(watch->count_all(), 0u);
}

// Connection failures of a write make the report offline; the next pull that succeeds makes
// every queued write due at once.
TEST_F(StreamWorkerTest, AnOfflineWriteWaitsForTheNextGoodPull)
{
    cycle();
    std::string folders = "/v1/namespaces/" + ns.to_string() + "/folders";
    dev::Fault const faults[] = {
        { .method = "POST", .path = folders, .status = 503, .code = "unavailable" },
        { .method = "POST", .path = folders, .status = 408, .code = "timeout" },
        { .method = "POST", .path = folders, .status = 429, .code = "slow_down" },
        { .method = "POST", .path = folders, .cut_after_bytes = 0 }, // the service goes away mid-answer
    };
    int n = 0;
    for (auto const& failure : faults) {
        auto name = "Offline " + std::to_string(n++);
        auto created = must(create_item(*store, CreateRequest { name, NodeKind::Folder, ns, {} }), "create");
        fault(failure);
        auto report = cycle();
        EXPECT_EQ(report.state, SyncState::Offline) << name;
        EXPECT_EQ(last_wait, std::chrono::seconds(15));
        auto writes = queued(created.id);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes WHERE error_kind = 'offline' AND due_at > " + std::to_string(now_ms())), 1);
        EXPECT_TRUE(report.errors.empty()); // offline problems are not listed
        must(service().clear_faults(), "clear");
        EXPECT_EQ(cycle().state, SyncState::UpToDate) << name;
        EXPECT_TRUE(queued(created.id).empty()) << name;
        EXPECT_EQ(service_node(created.id).node.name, name);
    }
}

TEST_F(StreamWorkerTest, AnEndedDeviceIsSignedOutWithItsReason)
{
    cycle();
    must(service().end_device(laptop.session.device_id, "device_revoked"), "end device");
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::SignedOut);
    EXPECT_EQ(report.reason, SyncReason::DeviceRevoked);
    EXPECT_EQ(last_wait, std::chrono::seconds(60));
}

}
}
