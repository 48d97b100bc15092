// The tarvik-drive program as a user runs it: a child process against the development
// service, with its own home and data folders; and scripts/run on a fresh clone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/api/account.h"
#include "desktop/session/session_records.h"
#include "desktop/sync/sync_config.h"
#include "tests/support/file_bytes.h"
#include "tests/support/overlay_line_client.h"
#include "tests/support/program_under_test.h"
#include "tests/support/secret_service_fixture.h"
#include "tests/support/sync_harness.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramUnderTest;
using testing::must;

bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = 90s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string session_json(dev::DevSession const& session)
{
    OrderedJson json = OrderedJson::object();
    json["accessToken"] = session.access_token;
    json["refreshToken"] = session.refresh_token;
    json["expiresIn"] = session.expires_in;
    json["deviceId"] = session.device_id.to_string();
    json["user"] = OrderedJson { { "id", session.user_id.to_string() } };
    return json.dump();
}

class HeadlessProgram : public testing::SyncHarness {
protected:
    fs::path home() const { return m_folder.path() / "home"; }
    fs::path app_data() const { return m_folder.path() / "data" / "com.velmora.drive"; }

    // A user's environment without a desktop: no session bus (unless the test gives one), no
    // display, nothing of the test's own home.
    std::map<std::string, std::optional<std::string>> environment(bool with_bus = false)
    {
        fs::create_directories(m_folder.path() / "runtime");
        std::map<std::string, std::optional<std::string>> variables {
            { "HOME", home().string() },
            { "XDG_DATA_HOME", (m_folder.path() / "data").string() },
            { "XDG_RUNTIME_DIR", (m_folder.path() / "runtime").string() },
            { "DRIVE_API_URL", base() + "/" },
            { "DISPLAY", std::nullopt },
            { "WAYLAND_DISPLAY", std::nullopt },
            { "COMPUTERNAME", std::nullopt },
        };
        if (!with_bus)
            variables["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        return variables;
    }
    std::unique_ptr<ProgramUnderTest> launch(std::vector<std::string> arguments, std::optional<std::string> input = std::nullopt,
        bool with_bus = false, bool interactive = false)
    {
        arguments.insert(arguments.begin(), DRIVE_PROGRAM_BINARY);
        auto program = std::make_unique<ProgramUnderTest>(arguments, environment(with_bus), std::move(input), std::nullopt, interactive);
        EXPECT_TRUE(program->started());
        return program;
    }
    // The path of the drive's first "folder" line in `state`.
    static std::optional<fs::path> folder_line(ProgramUnderTest& program, Uuid const& ns, std::string const& state)
    {
        auto prefix = "folder " + ns.to_string() + " " + state + " ";
        auto line = program.wait_for_line([&](std::string const& candidate) { return candidate.starts_with(prefix); });
        if (!line)
            return std::nullopt;
        return fs::path(line->substr(prefix.size()));
    }
    std::string wipe_status(Uuid const& device)
    {
        auto state = must(service().device_state(device), "device");
        return state["wipeStatus"].is_string() ? state["wipeStatus"].get<std::string>() : std::string("null");
    }

    test::TemporaryFolder m_folder;
};

TEST_F(HeadlessProgram, SignsInSyncsBothWaysAndEndsOnTerm)
{
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto program = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*program, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << program->errors();
    EXPECT_EQ(*folder, home() / "Tarvik Drive" / "dev");

    testing::write_bytes(*folder / "from-here.txt", "here");
    auto& phone = add_drive("dev", "phone");
    phone.start();
    ASSERT_TRUE(eventually([&] { return phone.local_tree().contains("from-here.txt"); })) << "through the service";
    phone.write("from-phone.txt", "phone");
    ASSERT_TRUE(eventually([&] { return fs::exists(*folder / "from-phone.txt"); }));
    EXPECT_TRUE(eventually([&] { return testing::read_bytes(*folder / "from-phone.txt") == "phone"; }));

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0);
    auto lines = program->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto const& line) { return line.starts_with("event sync://status {"); }));
    struct stat secret {};
    ASSERT_EQ(::stat((app_data() / "session.json").c_str(), &secret), 0) << "without a session bus the secret is kept in a file";
    EXPECT_EQ(secret.st_mode & 0777, 0600u);
    struct stat data {};
    ASSERT_EQ(::stat(app_data().c_str(), &data), 0);
    EXPECT_EQ(data.st_mode & 0777, 0700u);
    EXPECT_EQ(load_sync_config(app_data() / "sync.json").config.set_up.size(), 1u);
}

