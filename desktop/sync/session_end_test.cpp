// The end of a session as the service or a drive worker brings it, and the session commands,
// against the development service with real runners.

#include "desktop/sync/session_end.h"

#include <gtest/gtest.h>

#include "core/api/account.h"
#include "desktop/session/session_commands.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/point_probe.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::must;

class SessionEnd : public testing::DriveServiceTest {
protected:
    // Ana's drives running here, with the session's end wired as start-up wires it.
    void start_running(bool with_team_drive = false, ServiceHooks hooks = {})
    {
        // The ended callback holds the service weakly and is built from m_service, so the service
        // has to exist first. It is wired before the sign-in so that no session exists without it.
        make_service(std::move(hooks));
        m_session->store->set_ended_callback(on_session_ended(m_service));
        m_dev = sign_in_here("ana");
        m_ns = must(service().personal_namespace("ana"), "personal");
        // The team drive is created before the pass, so one pass starts both workers. Both rows
        // are awaited before a test goes on.
        if (with_team_drive)
            m_team = must(service().create_team_drive("Acme", "Design", { { "ana", "editor" } }), "team").namespace_id;
        mark_set_up();
        ASSERT_TRUE(pass().has_value());
        ASSERT_TRUE(row_until(m_ns.to_string(), up_to_date));
        if (with_team_drive) {
            ASSERT_TRUE(row_until(m_team.to_string(), up_to_date));
        }
    }
    // Counts full-sync workers only; stream workers sit in a separate map of the state.
    size_t workers() { return m_service->table().read([](ServiceState const& state) { return state.full_workers.size(); }); }

    dev::DevSession m_dev;
    Uuid m_ns;
    Uuid m_team;
};

TEST_F(SessionEnd, ARevokedDeviceStopsEverythingOnceThoughTwoWorkersSayIt)
{
    // The counter is shared with the probe by value, so a hook that still runs on a service thread
    // after the test body has returned counts into live memory.
    auto ends = std::make_shared<std::atomic<int>>(0);
    ServiceHooks hooks;
    hooks.probe = point_probe([ends](std::string_view point, uint64_t) {
        if (point != "end-session")
            return;
        ++*ends;
        // Each end waits until a second report is in: otherwise the first end's stop can turn
        // the other report away before it is looked at.
        eventually([&] { return ends->load() >= 2; }, 10s);
    });
    start_running(true, std::move(hooks));
    // The device is ended on the server before any report is made, because the check asks the
    // server why the session ended and uses that answer, not the reason in the report.
    must(service().end_device(m_dev.device_id, std::string("device_revoked")), "end");
    // Both drives' workers say so at the same moment (their own reports may follow).
    std::vector<std::thread> reports;
    for (auto const& ns : std::vector { m_ns.to_string(), m_team.to_string() }) {
        auto callback = m_service->worker_status_callback(ns, generation());
        // Each report gets its own thread. Sent from one thread, the second could be held up
        // behind the first, and the probe would sit out its 10 seconds waiting for it.
        reports.emplace_back([callback, ns] {
            NamespaceStatus report;
            report.namespace_id = ns;
            report.state = SyncState::SignedOut;
            report.reason = SyncReason::DeviceRevoked;
            (*callback)(report);
        });
    }
    // Joined before the next ASSERT: returning from the test with a joinable std::thread in the
    // vector would terminate the process.
    for (auto& thread : reports)
        thread.join();

    ASSERT_TRUE(m_events->wait_for("session://signed-out", 1, 60s));
    EXPECT_EQ(m_events->last("session://signed-out"), R"({"reason":"device_revoked"})");
    ASSERT_TRUE(eventually([&] { return ends->load() >= 2; }, 60s)) << "both reports were looked at";
    // A second event cannot be waited for when none should come, so half a second is left for a
    // stray one before the exact count.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_events->count("session://signed-out"), 1u) << "one end of the session";
    EXPECT_EQ(workers(), 0u);
    auto status = m_service->status();
    EXPECT_EQ(status.state, SyncState::SignedOut);
    EXPECT_EQ(status.reason, SyncReason::DeviceRevoked);
    EXPECT_TRUE(status.namespaces.empty());
    EXPECT_FALSE(m_session->store->has());
    EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
    // Only the device_wipe reason starts a wipe, so a plain revocation must leave no wipe marker
    // behind.
    EXPECT_FALSE(fs::exists(data_dir() / "wipe.json"));
}

TEST_F(SessionEnd, ARefusedRefreshWithoutAReasonShowsRevokedAndSaysRefreshFailed)
{
    start_running();
    // Someone else spends the refresh token: the service then refuses it without a reason.
    ASSERT_TRUE(refresh_session(*transport(), base(), m_dev.refresh_token, std::nullopt).has_value());
    auto token = m_session->store->cached_access_token().value();
    // The store is refreshed directly, with no worker's report involved: a refused refresh ends
    // the session inside the store, which then calls the ended callback.
    auto refreshed = m_session->store->refresh(token);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().to_string(), "signed out: refresh_failed");

    // The callback hands its work to a detached thread, so refresh can return before the event is
    // out. The event keeps the raw reason "refresh_failed", while the status maps any reason it
    // does not know to DeviceRevoked.
    ASSERT_TRUE(m_events->wait_for("session://signed-out", 1, 60s));
    EXPECT_EQ(m_events->last("session://signed-out"), R"({"reason":"refresh_failed"})");
    ASSERT_TRUE(eventually([&] { return m_service->status().reason == SyncReason::DeviceRevoked; }, 30s));
    EXPECT_EQ(m_service->status().state, SyncState::SignedOut);
    EXPECT_EQ(workers(), 0u);
}

