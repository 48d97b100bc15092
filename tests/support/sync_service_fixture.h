/*
 * Wires a SyncService to recorders, so a test can steer it and watch what its threads do. SetUp
 * builds the session first, because make_service passes its store to the service together with the
 * folders, events, roots and two hooks. The hooks write to one shared Recorder under its lock and
 * signal its condition variable; wait sleeps on that same variable, and the hold methods park hook
 * callers until released. StandInWorker follows the same pattern: its thread and the test meet in
 * a shared record, which the test reads or waits on.
 */
#pragma once

// A sync service over a temporary data and home folder for tests: recording application events
// and sync roots, a session the test controls, passes counted instead of run, and stand-in
// workers whose threads wait for their commands.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "core/api/desktop_transport.h"
#include "desktop/session/session_store.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/recording_app_events.h"
#include "tests/support/recording_sync_roots.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/point_probe.h"

namespace drive::testing {

inline constexpr char test_server[] = "https://api.test";
inline constexpr char test_user[] = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// The real session store, keeping its secret in a private file in the data folder; the test
// signs users in and out without the service being asked.
class TestSession {
public:
    explicit TestSession(std::filesystem::path const& data_folder, std::string const& server = test_server)
    {
        std::filesystem::create_directories(data_folder);
        // The store is handed a failed keychain result, so no keyring on the machine running the
        // test is touched.
        KeychainResult<std::shared_ptr<KeychainBackend>> no_keychain = std::unexpected(KeychainError::unavailable("no keyring in this test"));
        auto secrets = std::make_unique<SecretStore>(data_folder / "session.json", std::move(no_keychain));
        auto transport = api_client();
        EXPECT_TRUE(transport.has_value());
        store = std::make_shared<SessionStore>(std::move(secrets), data_folder, server, "0.1.0",
            std::make_shared<DesktopTransport>(std::move(*transport)));
    }

    void sign_in(std::string const& user)
    {
        // Only the user id differs between calls; the tokens, lifetime and other id are the same
        // for each user.
        auto stored = store->store(WebSession { "access-token", "refresh-token", 3600, "0190a1b2-c3d4-7e5f-8a9b-dddddddddddd", WebUser { user } });
        EXPECT_TRUE(stored.has_value()) << stored.error().to_string();
    }
    void sign_out() { store->clear(); }

    std::shared_ptr<SessionStore> store;
};

// A worker thread that records its commands and ends on Stop, unless told to ignore it until
// released. The recording outlives the thread's handle.
class StandInWorker {
public:
    WorkerHandle start()
    {
        auto [sender, receiver] = command_channel();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // Stays -1 while the thread runs; run stores 0 on its way out.
        auto result = std::make_shared<std::atomic<int>>(-1);
        // The lambda owns a share of the record and the receiver itself, so it never refers back
        // to this StandInWorker, which may be gone first.
        std::thread thread([shared = m_shared, receiver = std::move(receiver), result]() mutable {
            run(*shared, receiver, *result);
        });
        return WorkerHandle(std::move(sender), std::move(stop), std::move(thread), std::move(result));
    }
    // The same thread standing in for a full-sync drive's runner, in the drive's own thread
    // record (no remote watcher).
    WorkerHandle start_as_drive()
    {
        auto [sender, receiver] = command_channel();
        auto threads = std::make_unique<DriveThreads>(sender);
        threads->result = std::make_shared<std::atomic<int>>(-1);
        // Set before the thread starts, so that count_out cannot run ahead of the count it lowers.
        threads->running->threads = 1;
        threads->worker = std::thread(
            [shared = m_shared, receiver = std::move(receiver), result = threads->result, running = threads->running]() mutable {
                run(*shared, receiver, *result);
                // Comes after run has marked the record ended, so wait_ended can return shortly
                // before this count drops.
                running->count_out();
            });
        return WorkerHandle(std::move(threads));
    }