// An on-demand drive is up to date only once its folder shows what the service has: a drive
// whose thousands of items are still being made in the folder says it is syncing.
TEST_F(HeadlessProgram, AnOnDemandDriveIsUpToDateOnlyOnceItsFolderShowsEverything)
{
    constexpr int folders = 10;
    constexpr int per_folder = 100;
    auto phone = sign_in("dev");
    auto ns = phone.personal;
    for (int f = 0; f < folders; ++f) {
        auto folder = make_folder(*phone.client, ns, ns, "folder " + std::to_string(f));
        for (int n = 0; n < per_folder; ++n)
            make_folder(*phone.client, ns, folder.node.id, "item " + std::to_string(n));
    }
    SyncConfig settings;
    settings.streaming = true;
    fs::create_directories(app_data());
    ASSERT_TRUE(save_sync_config(settings, app_data() / "sync.json"));

    auto session = must(service().sign_in("dev"), "sign in");
    auto program = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*program, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << program->errors();
    // Counted through the mount as soon as the drive said so.
    size_t shown = 0;
    for (auto it = fs::recursive_directory_iterator(*folder); it != fs::recursive_directory_iterator(); ++it)
        ++shown;
    EXPECT_EQ(shown, size_t(folders * (per_folder + 1)));
    // And it said it was syncing while the folder filled.
    auto lines = program->lines();
    auto said = [&](std::string const& state) {
        return std::find_if(lines.begin(), lines.end(),
            [&](std::string const& line) { return line.starts_with("folder " + ns.to_string() + " " + state + " "); });
    };
    EXPECT_LT(said("syncing"), said("up_to_date"));

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0);
}

TEST_F(HeadlessProgram, OneProcessPerDataFolder)
{
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto first = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    ASSERT_TRUE(folder_line(*first, ns, "up_to_date").has_value()) << first->errors();
    auto second = launch({ "--headless" });
    EXPECT_EQ(second->wait(30s), 1);
    EXPECT_NE(second->errors().find("already running"), std::string::npos) << second->errors();
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(30s), 0);

    // Once the first has ended, the next one starts and syncs with the stored session.
    auto third = launch({ "--headless" });
    EXPECT_TRUE(folder_line(*third, ns, "up_to_date").has_value()) << third->errors();
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait(30s), 0);
}

