// A real runner and its folder watcher held by the sync service, against the development
// service: its reports become the drive's row, the user's pause reaches it, and stopping the
// service joins it.

#include <gtest/gtest.h>

#include "desktop/sync/local_watch.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/sync_harness.h"
#include "tests/support/sync_service_fixture.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceWorkers : public testing::SyncHarness {
protected:
    void SetUp() override
    {
        // The base fixture is set up first because base() is read for the session below. What
        // creating the session prints to stderr is captured and dropped, which keeps it out of the
        // test's output.
        SyncHarness::SetUp();
        ::testing::internal::CaptureStderr();
        m_session = std::make_unique<testing::TestSession>(m_folder.path() / "data", base());
        (void)::testing::internal::GetCapturedStderr();
        m_service = SyncService::create(m_events, m_folder.path() / "data", m_folder.path() / "home", m_session->store,
            std::make_shared<testing::RecordingSyncRoots>());
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test early with its worker still running, so sync is stopped
        // here before the base fixture goes down. After a passing run this is a second stop_all.
        m_service->stop_all(SyncReason::None);
        SyncHarness::TearDown();
    }

    // Waits until the drive's row satisfies `done`.
    bool row_until(std::string const& ns, std::function<bool(NamespaceStatus const&)> const& done)
    {
        // 900 looks with 100 ms between them give up after 90 seconds of sleeping, plus whatever
        // time `done` itself takes.
        for (int i = 0; i < 900; ++i) {
            for (auto const& row : m_service->status().namespaces) {
                if (row.namespace_id == ns && done(row))
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Members are destroyed in reverse order: the service reference goes first and the temporary
    // folder, which holds the data and home directories, goes last.
    test::TemporaryFolder m_folder;
    std::shared_ptr<testing::RecordingAppEvents> m_events = std::make_shared<testing::RecordingAppEvents>();
    std::unique_ptr<testing::TestSession> m_session;
    std::shared_ptr<SyncService> m_service;
};

TEST_F(ServiceWorkers, ARunnerReportsThroughTheServiceObeysItAndIsJoinedByStopAll)
{
    auto device = sign_in("ana");
    auto ns = device.personal.to_string();
    m_session->sign_in(device.session.user_id.to_string());
    // The status callback and the worker's table entry below are both given this one generation,
    // so it is read once, before either is made.
    auto generation = m_service->table().read([](ServiceState const& state) { return state.generation; });
    auto [identity, database] = m_service->store_database_path(device.session.user_id.to_string(), ns).value();
    auto folder = m_folder.path() / "home" / "Tarvik Drive" / "Ana";
    // Both directories must exist before the store is opened in one and the watcher is put on the
    // other.
    fs::create_directories(database.parent_path());
    fs::create_directories(folder);
    auto store = Store::open(database, identity);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();

    RunnerConfig config;
    config.identity = identity;
    config.store_path = database;
    config.folder = folder;
    config.device_name = "laptop";
    config.organization_name = "Ana";
    config.kind = "personal";
    config.overlay = m_service->environment().overlay;
    config.timings.local_change_quiet = 100ms;
    config.timings.local_change_window = 500ms;
    config.timings.long_poll_seconds = 2;
    // The config and the store are moved into the runner, so neither may be used after this. The
    // pause state is read at this moment as the runner's starting value.
    auto threads = start_drive(std::move(config), std::move(*store), device.client,
        m_service->worker_status_callback(ns, generation), m_service->controls().is_paused());
    // The watcher takes the runner's sender, so it is made before `threads` is moved into the
    // WorkerHandle.
    auto watcher = watch_binding_folder(threads->sender, ns);
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE((*watcher)->watch(folder).has_value());
    ASSERT_TRUE(m_service->table().insert_full_sync_worker(ns, generation, FullSyncWorker { WorkerHandle(std::move(threads)), std::move(*watcher) }));

    ASSERT_TRUE(row_until(ns, [](NamespaceStatus const& row) { return row.state == SyncState::UpToDate; }));
    EXPECT_EQ(m_service->controls().drive_folder(ns), folder.string());
    // Both prefixes fill the 15 bytes of a thread name exactly: "fs-watch-" is 9 plus 6 of the id,
    // "sync-" is 5 plus 10.
    EXPECT_EQ(testing::threads_starting("fs-watch-" + ns.substr(0, 6)), 1u);
    EXPECT_EQ(testing::threads_starting("sync-" + ns.substr(0, 10)), 1u);

    testing::write_bytes(folder / "hello.txt", "hello");
    // The row is ignored here: each look that finds the drive's row asks the server for its tree
    // instead, until the upload shows up.
    ASSERT_TRUE(row_until(ns, [&](NamespaceStatus const&) {
        return testing::server_tree(*device.client, device.personal).contains("hello.txt");
    }));

    m_service->controls().set_paused(true);
    // The reason is checked with the state, since a drive can also be paused for a reason other
    // than the user's.
    ASSERT_TRUE(row_until(ns, [](NamespaceStatus const& row) { return row.state == SyncState::Paused && row.reason == SyncReason::User; }));
    EXPECT_EQ(m_service->status().state, SyncState::Paused);
    m_service->controls().set_paused(false);
    ASSERT_TRUE(row_until(ns, [](NamespaceStatus const& row) { return row.state == SyncState::UpToDate; }));

    m_service->stop_all(SyncReason::None);
    EXPECT_TRUE(m_service->status().namespaces.empty());
    // A joined thread's entry under /proc/self/task can outlive the join by a moment (the kernel
    // wakes the joiner before it releases the task), so a loaded machine may still list it.
    EXPECT_TRUE(testing::eventually([&] { return testing::threads_starting("sync-" + ns.substr(0, 10)) == 0; }, 5s));
    EXPECT_TRUE(testing::eventually([&] { return testing::threads_starting("fs-watch-" + ns.substr(0, 6)) == 0; }, 5s));
}

}
}
