// The remote wipe against the development service.

#include "desktop/sync/device_wipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs/file_io.h"
#include "desktop/session/session_commands.h"
#include "desktop/sync/session_end.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/recording_transport.h"
#include "tests/support/point_probe.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::must;

// Each test gets a service wired to a recording transport and a probe, so it can check what the
// wipe sent, which points it passed and what was left on disk. Requests still reach the
// development service, so the wipe status read back is the service's own. Call start_service()
// before anything that uses m_service, the settings included.
class RemoteWipe : public testing::DriveServiceTest {
protected:
    // What the probe saw. It is written on whichever thread reaches a point and read by the test's
    // thread, so each access takes the lock.
    struct Seen {
        std::mutex lock;
        std::vector<std::pair<std::string, uint64_t>> points; // guarded by lock
        bool marker_at_start = false;                        // guarded by lock
        size_t workers_at_start = 0;                         // guarded by lock
    };

    // `also` runs inside the probe while Seen's lock is held. It must not call points(), which
    // takes the same non-recursive mutex and would deadlock.
    void start_service(std::function<void(std::string_view, uint64_t)> also = {})
    {
        ServiceHooks hooks;
        hooks.transport = [transport = m_transport]() -> Result<std::shared_ptr<HttpTransport>> { return transport; };
        hooks.probe = point_probe([this, seen = m_seen, also](std::string_view point, uint64_t value) {
            std::lock_guard guard(seen->lock);
            seen->points.emplace_back(std::string(point), value);
            // The state is captured at the moment the wipe begins. Looking after
            // start_device_wipe() returned would race with the wipe, which removes the marker at
            // its end.
            if (point == "device-wipe") {
                seen->marker_at_start = fs::exists(data_dir() / "wipe.json");
                seen->workers_at_start = m_service->table().read([](ServiceState const& state) { return state.full_workers.size(); });
            }
            if (also)
                also(point, value);
        });
        make_service(std::move(hooks));
        // Needs m_service, so it comes after make_service(). It lets a session that the service
        // ended lead to the wipe without the test calling start_device_wipe().
        m_session->store->set_ended_callback(on_session_ended(m_service));
    }
    // Counts by name and ignores the value, so retries 1 and 2 of "wipe-retry" count as 2.
    size_t points(std::string_view name)
    {
        std::lock_guard guard(m_seen->lock);
        return size_t(std::count_if(m_seen->points.begin(), m_seen->points.end(), [&](auto const& entry) { return entry.first == name; }));
    }
    // Asks the service, not the client. A device without a status text reads as "null", which
    // keeps the comparisons plain string ones.
    std::string wipe_status(Uuid const& device)
    {
        auto state = must(service().device_state(device), "device");
        auto const& status = state["wipeStatus"];
        return status.is_string() ? status.get<std::string>() : std::string("null");
    }
    // Both statuses go to the same path, so a wipe that sends "acknowledged" and then "done"
    // counts as 2, and each retry adds one more.
    size_t acknowledgements() { return m_transport->count(HttpMethod::Post, "/v1/auth/device-wipe"); }
    // Also true when no wipe is running yet, so it says that none runs now, not that one took
    // place. Tests pair it with a point, a request count or an event.
    bool wipe_ended() { return eventually([&] { return !m_service->wipe_running().load(); }, 60s); }

    // A device of `user` whose wipe the service ordered, its marker at `stage`, and one drive
    // folder with a file, named in the settings.
    dev::DevSession ordered_device(std::string const& user, WipeStage stage, bool ordered = true)
    {
        // The refresh token of this sign-in goes into the marker, which is where the wipe takes it
        // from. With `ordered` false the marker exists although the service ordered nothing.
        auto session = must(service().sign_in(user), "sign in");
        if (ordered)
            must(service().end_device(session.device_id, std::string("device_wipe")), "end");
        WipeMarker marker { base(), session.refresh_token, 1, stage };
        EXPECT_TRUE(write_wipe_marker(marker, data_dir()).has_value());
        auto drive = binding_in_settings(base_folder() / "Acme");
        testing::write_bytes(drive / "file.txt", "f");
        return session;
    }
    // Account and namespace are fresh ids, so the binding belongs to no signed-in user; the wipe
    // has to take its folder all the same. Saving inside change() puts the binding in sync.json as
    // well as in memory.
    fs::path binding_in_settings(fs::path const& folder)
    {
        m_service->settings().change([&](SyncConfig& settings, SyncSettings::Held const& held) {
            Binding binding;
            binding.server = base();
            binding.account = new_id().to_string();
            binding.namespace_id = new_id().to_string();
            binding.folder = folder;
            settings.bindings.push_back(binding);
            EXPECT_TRUE(held.save().has_value());
        });
        return folder;
    }

