#include "desktop/sync/sync_service.h"

#include <fstream>
#include <gtest/gtest.h>

#include "tests/support/sync_service_fixture.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::StandInWorker;
using testing::write_bytes;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class SyncServiceLifecycle : public testing::SyncServiceTest { };

// True when a transfer of `key` is refused at once with "sync paused".
bool transfers_paused(Limiter& limiter, std::string const& key = "probe")
{
    // A refusal with any other error also gives false, so false means "not paused" rather than
    // "granted". Whatever was granted is dropped on return.
    auto granted = limiter.acquire(key, Direction::Upload, 1);
    return !granted && is_sync_paused(granted.error());
}

// Nothing is started here: construction alone writes the file, because SyncSettings saves back
// what it loaded.
TEST_F(SyncServiceLifecycle, ANewServiceWritesTheSettingsItLoaded)
{
    auto service = make_service();
    auto written = read_bytes(config_path());
    // Matching the very start of the file fixes the layout as well as the value: the version comes
    // first, indented by two spaces.
    EXPECT_TRUE(written.starts_with("{\n  \"version\": 3,")) << written;
    EXPECT_EQ(written.find("streamCacheBytes"), std::string::npos);
    EXPECT_EQ(written.find("migration"), std::string::npos);
    EXPECT_FALSE(fs::exists(data_dir() / "sync.json.bad"));
    EXPECT_FALSE(transfers_paused(*service->environment().limiter));
    EXPECT_EQ(service->environment().base_folder, home() / "Tarvik Drive");
    EXPECT_EQ(service->environment().providers->group_container(), home() / "Library/Group Containers/group.com.velmora.drive");
}

TEST_F(SyncServiceLifecycle, AnUnusableFileIsKeptAsBadAndSaidOnce)
{
    // Well-formed JSON whose only binding lacks its folder, so it is refused for its content and
    // not its syntax. The paused flag is set so that the test can show nothing of a refused file
    // is carried over.
    std::string const damaged = R"({"paused":true,"bindings":[{"server":"s","account":"a","namespace":"n","organizationId":"o"}]})";
    write_bytes(config_path(), damaged);
    // An older kept file is already in the way: the rename replaces it, so the most recent
    // unusable file is the one that survives.
    write_bytes(data_dir() / "sync.json.bad", "an older bad file");
    ::testing::internal::CaptureStderr();
    auto service = make_service();
    auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(data_dir() / "sync.json.bad"), damaged);
    // One newline on standard error means the reason was printed as exactly one line.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("folder"), std::string::npos) << "the reason is named: " << errors;
    // Loading again reads the file the constructor wrote after moving the damaged one aside, so it
    // must hold plain defaults.
    EXPECT_EQ(load_sync_config(config_path()).config, SyncConfig {});
    EXPECT_FALSE(service->controls().is_paused());
}

TEST_F(SyncServiceLifecycle, SavedLimitsAndPauseReachTheLimiterAndBadLimitsAreIgnored)
{
    SyncConfig saved;
    saved.paused = true;
    // One negative limit beside a usable one. Construction must get past it, and the controls
    // still report the pair as it was saved.
    saved.bandwidth = { -1, 5 };
    ASSERT_TRUE(save_sync_config(saved, config_path()).has_value());
    auto service = make_service();
    // The saved pause is in force as soon as the service exists, before any start.
    EXPECT_TRUE(transfers_paused(*service->environment().limiter));
    EXPECT_EQ(service->controls().bandwidth(), (Limits { -1, 5 }));
}

TEST_F(SyncServiceLifecycle, AManagerOfAnEarlierStartRunsNoPass)
{
    m_session->sign_in(testing::test_user);
    auto service = make_service();
    // Both generations are held before the first start. Otherwise manager 1 could finish its pass
    // before the second start made it outdated, and the test would prove nothing.
    hold_managers(1, true);
    hold_managers(2, true);
    service->start();
    service->start();
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.points.size() >= 2; }));
    // The outdated manager is let go first, which gives it every chance to run a pass wrongly
    // before manager 2 may move.
    hold_managers(1, false);
    hold_managers(2, false);
    ASSERT_TRUE(wait([](auto& recorder) { return !recorder.passes.empty(); }));
    // The recorded values are generations: two starts lead to generation 2, and only that one has
    // run a pass.
    EXPECT_EQ(passes(), (std::vector<uint64_t> { 2 }));
    EXPECT_EQ(generation(), 2u);
}

// Threads of this process with that name now.
size_t threads_named(std::string const& name)
{
    // Linux lists the threads of a process under /proc/self/task and keeps each name in "comm",
    // cut to 15 bytes, so a longer name would never match. A thread that ends between the listing
    // and the read leaves the string empty and is not counted.
    size_t count = 0;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name;
    }
    return count;
}