TEST_F(SessionEnd, AStrayDoubleRefusalOfOneFeedRequestEndsNothing)
{
    auto ends = std::make_shared<std::atomic<int>>(0);
    ServiceHooks hooks;
    hooks.probe = point_probe([ends](std::string_view point, uint64_t) {
        if (point == "end-session")
            ++*ends;
    });
    start_running(false, std::move(hooks));
    // The long poll is parked, so the runner's own feed request meets both refusals: the first
    // and the one after its token refresh.
    await_waiting_polls(m_ns, 1);
    must(service().add_fault(dev::Fault { "GET", "/v1/namespaces/" + m_ns.to_string() + "/changes", 401, "unauthorized", "", 0,
             std::nullopt, 0, 2 }),
        "fault");
    testing::write_bytes(base_folder() / "ana" / "after.txt", "after");
    // Without this wait the test could pass although no report was ever made. Once the count is 1,
    // a signed_out report has been looked at and the session must survive it.
    ASSERT_TRUE(eventually([&] { return ends->load() >= 1; }, 60s)) << "the runner reported signed_out";

    auto device = sign_in("ana");
    // The worker that reported signed_out ends after its report, so the file reaches the server
    // only if the pass that follows the check starts a new one.
    ASSERT_TRUE(eventually([&] { return testing::server_tree(*device.client, m_ns).contains("after.txt"); }))
        << "the drive was started again and synced";
    EXPECT_TRUE(m_session->store->has());
    EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
    // Checked after the file has synced, when the check has long decided to keep the session.
    EXPECT_EQ(m_events->count("session://signed-out"), 0u);
    EXPECT_NE(m_service->status().state, SyncState::SignedOut);
}

TEST_F(SessionEnd, AnOrderedWipeStartsTheWipeAfterSyncStopped)
{
    start_running();
    must(service().end_device(m_dev.device_id, std::string("device_wipe")), "end");
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    EXPECT_EQ(m_events->last("session://signed-out"), R"({"reason":"device_wipe"})");
    EXPECT_EQ(m_service->status().reason, SyncReason::DeviceWiped);
    auto events = m_events->events();
    auto signed_out = std::find_if(events.begin(), events.end(), [](auto const& event) { return event.first == "session://signed-out"; });
    auto wiped = std::find_if(events.begin(), events.end(), [](auto const& event) { return event.first == "session://wiped"; });
    // A missing signed-out event fails here too: find_if would return end(), which is not less
    // than any position.
    EXPECT_LT(signed_out, wiped);
}

TEST_F(SessionEnd, StoringASessionStartsSyncUnlessAWipeIsPending)
{
    make_service();
    auto dev = must(service().sign_in("ana"), "sign in");
    WebSession web { dev.access_token, dev.refresh_token, uint64_t(dev.expires_in), dev.device_id.to_string(), WebUser { dev.user_id.to_string() } };

    // The pending wipe is written to disk before the sign-in is tried. The same marker makes the
    // store refuse the session and gives session_wipe its stage.
    ASSERT_TRUE(write_wipe_marker(WipeMarker { base(), "rt_old", 1, WipeStage::Acknowledged }, data_dir()).has_value());
    auto before = generation();
    auto refused = commands::session_store(*m_session->store, *m_service, web);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "signed out: device_wipe");
    // Starting sync raises the generation by one, so an unchanged number shows that the refused
    // command never reached start().
    EXPECT_EQ(generation(), before) << "nothing started";
    EXPECT_FALSE(m_session->store->has());
    // The replies are JSON text, which is why the stage is compared with its quotes and null
    // without them.
    EXPECT_EQ(commands::session_wipe(data_dir()), "\"acknowledged\"");

    // A marker with an unknown stage reads as null, just like no marker at all. It is removed
    // before the next sign-in so that only the absent case is tested there.
    testing::write_bytes(data_dir() / "wipe.json", R"({"server":"x","refreshToken":"r","startedAt":1,"stage":"gone"})");
    EXPECT_EQ(commands::session_wipe(data_dir()), "null");
    fs::remove(data_dir() / "wipe.json");
    EXPECT_EQ(commands::session_wipe(data_dir()), "null");

    EXPECT_EQ(commands::session_store(*m_session->store, *m_service, web), "null");
    // Compared with the value from before the refusal: exactly one start across both attempts.
    EXPECT_EQ(generation(), before + 1) << "sync started";
    auto ns = must(service().personal_namespace("ana"), "personal").to_string();
    ASSERT_TRUE(eventually([&] { return row(ns).has_value(); }, 60s)) << "the manager's pass lists the drive";
}

}
}