TEST_F(HeadlessProgram, FileManagersAskTheRunningProgramWhichNoOtherInstanceOrCrashedRunDisturbs)
{
    auto socket = m_folder.path() / "runtime" / "com.velmora.drive" / "overlay.sock";
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto first = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*first, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << first->errors();

    auto manager = test::OverlayLineClient::connect(socket);
    ASSERT_TRUE(manager.has_value()) << first->errors();
    auto roots = parse_json(manager->read_line().value_or("")).value_or(Json());
    ASSERT_TRUE(roots.is_object());
    EXPECT_EQ(roots["roots"], Json::array({ folder->string() }));
    ASSERT_TRUE(manager->read_line().has_value()) << "the labels";
    ASSERT_TRUE(manager->send_line(write_json(OrderedJson { { "event", "query" }, { "paths", OrderedJson::array({ folder->string() }) } })));
    // The relay may publish between the question and its answer.
    auto next_changed = [](test::OverlayLineClient& client) -> std::optional<std::string> {
        while (auto line = client.read_line()) {
            if (line->starts_with(R"({"event":"changed")"))
                return line;
        }
        return std::nullopt;
    };
    auto answer = parse_json(next_changed(*manager).value_or("")).value_or(Json());
    ASSERT_TRUE(answer.is_object());
    EXPECT_TRUE(answer["states"][folder->string()].is_string()) << answer.dump();

    // Another instance of the same user, with other data: it runs, and the socket stays the
    // first one's, also after the other one quits.
    auto other_environment = environment();
    other_environment["XDG_DATA_HOME"] = (m_folder.path() / "other-data").string();
    auto other = std::make_unique<ProgramUnderTest>(std::vector<std::string> { DRIVE_PROGRAM_BINARY, "--headless" }, other_environment);
    EXPECT_TRUE(eventually([&] { return other->errors().find("cannot ask this instance") != std::string::npos; }, 60s))
        << other->errors();
    other->signal(SIGTERM);
    EXPECT_EQ(other->wait(60s), 0) << other->errors();
    ASSERT_TRUE(manager->send_line(R"({"event":"query","paths":["/x"]})"));
    EXPECT_EQ(next_changed(*manager), R"({"event":"changed","states":{"/x":null}})") << "the first one still answers";
    EXPECT_TRUE(test::OverlayLineClient::connect(socket).has_value());

    // A run that was killed leaves its socket file; the next run takes the path over.
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(30s), 128 + SIGKILL);
    EXPECT_TRUE(manager->closed_by_relay());
    EXPECT_TRUE(fs::exists(socket));
    auto next = launch({ "--headless" });
    ASSERT_TRUE(folder_line(*next, ns, "up_to_date").has_value()) << next->errors();
    auto again = test::OverlayLineClient::connect(socket);
    ASSERT_TRUE(again.has_value()) << next->errors();
    EXPECT_TRUE(again->read_line().has_value());
    EXPECT_EQ(next->errors().find("cannot ask this instance"), std::string::npos) << next->errors();

    // The quit closes it and removes the file.
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(60s), 0) << next->errors();
    EXPECT_TRUE(again->closed_by_relay());
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(HeadlessProgram, ASessionThatCannotBeReadStoresNothingAndIsNeverShown)
{
    auto program = launch({ "--headless", "--session-stdin" },
        R"({"accessToken":"secret-access-1","refreshToken":"secret-refresh-1","expiresIn":"soon","deviceId":"d","user":{"id":"u"}})");
    EXPECT_EQ(program->wait(30s), 2);
    auto errors = program->errors();
    EXPECT_NE(errors.find("expiresIn"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("secret-"), std::string::npos) << errors;
    for (auto const& line : program->lines())
        EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
    EXPECT_EQ(launch({ "--headless", "--session-stdin" }, std::string(10 << 20, ' '))->wait(30s), 2) << "endless input";
    EXPECT_EQ(launch({ "--headless", "--no-such-flag" })->wait(30s), 2);
    auto version = launch({ "--version" });
    EXPECT_EQ(version->wait(30s), 0);
    EXPECT_EQ(version->lines(), std::vector<std::string> { "Tarvik Drive 0.1.0" });
}

TEST_F(HeadlessProgram, WithASecretServiceTheSecretIsKeptThereAndNotInAFile)
{
    auto keyring = test::SecretServiceFixture::start();
    ASSERT_TRUE(keyring) << "a private bus with gnome-keyring";
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto program = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session), true);
    ASSERT_TRUE(folder_line(*program, ns, "up_to_date").has_value()) << program->errors();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0);
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
    EXPECT_EQ(program->errors().find("keychain unavailable"), std::string::npos) << program->errors();

    // The next start finds the session in the Secret Service.
    auto again = launch({ "--headless" }, std::nullopt, true);
    EXPECT_TRUE(folder_line(*again, ns, "up_to_date").has_value()) << again->errors();
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(30s), 0);
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
}

TEST_F(HeadlessProgram, AWipeKilledAtEveryStageGoesOnAtTheNextStart)
{
    auto session = must(service().sign_in("dev"), "sign in");
    must(service().end_device(session.device_id, std::string("device_wipe")), "end");
    auto drive_folder = home() / "Tarvik Drive" / "dev";
    testing::write_bytes(drive_folder / "private.txt", "private");
    SyncConfig settings;
    Binding binding;
    binding.server = base();
    binding.account = session.user_id.to_string();
    binding.namespace_id = must(service().personal_namespace("dev"), "personal").to_string();
    binding.folder = drive_folder;
    settings.bindings.push_back(binding);
    ASSERT_TRUE(save_sync_config(settings, app_data() / "sync.json").has_value());
    ASSERT_TRUE(write_wipe_marker(WipeMarker { base(), session.refresh_token, 1, WipeStage::Started }, app_data()).has_value());

    // Killed while "acknowledged" is out: nothing was deleted yet.
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 5000, std::nullopt, 0, 1 }), "fault");
    auto first = launch({ "--headless" });
    std::this_thread::sleep_for(2500ms);
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(30s), 128 + SIGKILL);
    EXPECT_EQ(read_wipe_marker(app_data())->stage, WipeStage::Started);
    EXPECT_TRUE(fs::exists(drive_folder / "private.txt"));

    // Killed while "done" is out: the drive is gone, the stage says so.
    must(service().clear_faults(), "faults");
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 5000, std::nullopt, 1, 1 }), "fault");
    auto second = launch({ "--headless" });
    ASSERT_TRUE(eventually([&] {
        auto marker = read_wipe_marker(app_data());
        return marker && marker->stage == WipeStage::Deleted;
    }, 60s)) << second->errors();
    second->signal(SIGKILL);
    EXPECT_EQ(second->wait(30s), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(drive_folder));
    EXPECT_EQ(wipe_status(session.device_id), "acknowledged");

    // The next start only says "done" and forgets the session.
    must(service().clear_faults(), "faults");
    auto third = launch({ "--headless" });
    EXPECT_TRUE(third->wait_for_line([](std::string const& line) { return line == "event session://wiped {}"; }).has_value())
        << third->errors();
    EXPECT_EQ(wipe_status(session.device_id), "done");
    EXPECT_FALSE(fs::exists(app_data() / "wipe.json"));
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait(30s), 0);
}

