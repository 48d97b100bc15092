// The remote wipe against the development service, and the careful removal under it.

#include "desktop/session/remote_wipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs/file_io.h"
#include "desktop/session/session_commands.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/recording_transport.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::must;

TEST(WipeSafety, TheRuleRefusesEverythingThatIsNotADriveFolder)
{
    struct Case {
        char const* path;
        bool safe;
    };
    fs::path const data = "/home/ana/.local/share/com.velmora.drive";
    fs::path const home = "/home/ana";
    for (auto const& [path, safe] : std::vector<Case> {
             { "", false },
             { "Tarvik Drive/Acme/x", false },
             { "/home/ana/Tarvik Drive/./Acme", false },
             { "/home/ana/Tarvik Drive/../Acme", false },
             { "/", false },
             { "/home", false },
             { "/home/ana", false },
             { "/home/ana/", false },
             { "/home/ana/.local", false },
             { "/home/ana/.local/share", false },
             { "/home/ana/.local/share/com.velmora.drive", false },
             { "/home/ana/.local/share/com.velmora.drive/", false },
             { "/home/ana/Tarvik Drive", true },
             { "/home/ana/Tarvik Drive/Acme", true },
             { "/home/ana/.local/share/com.velmora.drive/stores", true },
             { "/home/anna/Tarvik Drive", true },
         })
        EXPECT_EQ(is_safe_to_delete(path, data, home), safe) << "\"" << path << "\"";

    // A home four names deep: the count of names cannot protect it.
    fs::path const deep_home = "/srv/users/staff/ana";
    EXPECT_FALSE(is_safe_to_delete("/srv/users/staff", "/srv/users/staff/ana/.local/share/d", deep_home));
    EXPECT_FALSE(is_safe_to_delete(deep_home, "/var/lib/d/data/x", deep_home));
    EXPECT_TRUE(is_safe_to_delete(deep_home / "Tarvik Drive" / "Acme", "/var/lib/d/data/x", deep_home));
    EXPECT_FALSE(is_safe_to_delete("/var/lib/d", "/var/lib/d/data/x", deep_home)) << "holds the data folder";
}

TEST(WipeSafety, PathsCompareByComponent)
{
    std::vector<fs::path> list { "/home/ana/Tarvik Drive/Acme", "C:\\Users\\ana\\Work" };
    EXPECT_TRUE(contains_path(list, "/home/ana/Tarvik Drive/Acme/"));
    EXPECT_TRUE(contains_path(list, "//home///ana/Tarvik Drive/Acme"));
    EXPECT_TRUE(contains_path(list, "C:/Users/ana/Work"));
    EXPECT_FALSE(contains_path(list, "/home/ana/Tarvik Drive/acme"));
    EXPECT_FALSE(contains_path(list, "home/ana/Tarvik Drive/Acme"));
    EXPECT_FALSE(contains_path(list, "/home/ana/Tarvik Drive/x/../Acme"));
}