TEST_F(SyncServiceLifecycle, WithoutASessionManagersEndAndRefreshesDoNothing)
{
    auto service = make_service();
    service->start();
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.points.size() >= 1; }));
    // Polls for at most 2000 times 10 ms, about 20 seconds, and stops as soon as the manager
    // thread is gone.
    for (int i = 0; i < 2000 && threads_named("sync-manager") != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads_named("sync-manager"), 0u);
    // Called while signed out, this must leave no trace; the counts below would show it if it did.
    service->refresh();
    m_session->sign_in(testing::test_user);
    service->refresh();
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.passes.size() == 1; }));
    // The single pass carries generation 1: a refresh works under the current generation and does
    // not begin a new one.
    EXPECT_TRUE(passes() == std::vector<uint64_t> { 1 });
    // Two refresh calls but one recorded point, so the signed-out call never got as far as a pass.
    EXPECT_EQ(points("sync-refresh"), 1u);
}

TEST_F(SyncServiceLifecycle, StopAllUnregistersOnDemandRootsOnlyWithAReason)
{
    auto service = make_service();
    StandInWorker first;
    StandInWorker second;
    // Registers one on-demand drive in the three places a stop has to deal with: the providers,
    // the connected roots and the worker table. The shared key ties them together. The generation
    // is read on each call, so the second insert uses the one current after the first stop.
    auto insert = [&](StandInWorker& worker, std::string const& ns, std::string const& key) {
        service->environment().providers->insert({ key, "Acme", nullptr, parse_id(ns).value() });
        m_roots->connect(key, "/home/a/" + key);
        return service->table().insert_on_demand_worker(ns, generation(), OnDemandWorker { worker.start(), key });
    };
    ASSERT_TRUE(insert(first, "0190a1b2-c3d4-7e5f-8a9b-000000000001", "key-1"));
    // Without a reason the worker ends, but its root stays connected and its provider stays
    // registered.
    service->stop_all(SyncReason::None);
    EXPECT_TRUE(first.wait_ended());
    EXPECT_EQ(m_roots->connected_roots().size(), 1u);
    EXPECT_NE(service->environment().providers->get("key-1"), nullptr);

    ASSERT_TRUE(insert(second, "0190a1b2-c3d4-7e5f-8a9b-000000000002", "key-2"));
    service->stop_all(SyncReason::DeviceWiped);
    EXPECT_TRUE(second.wait_ended());
    EXPECT_EQ(service->environment().providers->get("key-2"), nullptr);
    auto calls = m_roots->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unregister key-2 /home/a/key-2"), 1);
    // Checked after both stops: the second, which had a reason, does not reach back to the root
    // that the first one left in place.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto const& call) { return call.starts_with("unregister key-1"); }), 0);
}

TEST_F(SyncServiceLifecycle, StopAllEmptiesTheStatusAndItsReasonOverridesEverything)
{
    m_session->sign_in(testing::test_user);
    auto service = make_service();
    // The lambda takes only the config, so the change stays in memory and is not saved. The
    // binding with its notice set is what the status then shows as a new drive.
    service->settings().change([&](SyncConfig& config) {
        auto notice = binding("0190a1b2-c3d4-7e5f-8a9b-000000000001");
        notice.notice = true;
        config.bindings.push_back(notice);
    });
    // The callback is bound to the generation current now, which makes it outdated once everything
    // is stopped.
    auto callback = service->worker_status_callback("ns-1", generation());
    (*callback)(report("ns-1", SyncState::Syncing));
    EXPECT_EQ(service->status().namespaces.size(), 1u);
    EXPECT_EQ(service->status().new_drives.size(), 1u);
    EXPECT_TRUE(service->status().setup_needed);

    service->stop_all(SyncReason::DeviceRevoked);
    auto status = service->status();
    // The row, the new drive and the setup hint all disappear, although the binding was never
    // taken out of the settings and the user was never signed out in the session.
    EXPECT_TRUE(status.namespaces.empty());
    EXPECT_EQ(status.state, SyncState::SignedOut);
    EXPECT_EQ(status.reason, SyncReason::DeviceRevoked);
    EXPECT_TRUE(status.new_drives.empty());
    EXPECT_FALSE(status.setup_needed);
    EXPECT_TRUE(transfers_paused(*service->environment().limiter));
    EXPECT_NE(m_events->last("sync://status").find(R"("state":"signed_out","reason":"device_revoked")"), std::string::npos);

    // A worker of the stopped generation changes nothing and emits nothing.
    auto emitted = m_events->count("sync://status");
    (*callback)(report("ns-1", SyncState::UpToDate));
    // The late report is dropped before it reaches the table, so there is no row and no further
    // event.
    EXPECT_TRUE(service->status().namespaces.empty());
    EXPECT_EQ(m_events->count("sync://status"), emitted);

    // A new start ends the override: the state is Starting again and no longer SignedOut.
    service->start();
    EXPECT_EQ(service->status().state, SyncState::Starting);
}