    // Needs no notify: run looks at the flag at least about every 50 ms. A Stop that arrived while
    // ignored is remembered, so passing false afterwards ends the thread without a second Stop.
    void ignore_stop(bool ignore)
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->ignore_stop = ignore;
    }
    std::vector<ControlCommand> commands()
    {
        std::lock_guard guard(m_shared->lock);
        return m_shared->commands;
    }
    // Searches the whole history, so a command received before the call satisfies it at once, and
    // a repeated command can't be told from its first arrival. Returns false when the limit
    // passes.
    bool wait_for(ControlCommand command, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock guard(m_shared->lock);
        return m_shared->changed.wait_for(guard, limit, [&] {
            return std::find(m_shared->commands.begin(), m_shared->commands.end(), command) != m_shared->commands.end();
        });
    }
    bool wait_ended(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock guard(m_shared->lock);
        return m_shared->changed.wait_for(guard, limit, [&] { return m_shared->ended; });
    }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<ControlCommand> commands; // guarded by lock
        bool ignore_stop = false;             // guarded by lock
        bool stop_seen = false;               // guarded by lock
        bool ended = false;                   // guarded by lock
    };

    static void run(Shared& shared, CommandReceiver& receiver, std::atomic<int>& result)
    {
        for (;;) {
            // The wait is bounded so the loop comes round to recheck ignore_stop with no command
            // arriving. The record's lock is not held here, which lets the test read meanwhile.
            auto received = receiver.receive(std::chrono::milliseconds(50));
            // A closed channel ends the thread even while it ignores Stop.
            if (received.status == ReceiveStatus::Closed)
                break;
            std::unique_lock guard(shared.lock);
            if (received.status == ReceiveStatus::Command) {
                shared.commands.push_back(received.command);
                shared.stop_seen = shared.stop_seen || received.command == ControlCommand::Stop;
                shared.changed.notify_all();
            }
            // Checked after timeouts too, not just after commands; that is how a release by
            // ignore_stop(false) takes effect.
            if (shared.stop_seen && !shared.ignore_stop)
                break;
        }
        // Stored before ended is set, so a test woken by wait_ended already finds 0.
        result.store(0);
        std::lock_guard guard(shared.lock);
        shared.ended = true;
        shared.changed.notify_all();
    }
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

class SyncServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The secret store says once that it keeps the session in a file.
        ::testing::internal::CaptureStderr();
        m_session = std::make_unique<TestSession>(data_dir());
        (void)::testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        // A test that never called make_service has nothing to stop.
        if (m_service)
            m_service->stop_all(SyncReason::None);
    }

    // What the hooks record. Shared with the hooks: the service's threads may outlive the test.
    struct Recorder {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<uint64_t> passes;                         // guarded by lock
        std::vector<std::pair<std::string, uint64_t>> points; // guarded by lock
        std::set<uint64_t> held_managers;                     // guarded by lock
        bool hold_passes = false;                             // guarded by lock

        // The caller must hold the lock. Meant for predicates passed to wait, where points() would
        // lock the same mutex again and hang.
        size_t count_locked(std::string_view point) const
        {
            return size_t(std::count_if(points.begin(), points.end(), [&](auto const& entry) { return entry.first == point; }));
        }
    };

    // Every service made in one test reports to the same recorder, so passes and points add up
    // across calls.
    std::shared_ptr<SyncService> make_service()
    {
        ServiceTimings timings;
        timings.idle_poll = std::chrono::milliseconds(20);
        ServiceHooks hooks;
        hooks.pass = [recorder = m_recorder](uint64_t generation) -> Result<void> {
            std::unique_lock guard(recorder->lock);
            // Recorded before the hold, so a test can wait until a pass has begun and know it is
            // parked. Waiting gives up the lock, which keeps the other hooks and the test moving.
            recorder->passes.push_back(generation);
            recorder->changed.notify_all();
            recorder->changed.wait(guard, [&] { return !recorder->hold_passes; });
            return {};
        };
        hooks.probe = point_probe([recorder = m_recorder](std::string_view point, uint64_t value) {
            std::unique_lock guard(recorder->lock);
            recorder->points.emplace_back(std::string(point), value);
            recorder->changed.notify_all();
            // Only the "manager" point can be held, and by its value: after hold_managers(2,
            // true), ("manager", 2) is recorded and then parks, while ("manager", 3) goes straight
            // on.
            if (point == "manager")
                recorder->changed.wait(guard, [&] { return !recorder->held_managers.contains(value); });
        });
        m_service = SyncService::create(m_events, data_dir(), home(), m_session->store, m_roots, timings, hooks);
        return m_service;
    }

    std::filesystem::path data_dir() const { return m_folder.path() / "data"; }
    std::filesystem::path home() const { return m_folder.path() / "home"; }
    std::filesystem::path config_path() const { return data_dir() / "sync.json"; }

    // Call make_service first; m_service is null until then.
    uint64_t generation() { return m_service->table().read([](ServiceState const& state) { return state.generation; }); }

    // Waits until `done(recorder)` holds; it runs with the recorder's lock held.
    template<typename Done>
    bool wait(Done done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        // The condition is tested before sleeping, so events already recorded count. Because the
        // lock is held, `done` must read the recorder directly and not call points() or passes().
        std::unique_lock guard(m_recorder->lock);
        return m_recorder->changed.wait_for(guard, limit, [&] { return done(*m_recorder); });
    }
    size_t points(std::string_view point)
    {
        std::lock_guard guard(m_recorder->lock);
        return m_recorder->count_locked(point);
    }
    std::vector<uint64_t> passes()
    {
        std::lock_guard guard(m_recorder->lock);
        return m_recorder->passes;
    }
    // Set the hold before that generation's manager reaches its point; one that has already gone
    // past is not caught.
    void hold_managers(uint64_t generation, bool hold)
    {
        {
            std::lock_guard guard(m_recorder->lock);
            if (hold)
                m_recorder->held_managers.insert(generation);
            else
                m_recorder->held_managers.erase(generation);
        }
        // Wakes parked hooks to test their condition again; without it a released one would sleep
        // on until some other event was recorded.
        m_recorder->changed.notify_all();
    }
    void hold_passes(bool hold)
    {
        {
            std::lock_guard guard(m_recorder->lock);
            m_recorder->hold_passes = hold;
        }
        m_recorder->changed.notify_all();
    }

    // A report as a drive's runner makes it.
    static NamespaceStatus report(std::string const& ns, SyncState state, SyncReason reason = SyncReason::None)
    {
        NamespaceStatus status;
        status.namespace_id = ns;
        status.organization_id = "org";
        status.organization_name = "Acme";
        status.kind = "personal";
        // Plain text for the report, unrelated to home(), unlike the folder that binding() builds.
        status.folder = "/home/a/Tarvik Drive/Acme";
        status.state = state;
        status.reason = reason;
        return status;
    }
    Binding binding(std::string const& ns, std::string account = test_user, std::string server = test_server)
    {
        Binding binding;
        binding.server = std::move(server);
        binding.account = std::move(account);
        binding.namespace_id = ns;
        binding.organization_id = "org";
        // The namespace id doubles as the folder name, so different ids get different folders. The
        // folder is not created here.
        binding.folder = home() / "Tarvik Drive" / ns;
        return binding;
    }

    // Declared first, so it is destroyed after the members below have let go of their shares.
    test::TemporaryFolder m_folder;
    std::shared_ptr<RecordingAppEvents> m_events = std::make_shared<RecordingAppEvents>();
    std::shared_ptr<RecordingSyncRoots> m_roots = std::make_shared<RecordingSyncRoots>();
    std::unique_ptr<TestSession> m_session; // made in SetUp
    std::shared_ptr<SyncService> m_service;

    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
};

}