TEST(WipeRemoval, FoldersGoWholeAndLinksGoAsLinks)
{
    test::TemporaryFolder top;
    auto drive = top.path() / "Acme";
    testing::write_bytes(drive / "a" / "b" / "c.txt", "c");
    testing::write_bytes(drive / "top.txt", "t");
    testing::write_bytes(top.path() / "outside" / "precious.txt", "keep");
    fs::create_directory_symlink(top.path() / "outside", drive / "a" / "escape");
    fs::create_symlink(top.path() / "outside" / "precious.txt", drive / "file-link");
    ASSERT_EQ(::mkfifo((drive / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(top.path() / "outside", top.path() / "link-as-drive");

    auto report = remove_paths({ drive, top.path() / "link-as-drive", top.path() / "missing" });
    EXPECT_EQ(report.removed, (std::vector { drive, top.path() / "link-as-drive" }));
    EXPECT_TRUE(report.failed.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top.path() / "link-as-drive")));
    EXPECT_EQ(testing::read_bytes(top.path() / "outside" / "precious.txt"), "keep");

    // A folder that cannot be emptied is a failure, and what could go, went.
    auto stuck = top.path() / "stuck";
    testing::write_bytes(stuck / "gone.txt", "g");
    testing::write_bytes(stuck / "locked" / "stays.txt", "s");
    ::chmod((stuck / "locked").c_str(), 0500);
    if (::geteuid() != 0) {
        report = remove_paths({ stuck });
        EXPECT_EQ(report.failed, std::vector { stuck });
        EXPECT_FALSE(fs::exists(stuck / "gone.txt"));
    }
    ::chmod((stuck / "locked").c_str(), 0700);
}

TEST(WipeRemoval, AFolderSwappedForALinkWhileItIsRemovedNeverLeadsOutside)
{
    test::TemporaryFolder top;
    auto outside = top.path() / "outside";
    testing::write_bytes(outside / "precious.txt", "keep");
    auto drive = top.path() / "drive";
    for (int round = 0; round < 200; ++round) {
        for (int file = 0; file < 20; ++file)
            testing::write_bytes(drive / "sub" / ("f" + std::to_string(file)), "x");
        std::atomic<bool> done { false };
        // Someone swaps the folder for a link to elsewhere and back, as fast as it can.
        std::thread swapper([&] {
            while (!done.load()) {
                std::error_code ignored;
                fs::rename(drive / "sub", drive / "aside", ignored);
                fs::create_directory_symlink(outside, drive / "sub", ignored);
                std::this_thread::yield();
                fs::remove(drive / "sub", ignored);
                fs::rename(drive / "aside", drive / "sub", ignored);
            }
        });
        (void)remove_paths({ drive });
        done = true;
        swapper.join();
        ASSERT_EQ(testing::read_bytes(outside / "precious.txt"), "keep") << "round " << round;
        std::error_code ignored;
        fs::remove_all(drive, ignored);
    }
}

TEST(WipeRemoval, TheFoldersNamedInTheSettingsFile)
{
    test::TemporaryFolder data;
    EXPECT_TRUE(binding_folders_from_file(data.path()).empty());
    testing::write_bytes(data.path() / "sync.json", R"json({"version":3,"bindings":[
        {"folder":"/h/Tarvik Drive/Acme","copyFolder":"/h/Tarvik Drive/Acme (copy)"},
        {"folder":"/h/Tarvik Drive/Acme/"},
        {"folder":"","copyFolder":null},
        {"folder":7},
        "not an object",
        {"folder":"/h/Tarvik Drive/Beta","copyFolder":""}]})json");
    EXPECT_EQ(binding_folders_from_file(data.path()),
        (std::vector<fs::path> { "/h/Tarvik Drive/Acme", "/h/Tarvik Drive/Acme (copy)", "/h/Tarvik Drive/Beta" }));
    testing::write_bytes(data.path() / "sync.json", R"({"bindings":{}})");
    EXPECT_TRUE(binding_folders_from_file(data.path()).empty());
    testing::write_bytes(data.path() / "sync.json", "{not json");
    EXPECT_TRUE(binding_folders_from_file(data.path()).empty());
}

// What the wipe deletes of the data folder is exactly the sync data; drive folders the rule
// refuses are reported as skipped and left alone.
TEST(WipeRemoval, SyncDataGoesAndRefusedFoldersStay)
{
    test::TemporaryFolder top;
    auto home = top.path() / "home";
    auto data = home / ".local" / "share" / "com.velmora.drive";
    for (auto const* name : { "stores/a.sqlite", "stream-temp/root/part", "sync.json", "session.json", "instance.lock" })
        testing::write_bytes(data / name, "x");
    auto drive = home / "Tarvik Drive" / "Acme";
    testing::write_bytes(drive / "file.txt", "f");
    testing::write_bytes(home / "keep.txt", "home");

    std::vector<fs::path> const refused { home, data.parent_path(), "Tarvik Drive/Acme", home / "Tarvik Drive" / ".." / "x" };
    auto folders = refused;
    folders.push_back(drive);
    auto report = remove_sync_data(data, folders, home);

    EXPECT_EQ(report.skipped, refused);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(report.removed, (std::vector { drive, data / "stores", data / "stream-temp", data / "sync.json" }));
    EXPECT_FALSE(fs::exists(drive));
    EXPECT_TRUE(fs::exists(home / "Tarvik Drive")) << "the base folder is the caller's to remove when empty";
    EXPECT_EQ(testing::read_bytes(home / "keep.txt"), "home");
    EXPECT_EQ(testing::read_bytes(data / "session.json"), "x") << "the session is forgotten only after done";
    EXPECT_TRUE(fs::exists(data / "instance.lock"));
}