    // Wraps the real desktop transport: requests are recorded and still sent.
    std::shared_ptr<test::RecordingTransport> m_transport
        = std::make_shared<test::RecordingTransport>(std::make_shared<DesktopTransport>(api_client().value()));
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
};

// Goes the whole way: a drive is synced for real, the service gives the order, and the client
// finds out through its own session. The folders beside it check the limits of the deletion: what
// must go, and what must survive although a binding or a link points at it.
TEST_F(RemoteWipe, AnOrderedWipeStopsSyncDeletesTheDrivesAndForgetsTheSession)
{
    start_service();
    auto session = sign_in_here("ana");
    auto ns = must(service().personal_namespace("ana"), "personal").to_string();
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row_until(ns, up_to_date));

    // Beside the drive: a binding at the home folder itself, one in the base folder holding a
    // link out of it, and one only sync.json names.
    testing::write_bytes(home() / "keep.txt", "home");
    binding_in_settings(home());
    auto acme = binding_in_settings(base_folder() / "Acme");
    testing::write_bytes(acme / "plan.txt", "plan");
    auto outside = m_folder.path() / "outside";
    testing::write_bytes(outside / "precious.txt", "keep");
    fs::create_directory_symlink(outside, acme / "escape");
    auto only_in_file = home() / "Elsewhere" / "Old drive";
    testing::write_bytes(only_in_file / "old.txt", "old");
    {
        // Edits sync.json behind the running settings, so the extra folder is in the file but not
        // in memory. With the pass's one binding at 0, home is 1 and Acme is 2, so the last line
        // repeats Acme: a folder listed twice must not be reported as an error.
        auto settings = parse_json(read_whole_file(data_dir() / "sync.json").value()).value();
        auto extra = settings["bindings"][0];
        extra["folder"] = only_in_file.string();
        settings["bindings"].push_back(extra);
        settings["bindings"].push_back(settings["bindings"][2]);
        testing::write_bytes(data_dir() / "sync.json", settings.dump());
    }
    // A folder inside stream-temp makes sure that a tree is deleted, not just an empty folder.
    fs::create_directories(data_dir() / "stream-temp" / "root");

    // "done" waits a little, so that "acknowledged" can be seen first.
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 1500, std::nullopt, 1, 1 }), "fault");
    must(service().end_device(session.device_id, std::string("device_wipe")), "end");
    // With its access tokens expired the client has to turn to the service for new ones, and so
    // meets the ended session.
    must(service().expire_access_tokens(session.device_id), "expire");

    // This must be polled before waiting for the end: once "done" arrives, "acknowledged" can no
    // longer be seen.
    ASSERT_TRUE(eventually([&] { return wipe_status(session.device_id) == "acknowledged"; }, 60s));
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    EXPECT_EQ(wipe_status(session.device_id), "done");
    {
        std::lock_guard guard(m_seen->lock);
        EXPECT_TRUE(m_seen->marker_at_start) << "wipe.json was written before the wipe began";
        EXPECT_EQ(m_seen->workers_at_start, 0u) << "sync had stopped";
    }
    EXPECT_EQ(points("device-wipe"), 1u);
    EXPECT_EQ(m_events->last("session://signed-out"), R"({"reason":"device_wipe"})");
    EXPECT_EQ(m_events->last("session://wiped"), "{}");
    EXPECT_EQ(m_events->count("native-error"), 0u) << "the home folder is skipped silently";

    EXPECT_EQ(testing::read_bytes(home() / "keep.txt"), "home");
    // symlink_status does not follow links, so a link left at this path would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(acme)));
    EXPECT_FALSE(fs::exists(base_folder() / "ana"));
    EXPECT_FALSE(fs::exists(base_folder())) << "empty once the drives were gone";
    EXPECT_FALSE(fs::exists(only_in_file));
    // Only the bound folder goes; the parent that holds it stays.
    EXPECT_TRUE(fs::exists(home() / "Elsewhere"));
    EXPECT_EQ(testing::read_bytes(outside / "precious.txt"), "keep");
    for (auto const* name : { "stores", "stream-temp", "sync.json", "wipe.json", "session.json" })
        EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
    EXPECT_FALSE(m_session->store->has());
    auto status = m_service->status();
    EXPECT_EQ(status.state, SyncState::SignedOut);
    EXPECT_EQ(status.reason, SyncReason::DeviceWiped);
    // The bindings must be gone from memory too, or a later save would write them back to
    // sync.json.
    EXPECT_TRUE(m_service->settings().change([](SyncConfig& settings) { return settings.bindings.empty(); }));
    // Passes and commands find no session now.
    EXPECT_TRUE(pass().has_value());
    EXPECT_EQ(commands::session_wipe(data_dir()), "null");
}