// scripts/run on a fresh clone, run by a user with a new home folder: it prints the drive
// folder, and a file dropped there reaches the development service. The clone runs the
// binaries this build made instead of building its own tree again (which takes minutes).
// The headless program driven as the web client and the desktop drive it: calls and host
// events on standard input, replies and events on standard output.
class HeadlessClient : public HeadlessProgram {
protected:
    std::unique_ptr<ProgramUnderTest> start()
    {
        auto program = launch({ "--headless" }, std::nullopt, false, true);
        return program;
    }
    // Sends "call <n> <name> <body>" and waits for its reply line; the text after "reply <n> ".
    std::optional<std::string> call(ProgramUnderTest& program, std::string const& name, std::string const& body = "{}")
    {
        auto number = std::to_string(++m_calls);
        EXPECT_TRUE(program.write_line("call " + number + " " + name + " " + body));
        auto prefix = "reply " + number + " ";
        auto line = program.wait_for_line([&](std::string const& candidate) { return candidate.starts_with(prefix); });
        if (!line)
            return std::nullopt;
        return line->substr(prefix.size());
    }
    static std::vector<std::string> quit_steps(ProgramUnderTest& program)
    {
        std::vector<std::string> steps;
        for (auto const& line : program.lines()) {
            if (line.starts_with("quit "))
                steps.push_back(line.substr(5));
        }
        return steps;
    }
    // Signed in through the page's command, every drive chosen, the personal drive's folder.
    std::optional<fs::path> sign_in_and_sync(ProgramUnderTest& program)
    {
        auto session = must(service().sign_in("dev"), "sign in");
        auto ns = must(service().personal_namespace("dev"), "personal");
        EXPECT_EQ(call(program, "session_store", "{\"session\":" + session_json(session) + "}"), "ok null");
        EXPECT_EQ(call(program, "sync_finish_setup"), "ok null");
        return folder_line(program, ns, "up_to_date");
    }

    int m_calls = 0;
};

TEST_F(HeadlessClient, TermWhileSyncingQuitsInOrderAndLetsTheRootsGoForTheBadgeText)
{
    auto program = start();
    auto folder = sign_in_and_sync(*program);
    ASSERT_TRUE(folder.has_value()) << program->errors();
    EXPECT_EQ(call(*program, "tray_set_labels", R"({"labels":{"overlay":{"notRunning":"Not running"}}})"), "ok null");
    for (int i = 0; i < 20; ++i)
        testing::write_bytes(*folder / ("file-" + std::to_string(i) + ".bin"), std::string(200'000, char('a' + i)));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << program->errors();
    EXPECT_EQ(quit_steps(*program), (std::vector<std::string> { "relay", "roots", "sync", "update", "exit" }));
}

TEST_F(HeadlessClient, ACloseOnlyHidesUntilAQuitRunsAndNothingMeanwhileStartsAnother)
{
    auto program = start();
    EXPECT_EQ(call(*program, "session_has"), "ok false");
    program->write_line("close");
    EXPECT_TRUE(program->wait_for_line([](std::string const& line) { return line == "window hide"; }).has_value());
    EXPECT_EQ(call(*program, "sync_status")->substr(0, 3), "ok ") << "still running";
    EXPECT_EQ(call(*program, "Sync_Status"), "err \"Command Sync_Status not found\"");
    // One write, so the close is handled right after the exit request, while the quit runs.
    program->write_line("exit\nclose");
    program->signal(SIGTERM);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << program->errors();
    EXPECT_EQ(quit_steps(*program), (std::vector<std::string> { "relay", "sync", "update", "exit" })) << "no badge text: the roots stay";
    auto lines = program->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "window hide"), 1) << "the close during the quit did not hide";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "window closed"), lines.end()) << "a close during the quit closes";
}