class RemoteWipe : public testing::DriveServiceTest {
protected:
    struct Seen {
        std::mutex lock;
        std::vector<std::pair<std::string, uint64_t>> points; // guarded by lock
        bool marker_at_start = false;                        // guarded by lock
        size_t workers_at_start = 0;                         // guarded by lock
    };

    void start_service(std::function<void(std::string_view, uint64_t)> also = {})
    {
        ServiceHooks hooks;
        hooks.transport = [transport = m_transport]() -> Result<std::shared_ptr<HttpTransport>> { return transport; };
        hooks.at = [this, seen = m_seen, also](std::string_view point, uint64_t value) {
            std::lock_guard guard(seen->lock);
            seen->points.emplace_back(std::string(point), value);
            if (point == "device-wipe") {
                seen->marker_at_start = fs::exists(data_dir() / "wipe.json");
                seen->workers_at_start = m_service->with_state([](ServiceState& state) { return state.full_workers.size(); });
            }
            if (also)
                also(point, value);
        };
        make_service(std::move(hooks));
        m_session->store->set_ended_callback(on_session_ended(m_service));
    }
    size_t points(std::string_view name)
    {
        std::lock_guard guard(m_seen->lock);
        return size_t(std::count_if(m_seen->points.begin(), m_seen->points.end(), [&](auto const& entry) { return entry.first == name; }));
    }
    std::string wipe_status(Uuid const& device)
    {
        auto state = must(service().device_state(device), "device");
        auto const& status = state["wipeStatus"];
        return status.is_string() ? status.get<std::string>() : std::string("null");
    }
    size_t acknowledgements() { return m_transport->count(HttpMethod::Post, "/v1/auth/device-wipe"); }
    bool wipe_ended() { return eventually([&] { return !m_service->wipe_running().load(); }, 60s); }

    // A device of `user` whose wipe the service ordered, its marker at `stage`, and one drive
    // folder with a file, named in the settings.
    dev::DevSession ordered_device(std::string const& user, WipeStage stage, bool ordered = true)
    {
        auto session = must(service().sign_in(user), "sign in");
        if (ordered)
            must(service().end_device(session.device_id, std::string("device_wipe")), "end");
        WipeMarker marker { base(), session.refresh_token, 1, stage };
        EXPECT_TRUE(write_wipe_marker(marker, data_dir()).has_value());
        auto drive = binding_in_settings(base_folder() / "Acme");
        testing::write_bytes(drive / "file.txt", "f");
        return session;
    }
    fs::path binding_in_settings(fs::path const& folder)
    {
        m_service->with_settings([&](SyncConfig& settings) {
            Binding binding;
            binding.server = base();
            binding.account = new_id().to_string();
            binding.namespace_id = new_id().to_string();
            binding.folder = folder;
            settings.bindings.push_back(binding);
            EXPECT_TRUE(m_service->save_settings_locked().has_value());
        });
        return folder;
    }