// Runs one test per stage, as if the client had restarted with a marker at that stage.
class WipeFromMarker : public RemoteWipe, public ::testing::WithParamInterface<WipeStage> {};

TEST_P(WipeFromMarker, TheWipeGoesOnFromTheStageItReached)
{
    start_service();
    auto session = ordered_device("ana", GetParam());
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    EXPECT_EQ(wipe_status(session.device_id), "done");
    // The request count shows where the wipe resumed. From Started both statuses are sent; from
    // Acknowledged and Deleted just "done". From Deleted the files are left alone, which is why
    // Acme and sync.json are still there.
    switch (GetParam()) {
    case WipeStage::Started:
        EXPECT_EQ(acknowledgements(), 2u) << "acknowledged, then done";
        EXPECT_FALSE(fs::exists(base_folder() / "Acme"));
        break;
    case WipeStage::Acknowledged:
        EXPECT_EQ(acknowledgements(), 1u);
        EXPECT_FALSE(fs::exists(base_folder() / "Acme"));
        break;
    case WipeStage::Deleted:
        EXPECT_EQ(acknowledgements(), 1u) << "only done";
        EXPECT_EQ(testing::read_bytes(base_folder() / "Acme" / "file.txt"), "f") << "nothing is touched again";
        EXPECT_TRUE(fs::exists(data_dir() / "sync.json"));
        break;
    }
    EXPECT_FALSE(fs::exists(data_dir() / "wipe.json"));
    EXPECT_TRUE(wipe_ended());
}

// GoogleTest needs names that are unique and made of letters, digits and underscores, so each
// stage's text has to stay that way.
INSTANTIATE_TEST_SUITE_P(Stages, WipeFromMarker, ::testing::Values(WipeStage::Started, WipeStage::Acknowledged, WipeStage::Deleted),
    [](auto const& info) { return std::string(wipe_stage_text(info.param)); });

// The marker has no order behind it, so the service refuses both requests. The count of 2 shows
// that a refused "acknowledged" is not repeated and that a refused "done" is not either.
TEST_F(RemoteWipe, AServiceThatNoLongerWaitsForDoneFinishesTheWipe)
{
    start_service();
    ordered_device("ana", WipeStage::Started, false);
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s)) << "409 ends the loop like a success";
    EXPECT_EQ(acknowledgements(), 2u);
    EXPECT_FALSE(fs::exists(base_folder() / "Acme")) << "a failed acknowledgement does not stop the deletion";
}

TEST_F(RemoteWipe, AFailingDoneIsTriedAgainUntilItGoesThrough)
{
    start_service();
    auto session = ordered_device("ana", WipeStage::Deleted);
    // Fails the first two requests and lets the third through: send, retry 1, send, retry 2, send.
    // That gives 2 retry points and 3 requests.
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 503, "unavailable", "", 0, std::nullopt, 0, 2 }), "fault");
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    EXPECT_EQ(points("wipe-retry"), 2u);
    EXPECT_EQ(acknowledgements(), 3u);
    EXPECT_EQ(wipe_status(session.device_id), "done");
}