TEST_F(HeadlessClient, ALaunchOffersItsRelativeFileFromItsOwnFolderAndNotItsLink)
{
    auto elsewhere = m_folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    testing::write_bytes(elsewhere / "note.txt", "hello");
    fs::create_symlink(elsewhere / "note.txt", elsewhere / "link.txt");
    auto program = start();
    ASSERT_TRUE(program->write_line("launch " + write_json(OrderedJson::array({ "tarvik-drive", "note.txt", "link.txt" })) + " "
        + write_json(OrderedJson(elsewhere.string()))));
    EXPECT_TRUE(program->wait_for_line([](std::string const& line) { return line == "event app://dropped null"; }).has_value());
    EXPECT_EQ(call(*program, "drops_take"), "ok [{\"id\":\"0\",\"name\":\"note.txt\",\"size\":5}]");
    EXPECT_EQ(call(*program, "drop_read", "{\"id\":\"0\"}"), "bytes aGVsbG8=");
    EXPECT_EQ(call(*program, "drop_read", "{\"id\":\"0\"}"), "err \"Unknown\"");
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(60s), 0) << program->errors();
}

TEST(ScriptsRun, AFreshCloneSyncsAFileDroppedIntoThePrintedFolder)
{
    fs::path source = DRIVE_SOURCE_DIR;
    if (!fs::exists(source / ".git"))
        GTEST_SKIP() << "the sources are not a git checkout";
    test::TemporaryFolder folder;
    auto clone = folder.path() / "clone";
    ProgramUnderTest cloning({ "/usr/bin/git", "clone", "--quiet", source.string(), clone.string() }, {});
    ASSERT_EQ(cloning.wait(120s), 0) << cloning.errors();
    ASSERT_TRUE(fs::exists(clone / "scripts" / "run"));
    // The script under test is this checkout's, should the clone be of an older commit.
    fs::copy_file(source / "scripts" / "run", clone / "scripts" / "run", fs::copy_options::overwrite_existing);
    fs::create_directories(folder.path() / "prebuilt" / "devservice");
    fs::create_directories(folder.path() / "prebuilt" / "desktop" / "shell");
    fs::create_symlink(DRIVE_DEVSERVICE_BINARY, folder.path() / "prebuilt" / "devservice" / "devservice");
    fs::create_symlink(DRIVE_PROGRAM_BINARY, folder.path() / "prebuilt" / "desktop" / "shell" / "tarvik-drive");
    fs::create_directories(folder.path() / "user");

    ProgramUnderTest run({ (clone / "scripts" / "run").string() },
        {
            { "HOME", (folder.path() / "user").string() },
            { "XDG_DATA_HOME", std::nullopt },
            { "XDG_RUNTIME_DIR", std::nullopt },
            { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
            { "DISPLAY", std::nullopt },
            { "DRIVE_DEV_LISTEN", "127.0.0.1:0" },
            { "DRIVE_BUILD_DIR", (folder.path() / "prebuilt").string() },
            { "DRIVE_RUN_PREBUILT", "1" },
        },
        std::nullopt, clone.string());
    auto address = run.wait_for_line([](std::string const& line) { return line.starts_with("Development service: "); });
    ASSERT_TRUE(address.has_value()) << run.errors();
    auto base = address->substr(std::string_view("Development service: ").size());
    auto printed = run.wait_for_line([](std::string const& line) { return line.starts_with("Drive folder: "); });
    ASSERT_TRUE(printed.has_value()) << run.errors();
    fs::path drive_folder = printed->substr(std::string_view("Drive folder: ").size());
    EXPECT_EQ(drive_folder, folder.path() / "user" / ".local" / "share" / "tarvik-drive-dev" / "home" / "Tarvik Drive" / "dev");
    EXPECT_TRUE(fs::exists(clone / "build" / "devservice-data"));
    testing::write_bytes(drive_folder / "dropped.txt", "dropped");

    // Another device of the development user sees it.
    auto transport = std::make_shared<DesktopTransport>(api_client().value());
    ApiRequest request;
    request.method = HttpMethod::Post;
    request.url = base + "/v1/dev/sign-in";
    request.body = R"({"user":"dev"})";
    request.headers.emplace_back("Content-Type", "application/json");
    auto answer = transport->send(request);
    ASSERT_TRUE(answer.has_value() && answer->status == 200);
    auto signed_in = parse_json(answer->body).value();
    auto tokens = std::make_shared<testing::SessionTokens>(transport, base, signed_in["accessToken"].get<std::string>(),
        signed_in["refreshToken"].get<std::string>());
    auto api = ApiClient::create(base, transport, tokens);
    auto listed = api->list_namespaces().value();
    auto personal = std::find_if(listed.begin(), listed.end(), [](ApiNamespace const& ns) { return ns.kind == "personal"; });
    ASSERT_NE(personal, listed.end());
    EXPECT_TRUE(eventually([&] { return testing::server_tree(*api, personal->id).contains("dropped.txt"); }));

    // Ctrl-C ends the script with everything it started.
    run.signal(SIGINT, true);
    EXPECT_TRUE(run.wait(30s).has_value());
}

}
}