TEST_F(SyncServiceLifecycle, RetryRestartsTheManagerOnlyWithoutWorkers)
{
    m_session->sign_in(testing::test_user);
    auto service = make_service();
    // No worker exists and nothing was started before, so this retry acts as a start and leads to
    // generation 1.
    service->retry();
    EXPECT_EQ(generation(), 1u);
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.passes.size() == 1; }));

    StandInWorker worker;
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { worker.start(), nullptr }));
    // With a worker in the table the retry becomes a command to that worker, and the generation
    // stays at 1. Restarting here would make the running worker outdated.
    service->retry();
    EXPECT_TRUE(worker.wait_for(ControlCommand::RetryRefresh));
    EXPECT_EQ(generation(), 1u);
}

TEST_F(SyncServiceLifecycle, AWorkerOfAnEarlierGenerationIsStoppedNotInserted)
{
    auto service = make_service();
    // Taken before the start, so it is one behind by the time the worker is offered.
    auto old_generation = generation();
    service->start();
    StandInWorker worker;
    EXPECT_FALSE(service->table().insert_full_sync_worker("ns-1", old_generation, FullSyncWorker { worker.start(), nullptr }));
    // A zero wait succeeds only if the worker has already ended: the refusing insert stops it and
    // sees it out before returning, so the caller has nothing left to clean up.
    EXPECT_TRUE(worker.wait_ended(0s));
    EXPECT_TRUE(service->table().read([](ServiceState const& state) { return state.full_workers.empty(); }));
    EXPECT_FALSE(service->table().put_status_row("ns-1", old_generation, report("ns-1", SyncState::NotSynced)));

    // A replaced worker is let go without waiting for it.
    StandInWorker first;
    StandInWorker second;
    // The first worker ignores its stop, so an insert that waited for the worker it replaces would
    // hang at the second insert.
    first.ignore_stop(true);
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { first.start(), nullptr }));
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { second.start(), nullptr }));
    EXPECT_TRUE(first.wait_for(ControlCommand::Stop));
    // The stop was only ignored, not lost; the worker ends once it is allowed to heed it.
    first.ignore_stop(false);
    EXPECT_TRUE(first.wait_ended());
}

TEST_F(SyncServiceLifecycle, WaitForWorkersPausesThemAndReturnsOnceNothingSyncs)
{
    auto service = make_service();
    StandInWorker worker;
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { worker.start(), nullptr }));
    auto callback = service->worker_status_callback("ns-1", generation());
    (*callback)(report("ns-1", SyncState::Syncing));

    // Atomic because the waiting thread writes it while the test thread reads it.
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        // The limit is far longer than the test should take, so a return comes from the status
        // report and not from the time-out.
        service->wait_for_workers(60s);
        returned = true;
    });
    // The Pause command shows that the waiter has entered the call; only then does it mean
    // something that it has not returned. The row still says Syncing at that point, and the Paused
    // report is what frees it.
    EXPECT_TRUE(worker.wait_for(ControlCommand::Pause));
    EXPECT_FALSE(returned.load());
    (*callback)(report("ns-1", SyncState::Paused, SyncReason::User));
    waiter.join();
    EXPECT_TRUE(returned.load());

    // With nothing syncing, at once; with a row that never stops, after the time-out.
    service->wait_for_workers(0ms);
    (*callback)(report("ns-1", SyncState::Syncing));
    auto started = std::chrono::steady_clock::now();
    service->wait_for_workers(100ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
}

TEST_F(SyncServiceLifecycle, StopSyncAndWaitGivesUpAfterItsTimeOutAndTheStopCompletesLater)
{
    auto service = make_service();
    StandInWorker stubborn;
    // With its only worker ignoring the stop, the stop cannot complete within the 200 ms given.
    stubborn.ignore_stop(true);
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { stubborn.start(), nullptr }));
    auto emitted = m_events->count("sync://status");
    auto started = std::chrono::steady_clock::now();
    stop_sync_and_wait(service, 200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_TRUE(stubborn.wait_for(ControlCommand::Stop));
    // The call has returned but the stop is still under way, so no status event has been emitted
    // yet.
    EXPECT_EQ(m_events->count("sync://status"), emitted);
    stubborn.ignore_stop(false);
    // The event comes once the worker gives in, which shows that the stop went on after its caller
    // had stopped waiting.
    EXPECT_TRUE(m_events->wait_for("sync://status", emitted + 1));
    EXPECT_TRUE(stubborn.wait_ended());
    EXPECT_TRUE(service->table().read([](ServiceState const& state) { return state.full_workers.empty(); }));
}