// The marker is removed at the second retry point, before the request that would follow it. Two
// requests have failed by then and no third is sent, so the wipe checks the marker again after
// that point.
TEST_F(RemoteWipe, ARetryFindsTheMarkerGoneAndEndsSilently)
{
    std::filesystem::path marker = data_dir() / "wipe.json";
    start_service([marker](std::string_view point, uint64_t attempt) {
        if (point == "wipe-retry" && attempt == 2)
            fs::remove(marker);
    });
    ordered_device("ana", WipeStage::Deleted);
    // The -1 keeps the fault in place for every request, so success cannot be what ends this wipe.
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 500, "broken", "", 0, std::nullopt, 0, -1 }), "fault");
    start_device_wipe(m_service);
    ASSERT_TRUE(wipe_ended());
    EXPECT_EQ(points("wipe-retry"), 2u);
    EXPECT_EQ(acknowledgements(), 2u);
    EXPECT_EQ(m_events->count("session://wiped"), 0u);
}

// The answer to "done" is held back for two seconds and bob signs in meanwhile. When the answer
// comes, the wipe must see that the session is no longer the one it was wiping, and leave it and
// session.json alone.
TEST_F(RemoteWipe, ANewSignInWhileDoneIsOutKeepsItsSession)
{
    start_service();
    ordered_device("ana", WipeStage::Deleted);
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 2000, std::nullopt, 0, 1 }), "fault");
    std::atomic<bool> sent { false };
    m_transport->before_send = [&](test::SentRequest const& request) {
        if (request.path == "/v1/auth/device-wipe")
            sent = true;
    };
    start_device_wipe(m_service);
    ASSERT_TRUE(eventually([&] { return sent.load(); }, 20s));
    // before_send runs ahead of the sending, so this gives the request time to leave. About 1.8 of
    // the 2 seconds remain for the sign-in.
    std::this_thread::sleep_for(200ms);
    auto bob = sign_in_here("bob");
    ASSERT_TRUE(wipe_ended());
    // The callback refers to the local `sent`, so it is cleared before the test returns, and after
    // the wipe ended so that the wipe's thread no longer uses it.
    m_transport->before_send = nullptr;
    ASSERT_TRUE(m_session->store->has());
    EXPECT_EQ(m_session->store->identity()->user_id, bob.user_id.to_string());
    EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
    EXPECT_EQ(m_events->count("session://wiped"), 0u);
}

// The base folder goes only when the deleted drives leave it empty. Finding a file of the user's
// there is a normal outcome and raises no error event.
TEST_F(RemoteWipe, TheBaseFolderStaysWhileItHoldsSomethingElse)
{
    start_service();
    ordered_device("ana", WipeStage::Acknowledged);
    testing::write_bytes(base_folder() / "notes.txt", "mine");
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    EXPECT_FALSE(fs::exists(base_folder() / "Acme"));
    EXPECT_EQ(testing::read_bytes(base_folder() / "notes.txt"), "mine");
    EXPECT_EQ(m_events->count("native-error"), 0u);
}

TEST_F(RemoteWipe, OneWipeAtATime)
{
    start_service();
    ordered_device("ana", WipeStage::Deleted);
    // The delay keeps the first wipe running while the second start is tried.
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 1000, std::nullopt, 0, 1 }), "fault");
    start_device_wipe(m_service);
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    ASSERT_TRUE(wipe_ended());
    EXPECT_EQ(points("device-wipe"), 1u);
    EXPECT_EQ(acknowledgements(), 1u);
    // Without a marker a wipe returns at once.
    start_device_wipe(m_service);
    // The point is reached even without a marker, so waiting for it proves that the second wipe
    // began before its end is checked. The request count stays at 1.
    ASSERT_TRUE(eventually([&] { return points("device-wipe") == 2; }, 10s));
    ASSERT_TRUE(wipe_ended());
    EXPECT_EQ(acknowledgements(), 1u);
}

}
}
