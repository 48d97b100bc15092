#pragma once

// The sync service of one signed-in device against the development service, for tests of its
// passes and of what it does to drives: real session store (secret in a private file), real
// runners and watchers, recording application events and sync roots, short runner timings.
// Passes run when the test calls pass(); no manager runs unless the test starts one.

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/api/desktop_transport.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/file_bytes.h"
#include "tests/support/recording_app_events.h"
#include "tests/support/recording_sync_roots.h"
#include "tests/support/sync_harness.h"
#include "tests/support/sync_service_fixture.h"
#include "tests/support/temporary_folder.h"

namespace drive::testing {

// Threads of this process whose name starts with `prefix`.
inline size_t threads_starting(std::string const& prefix)
{
    size_t count = 0;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm.starts_with(prefix);
    }
    return count;
}

// Waits until `done` holds, looking every 50 ms.
inline bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = std::chrono::seconds(90))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The first 15 bytes of a thread name, as the kernel keeps it.
inline std::string kernel_thread_name(std::string const& name) { return name.substr(0, 15); }

class DriveServiceTest : public SyncHarness {
protected:
    void SetUp() override
    {
        SyncHarness::SetUp();
        ::testing::internal::CaptureStderr();
        m_session = std::make_unique<TestSession>(data_dir(), base());
        (void)::testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        if (m_service)
            m_service->stop_all(SyncReason::None);
        m_service.reset();
        SyncHarness::TearDown();
    }

    static ServiceTimings short_timings()
    {
        ServiceTimings timings;
        timings.idle_poll = std::chrono::milliseconds(20);
        timings.settle_poll = std::chrono::milliseconds(50);
        timings.wipe_retry = std::chrono::milliseconds(50);
        timings.web_view_clear = std::chrono::seconds(2);
        timings.runner.local_change_quiet = std::chrono::milliseconds(100);
        timings.runner.local_change_window = std::chrono::milliseconds(500);
        timings.runner.long_poll_seconds = 2;
        return timings;
    }

    std::shared_ptr<SyncService> make_service(ServiceHooks hooks = {}, ServiceTimings timings = short_timings())
    {
        m_service = SyncService::create(m_events, data_dir(), home(), m_session->store, m_roots, timings, std::move(hooks));
        return m_service;
    }

    // Signs `user` in on a new device of the service and hands the session to the store.
    dev::DevSession sign_in_here(std::string const& user, std::optional<std::string> const& device_name = std::nullopt)
    {
        auto session = must(service().sign_in(user, std::nullopt, device_name), "sign in");
        auto stored = m_session->store->store(WebSession { session.access_token, session.refresh_token,
            uint64_t(session.expires_in), session.device_id.to_string(), WebUser { session.user_id.to_string() } });
        EXPECT_TRUE(stored.has_value());
        m_user = session.user_id.to_string();
        return session;
    }

    void mark_set_up()
    {
        m_service->settings().change([&](SyncConfig& settings, SyncSettings::Held const& held) {
            settings.mark_set_up(base(), m_user);
            EXPECT_TRUE(held.save().has_value());
        });
    }

    Result<void> pass() { return m_service->reconcile(generation()); }
    uint64_t generation() { return m_service->table().read([](ServiceState const& state) { return state.generation; }); }

    std::optional<NamespaceStatus> row(std::string const& ns)
    {
        for (auto const& row : m_service->status().namespaces) {
            if (row.namespace_id == ns)
                return row;
        }
        return std::nullopt;
    }
    // Waits until the drive's row satisfies `done`.
    bool row_until(std::string const& ns, std::function<bool(NamespaceStatus const&)> const& done,
        std::chrono::seconds limit = std::chrono::seconds(90))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto found = row(ns); found && done(*found))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static bool up_to_date(NamespaceStatus const& row) { return row.state == SyncState::UpToDate && row.pending == 0; }

    std::optional<Binding> binding_of(std::string const& ns)
    {
        return m_service->settings().change([&](SyncConfig& settings) -> std::optional<Binding> {
            for (auto const& binding : settings.bindings) {
                if (binding.namespace_id == ns)
                    return binding;
            }
            return std::nullopt;
        });
    }

    std::filesystem::path data_dir() const { return m_folder.path() / "data"; }
    std::filesystem::path home() const { return m_folder.path() / "home"; }
    std::filesystem::path base_folder() const { return home() / "Tarvik Drive"; }

    test::TemporaryFolder m_folder;
    std::shared_ptr<RecordingAppEvents> m_events = std::make_shared<RecordingAppEvents>();
    std::shared_ptr<RecordingSyncRoots> m_roots = std::make_shared<RecordingSyncRoots>();
    std::unique_ptr<TestSession> m_session;
    std::shared_ptr<SyncService> m_service;
    std::string m_user;
};

}