    std::shared_ptr<test::RecordingTransport> m_transport
        = std::make_shared<test::RecordingTransport>(std::make_shared<DesktopTransport>(api_client().value()));
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
};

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
        auto settings = parse_json(read_whole_file(data_dir() / "sync.json").value()).value();
        auto extra = settings["bindings"][0];
        extra["folder"] = only_in_file.string();
        settings["bindings"].push_back(extra);
        settings["bindings"].push_back(settings["bindings"][2]);
        testing::write_bytes(data_dir() / "sync.json", settings.dump());
    }
    fs::create_directories(data_dir() / "stream-temp" / "root");

    // "done" waits a little, so that "acknowledged" can be seen first.
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 1500, std::nullopt, 1, 1 }), "fault");
    must(service().end_device(session.device_id, std::string("device_wipe")), "end");
    must(service().expire_access_tokens(session.device_id), "expire");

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
    EXPECT_FALSE(fs::exists(fs::symlink_status(acme)));
    EXPECT_FALSE(fs::exists(base_folder() / "ana"));
    EXPECT_FALSE(fs::exists(base_folder())) << "empty once the drives were gone";
    EXPECT_FALSE(fs::exists(only_in_file));
    EXPECT_TRUE(fs::exists(home() / "Elsewhere"));
    EXPECT_EQ(testing::read_bytes(outside / "precious.txt"), "keep");
    for (auto const* name : { "stores", "stream-temp", "sync.json", "wipe.json", "session.json" })
        EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
    EXPECT_FALSE(m_session->store->has());
    auto status = m_service->status();
    EXPECT_EQ(status.state, SyncState::SignedOut);
    EXPECT_EQ(status.reason, SyncReason::DeviceWiped);
    EXPECT_TRUE(m_service->with_settings([](SyncConfig& settings) { return settings.bindings.empty(); }));
    // Passes and commands find no session now.
    EXPECT_TRUE(pass().has_value());
    EXPECT_EQ(commands::session_wipe(data_dir()), "null");
}

class WipeFromMarker : public RemoteWipe, public ::testing::WithParamInterface<WipeStage> {};

TEST_P(WipeFromMarker, TheWipeGoesOnFromTheStageItReached)
{
    start_service();
    auto session = ordered_device("ana", GetParam());
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    EXPECT_EQ(wipe_status(session.device_id), "done");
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

INSTANTIATE_TEST_SUITE_P(Stages, WipeFromMarker, ::testing::Values(WipeStage::Started, WipeStage::Acknowledged, WipeStage::Deleted),
    [](auto const& info) { return std::string(wipe_stage_text(info.param)); });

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
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 503, "unavailable", "", 0, std::nullopt, 0, 2 }), "fault");
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    EXPECT_EQ(points("wipe-retry"), 2u);
    EXPECT_EQ(acknowledgements(), 3u);
    EXPECT_EQ(wipe_status(session.device_id), "done");
}

TEST_F(RemoteWipe, ARetryFindsTheMarkerGoneAndEndsSilently)
{
    std::filesystem::path marker = data_dir() / "wipe.json";
    start_service([marker](std::string_view point, uint64_t attempt) {
        if (point == "wipe-retry" && attempt == 2)
            fs::remove(marker);
    });
    ordered_device("ana", WipeStage::Deleted);
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 500, "broken", "", 0, std::nullopt, 0, -1 }), "fault");
    start_device_wipe(m_service);
    ASSERT_TRUE(wipe_ended());
    EXPECT_EQ(points("wipe-retry"), 2u);
    EXPECT_EQ(acknowledgements(), 2u);
    EXPECT_EQ(m_events->count("session://wiped"), 0u);
}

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
    std::this_thread::sleep_for(200ms);
    auto bob = sign_in_here("bob");
    ASSERT_TRUE(wipe_ended());
    m_transport->before_send = nullptr;
    ASSERT_TRUE(m_session->store->has());
    EXPECT_EQ(m_session->store->identity()->user_id, bob.user_id.to_string());
    EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
    EXPECT_EQ(m_events->count("session://wiped"), 0u);
}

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
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 1000, std::nullopt, 0, 1 }), "fault");
    start_device_wipe(m_service);
    start_device_wipe(m_service);
    ASSERT_TRUE(m_events->wait_for("session://wiped", 1, 60s));
    ASSERT_TRUE(wipe_ended());
    EXPECT_EQ(points("device-wipe"), 1u);
    EXPECT_EQ(acknowledgements(), 1u);
    // Without a marker a wipe returns at once.
    start_device_wipe(m_service);
    ASSERT_TRUE(eventually([&] { return points("device-wipe") == 2; }, 10s));
    ASSERT_TRUE(wipe_ended());
    EXPECT_EQ(acknowledgements(), 1u);
}

}
}