// A full-sync drive that has not ended by the deadline is let go: the stop itself finishes in
// time, and the drive ends by itself later.
TEST_F(SyncServiceLifecycle, StopSyncAndWaitLetsAStuckDriveGoAndFinishesTheStop)
{
    auto service = make_service();
    StandInWorker stuck;
    StandInWorker prompt;
    stuck.ignore_stop(true);
    // Started as a drive, unlike the worker in the test before: a stuck one is abandoned at the
    // deadline instead of holding up the whole stop.
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { stuck.start_as_drive(), nullptr }));
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-2", generation(), FullSyncWorker { prompt.start_as_drive(), nullptr }));
    auto emitted = m_events->count("sync://status");
    stop_sync_and_wait(service, 300ms);
    EXPECT_TRUE(stuck.wait_for(ControlCommand::Stop));
    EXPECT_TRUE(m_events->wait_for("sync://status", emitted + 1)) << "the stop finished with a drive still running";
    EXPECT_TRUE(prompt.wait_ended());
    // The table is already empty while the stuck drive still runs, so the stop does not depend on
    // it any more.
    EXPECT_TRUE(service->table().read([](ServiceState const& state) { return state.full_workers.empty(); }));
    stuck.ignore_stop(false);
    EXPECT_TRUE(stuck.wait_ended());
}

TEST_F(SyncServiceLifecycle, StopWorkersStopsOneDriveAndRemovesItsProvider)
{
    auto service = make_service();
    StandInWorker full;
    StandInWorker stream;
    StandInWorker other;
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { full.start(), nullptr }));
    // The same namespace has a full-sync and an on-demand worker, and stopping it must end both.
    // The worker of ns-2 is there to show that others are left alone.
    ASSERT_TRUE(service->table().insert_on_demand_worker("ns-1", generation(), OnDemandWorker { stream.start(), "key-1" }));
    ASSERT_TRUE(service->table().insert_full_sync_worker("ns-2", generation(), FullSyncWorker { other.start(), nullptr }));
    service->environment().providers->insert({ "key-1", "Acme", nullptr, Uuid {} });
    m_roots->connect("key-1", "/f");
    service->stop_workers("ns-1");
    // Zero waits again: both workers have ended by the time stop_workers returns.
    EXPECT_TRUE(full.wait_ended(0s));
    EXPECT_TRUE(stream.wait_ended(0s));
    EXPECT_EQ(service->environment().providers->get("key-1"), nullptr);
    // Only the provider goes; the root itself stays connected.
    EXPECT_EQ(m_roots->connected_roots().size(), 1u);
    // The pause is set per key: transfers of ns-1 are refused while those of ns-2 go on.
    EXPECT_TRUE(transfers_paused(*service->environment().limiter, "ns-1"));
    EXPECT_FALSE(transfers_paused(*service->environment().limiter, "ns-2"));
    EXPECT_EQ(service->table().read([](ServiceState const& state) { return state.full_workers.size(); }), 1u);
}

TEST_F(SyncServiceLifecycle, ABurstOfRefreshesRunsAtMostTwoPasses)
{
    m_session->sign_in(testing::test_user);
    auto service = make_service();
    // Keeps the first pass running while the burst arrives, so every later call finds a pass in
    // progress.
    hold_passes(true);
    service->refresh();
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.passes.size() == 1; }));
    // With the first call this makes 100 refreshes. The 99 made during the held pass fold into one
    // follow-up, so 1 + 1 = 2 passes run.
    for (int i = 0; i < 99; ++i)
        service->refresh();
    hold_passes(false);
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.count_locked("sync-refresh-end") == 2; }));
    EXPECT_EQ(points("sync-refresh"), 2u);
    EXPECT_EQ(passes().size(), 2u);
}

TEST_F(SyncServiceLifecycle, StoreDatabasePathsFollowTheStoreId)
{
    auto service = make_service();
    auto located = service->store_database_path(testing::test_user, "0190a1b2-c3d4-7e5f-8a9b-000000000001");
    ASSERT_TRUE(located.has_value());
    // The server was not among the arguments; the service fills it in.
    EXPECT_EQ(located->first.server, testing::test_server);
    EXPECT_EQ(located->second, data_dir() / "stores" / (store_id(located->first) + ".sqlite"));
    // Working out the path creates nothing on disk, not even the directory.
    EXPECT_FALSE(fs::exists(data_dir() / "stores"));
    auto refused = service->store_database_path("not-a-uuid", "0190a1b2-c3d4-7e5f-8a9b-000000000001");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "invalid id: not-a-uuid");
    EXPECT_EQ(group_container_path("/home/a"), fs::path("/home/a/Library/Group Containers/group.com.velmora.drive"));
}

}
}
