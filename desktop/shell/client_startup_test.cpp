// Start-up in order, the quit and the second launch, with FakeHost for the host and the real
// state behind it (the API base points nowhere: nothing here needs the service).

#include "desktop/shell/app.h"

#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "desktop/context/answer_request.h"
#include "desktop/platform/fatal_error.h"
#include "desktop/session/session_records.h"
#include "desktop/shell/core_state.h"
#include "desktop/shell/drops.h"
#include "desktop/shell/lifecycle.h"
#include "tests/support/client_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/overlay_line_client.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ok;

// A loopback address also draws no plain-HTTP warning at start-up, so tests using it can count the
// warnings exactly.
constexpr char nowhere[] = "http://127.0.0.1:9";

// The condition is tested before the clock, so it runs at least once even with a zero limit. It is
// called on the test's own thread, and a predicate that reads data shared with other threads has
// to take its lock itself.
bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = 60s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The position of the first recorded call that begins with `prefix`; the end when none.
size_t position(std::vector<std::string> const& calls, std::string const& prefix)
{
    // Matching by prefix lets a caller leave out the arguments recorded after a call's name.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].starts_with(prefix))
            return i;
    }
    return calls.size();
}

TEST(StartUp, FacilitiesThenTrayLaunchAtLoginWindowDeepLinksAndFilesInThisOrder)
{
    test::ClientUnderTest client(nowhere);
    auto file = client.folder() / "report.pdf";
    testing::write_bytes(file, "pdf");
    // One file and one link after the program path. The link is not a file, so drops_take at the
    // end lists a single entry.
    client.settings.arguments = { "tarvik-drive", file.string(), "tarvik-drive://billing?x=1" };
    ASSERT_TRUE(client.set_up().has_value());
    auto calls = client.host.calls();
    // The facilities must be the very first six calls, since configure_host registers them before
    // anything else touches the host.
    std::vector<std::string> facilities(calls.begin(), calls.begin() + 6);
    EXPECT_EQ(facilities, (std::vector<std::string> { "facility single-instance", "facility launch-at-login", "facility self-update",
                              "facility deep-links", "facility opener", "facility notifications" }));
    std::vector<size_t> order {
        position(calls, "tray create"),
        position(calls, "launch query"),
        position(calls, "window unminimize"),
        position(calls, "window show"),
        position(calls, "window focus"),
        position(calls, "scheme register"),
        position(calls, "start links"),
        position(calls, "emit app://dropped null"),
    };
    // A missing call gets the position calls.size(), the largest there is, so the sorted check
    // alone would accept steps missing from the end. This loop rules that out first.
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_LT(order[i], calls.size()) << "step " << i << " missing";
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    auto state = client.state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->data_dir, client.data_dir());
    EXPECT_EQ(state->webview_data_dir, client.data_dir() / "webview");
    // The event carried only null; the page fetches the entries with this call. The size 3 is the
    // three bytes of "pdf", and the name comes without its folder.
    EXPECT_EQ(client.call("drops_take"), ok("[{\"id\":\"0\",\"name\":\"report.pdf\",\"size\":3}]"));
}

TEST(StartUp, OnlyTheExactHiddenFlagHidesTheWindowAndItIsStillOfferedAsAFile)
{
    struct Case {
        std::string argument;
        bool shown;
    };
    // A new client for each spelling, so one case's recorded calls cannot count towards the next.
    for (auto const& [argument, shown] : std::vector<Case> { { "--hidden", false }, { "--Hidden", true }, { "-hidden", true } }) {
        test::ClientUnderTest client(nowhere, { "tarvik-drive", argument });
        ASSERT_TRUE(client.set_up().has_value());
        EXPECT_EQ(client.host.calls_starting("window show").size(), shown ? 1u : 0u) << argument;
        EXPECT_TRUE(client.host.calls_starting("emit app://dropped").empty()) << "no file of that name";
    }
    // A file called "--hidden" in the working folder: the window stays hidden by the flag, and
    // the file is offered like any other argument (which brings the window forward).
    test::ClientUnderTest client(nowhere, { "tarvik-drive", "--hidden" });
    auto here = fs::current_path();
    // The argument is a relative name, resolved against the working folder during setup, so the
    // folder changes before set_up. It belongs to the whole process and is put back once the drop
    // has been taken.
    fs::current_path(client.folder());
    testing::write_bytes(client.folder() / "--hidden", "h");
    ASSERT_TRUE(client.set_up().has_value());
    auto taken = client.call("drops_take");
    fs::current_path(here);
    auto calls = client.host.calls();
    // Setup's own window step comes before the links start. A first "window show" after that point
    // can therefore only come from the file being offered.
    EXPECT_LT(position(calls, "start links"), position(calls, "window show")) << "shown by the drop, not by setup";
    EXPECT_EQ(taken, ok("[{\"id\":\"0\",\"name\":\"--hidden\",\"size\":1}]"));
}

TEST(StartUp, TheApiBaseLosesEveryTrailingSlashAndPlainHttpToAnotherComputerIsSaidOnce)
{
    struct Case {
        std::string variable;
        std::string base;
        size_t warnings;
    };
    for (auto const& [variable, base, warnings] : std::vector<Case> {
             { "http://x///", "http://x", 1 },
             { "///", "", 0 },
             { "", "", 0 },
             { "http://127.0.0.1:8787/", "http://127.0.0.1:8787", 0 },
             { "http://localhost:1/v1", "http://localhost:1/v1", 0 },
             { "http://[::1]:1", "http://[::1]:1", 0 },
             { "HTTP://example.test", "HTTP://example.test", 1 },
             { "http://127.example.test", "http://127.example.test", 1 },
             { "https://example.test//", "https://example.test", 0 },
         }) {
        test::ClientUnderTest client(variable);
        ASSERT_TRUE(client.set_up().has_value());
        EXPECT_EQ(client.state()->session->api_base(), base) << variable;
        // Counts every warning of the start-up, so the rows with 0 also show that nothing else was
        // logged.
        EXPECT_EQ(client.warnings.size(), warnings) << variable;
    }
}

TEST(StartUp, AWipeMarkerResumesTheWipeAndStartsNoSyncEvenWithAStoredSession)
{
    test::ClientUnderTest client(nowhere);
    fs::create_directories(client.data_dir());
    // A complete stored session, so that the missing sync start can be put down to the marker and
    // not to the lack of a signed-in user.
    testing::write_bytes(client.data_dir() / "session.json",
        write_stored(Stored { nowhere, "refresh", "0190a1b2-c3d4-7e5f-8a9b-000000000001", "0190a1b2-c3d4-7e5f-8a9b-000000000002" }));
    ASSERT_TRUE(write_wipe_marker(WipeMarker { nowhere, "refresh", 1, WipeStage::Started }, client.data_dir()).has_value());
    // The wipe thread is held where it begins for the rest of the process, so it touches
    // nothing of this test.
    auto never = std::make_shared<std::promise<void>>();
    // The held thread outlives this test's frame. The hook therefore owns the list, the lock and
    // the promise through shared pointers instead of referring to locals.
    auto points = std::make_shared<std::vector<std::string>>();
    auto points_lock = std::make_shared<std::mutex>();
    client.settings.core.hooks.at = [never, points, points_lock](std::string_view point, uint64_t) {
        {
            // The guard ends with this block, before the wait below. Waiting with the lock held
            // would block the test for good when it reads the points.
            std::lock_guard guard(*points_lock);
            points->emplace_back(point);
        }
        // The promise is never fulfilled, so wait() does not return while the hook's copy keeps it
        // alive. get_future may be called only once for a promise, so this relies on the point
        // being reached a single time.
        if (point == "device-wipe")
            never->get_future().wait();
    };
    ASSERT_TRUE(client.set_up().has_value());
    // The wipe runs on its own thread and may not have begun when set_up returns, hence the
    // polling.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(*points_lock);
        return std::find(points->begin(), points->end(), "device-wipe") != points->end();
    }));
    std::lock_guard guard(*points_lock);
    // Checked after set_up has returned and the wipe has begun; a sync start during setup would
    // have recorded "manager" by now.
    EXPECT_EQ(std::find(points->begin(), points->end(), "manager"), points->end());
}

// The error reaches the process through run_app's start callback, which turns it into a fatal
// error; that is why the expected text ends with a position in app.cpp.
TEST(StartUp, ADataFolderThatCannotBeMadeEndsSetupAndReachesThePage)
{
    // In this style the child process runs the test binary again up to the death test instead of
    // continuing from a bare fork, which matters because run_app starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TemporaryFolder folder;
    // A regular file stands where the data folder's parent is expected, so creating a folder
    // beneath it fails whatever the user's rights.
    testing::write_bytes(folder.path() / "file", "");
    EXPECT_EXIT(
        {
            test::ScopedEnvironment data("XDG_DATA_HOME", (folder.path() / "file").string());
            test::ScopedEnvironment api("DRIVE_API_URL", std::string(nowhere));
            auto host = std::make_shared<test::FakeHost>();
            // Runs after report_panic: shows what the page was sent.
            (void)install_fatal_hook([host](FatalFailure const&) {
                // The parent sees only the child's exit status and standard error, so the calls
                // recorded by the fake host have to be printed to be checked.
                for (auto const& line : host->calls_starting("emit native-error"))
                    std::fprintf(stderr, "%s\n", line.c_str());
            });
            RunSettings settings;
            settings.arguments = { "tarvik-drive" };
            settings.make_host = [host](GeneratedContext const&) { return host; };
            run_app(std::move(settings));
        },
        ::testing::ExitedWithCode(fatal_exit_status), "emit native-error \"io: [^\"]* at [^\"]*app\\.cpp:[0-9]+\"");
}

TEST(StartUp, AContextThatCannotBeBuiltEnds101WithOneLineAndNoWindow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A build whose office host names a path: the policy cannot be written, so no context.
    auto broken = [] {
        ContextSettings context_settings;
        context_settings.build.office_url = "https://office.example.test/editor";
        return generate_context(placeholder_web_files(), context_settings);
    };
    // The pattern is anchored at both ends and allows one line break, at the very end, so any
    // second line on standard error fails the test.
    EXPECT_EXIT(
        {
            RunSettings settings;
            settings.context = broken;
            settings.make_host = [](GeneratedContext const&) -> std::shared_ptr<AppHost> {
                // Would add a line to standard error and break the match, which is how the test
                // proves that no host was made.
                std::fprintf(stderr, "a host was made\n");
                return std::make_shared<test::FakeHost>();
            };
            run_app(std::move(settings));
        },
        ::testing::ExitedWithCode(101),
        "^tarvik-drive: the generated application context failed during creation: [^\n]*office\\.example\\.test/editor[^\n]*\n$");
}

TEST(StartUp, TheProgramsContextGivesTheWindowItsSettingsAndThePageItsPolicy)
{
    auto context = generate_program_context();
    ASSERT_TRUE(context.has_value()) << context.error().to_string();
    auto settings = gtk_host_settings(*context);
    EXPECT_EQ(settings.application_id, "com.velmora.drive");
    EXPECT_EQ(settings.title, "Tarvik Drive");
    // The order is width, height, minimum width, minimum height.
    EXPECT_EQ(std::vector<int>({ settings.width, settings.height, settings.min_width, settings.min_height }), std::vector<int>({ 1200, 800, 800, 560 }));
    EXPECT_EQ(settings.page.start_path, "/index.html");
    EXPECT_EQ(settings.page.navigation.frame_origins, std::vector<std::string> { context->configuration.office_origin });
    EXPECT_EQ(settings.page.navigation.form_origins, std::vector<std::string> { context->configuration.gateway_origin });
    ASSERT_TRUE(settings.page.navigation.opener_scope.has_value());
    EXPECT_EQ(settings.page.navigation.opener_scope->allow.size(), 4u);
    // A route inside the web client, not a file's name: the answer is the client's page with
    // status 200.
    auto answer = settings.page.serve("/sync");
    EXPECT_EQ(answer.status, 200);
    ASSERT_FALSE(answer.headers.empty());
    EXPECT_EQ(answer.headers[0].first, "Content-Security-Policy");
    // The built client's page: the configured policy with the table's script hashes.
    EXPECT_EQ(answer.headers[0].second,
        policy_with_script_hashes(context->configuration.security_policy, embedded_web_files().script_hashes("/index.html")));
    EXPECT_TRUE(answer.body.starts_with("<!doctype html>") || answer.body.starts_with("<!DOCTYPE html>")) << answer.body.substr(0, 40);
    for (auto const& [name, value] : answer.headers)
        EXPECT_NE(name, "Access-Control-Allow-Origin");
}

TEST(SessionCommands, AnEmptyTokenHeldInMemoryIsAnsweredAsNullAndAnUnreachableRefreshFails)
{
    // An adopted session holds no access token until its refresh succeeds; with the service out
    // of reach the refresh fails without ending the session.
    test::ClientUnderTest client(nowhere);
    ASSERT_TRUE(client.set_up().has_value());
    // The answer is false, yet the session is kept: session_has still says true at the end.
    EXPECT_EQ(client.call("session_adopt", R"({"refreshToken":"r"})"), ok("false"));
    // The cached token is present but empty, not absent. The call below turns that into null, so
    // the page never gets an empty string as a token.
    EXPECT_EQ(client.state()->session->cached_access_token(), std::string());
    EXPECT_EQ(client.call("session_token"), ok("null"));
    auto refreshed = client.call("session_refresh", R"({"stale":"old"})");
    // The call itself is answered; the failure shows in the answer's kind.
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->kind, CallAnswer::Kind::Rejection) << refreshed->text;
    EXPECT_EQ(client.call("session_has"), ok("true"));
}

// A socket file as a run that was killed leaves it: bound, never removed, nobody listening.
void leave_stale_socket(fs::path const& path)
{
    fs::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zero-initialised address supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file and closing the descriptor does not remove it. As listen was
    // never called, a later connect to the path is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(StartUp, FileManagersReachTheRelayInTheUsersOwnFolderAndAStaleSocketIsReplaced)
{
    test::ClientUnderTest client(nowhere);
    // Has to be there before set_up, which is when the relay binds its path.
    leave_stale_socket(client.overlay_socket_path());
    ASSERT_TRUE(client.set_up().has_value());
    // The streamed front() is evaluated only when the check fails, so it never runs on an empty
    // list.
    EXPECT_TRUE(client.warnings.empty()) << client.warnings.front();
    struct stat folder {};
    // lstat does not follow links, so a symbolic link in place of the folder would show up as
    // itself.
    ASSERT_EQ(::lstat(client.overlay_socket_path().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    struct stat socket {};
    ASSERT_EQ(::lstat(client.overlay_socket_path().c_str(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 0077, 0u);

    auto manager = test::OverlayLineClient::connect(client.overlay_socket_path());
    ASSERT_TRUE(manager.has_value());
    // The relay greets each new client with two lines, roots and then labels. Both have to be read
    // before the answer to a query can be.
    EXPECT_EQ(manager->read_line(), R"({"enabled":true,"event":"roots","roots":[]})");
    EXPECT_EQ(manager->read_line(), R"({"event":"labels","labels":{}})");
    // "b" is asked for twice and before "a"; the answer names each path once, in sorted order.
    // With no roots configured both lie outside, hence null.
    ASSERT_TRUE(manager->send_line(R"({"event":"query","paths":["/elsewhere/b","/elsewhere/a","/elsewhere/b"]})"));
    EXPECT_EQ(manager->read_line(), R"({"event":"changed","states":{"/elsewhere/a":null,"/elsewhere/b":null}})");
    // The switch as the web client turns it reaches the same clients.
    EXPECT_EQ(client.call("sync_set_overlays", R"({"enabled":false})"), ok("null"));
    // Arrives without a query: the relay sends the roots line again when the switch changes.
    EXPECT_EQ(manager->read_line(), R"({"enabled":false,"event":"roots","roots":[]})");
}

TEST(StartUp, ASecondInstanceRunsWithoutTheSocketAndLeavesTheFirstOnesAlone)
{
    test::ClientUnderTest first(nowhere);
    ASSERT_TRUE(first.set_up().has_value());
    auto path = first.overlay_socket_path();
    {
        test::ClientUnderTest second(nowhere);
        // Another data folder, but the same user's runtime folder.
        test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", (first.folder() / "runtime").string());
        ASSERT_TRUE(second.set_up().has_value()) << "the socket is no reason not to start";
        ASSERT_EQ(second.warnings.size(), 1u);
        // The text is searched for a part only; the check before it makes sure this is the sole
        // warning.
        EXPECT_NE(second.warnings[0].find("cannot ask this instance"), std::string::npos) << second.warnings[0];
        EXPECT_EQ(second.state()->overlay_socket, nullptr);
        // Shut down while the first instance still runs, so the connection below also shows that a
        // second instance's end leaves the first one's socket file in place.
        second.shut_down();
    }
    auto manager = test::OverlayLineClient::connect(path);
    ASSERT_TRUE(manager.has_value()) << "the first instance still listens";
    EXPECT_EQ(manager->read_line(), R"({"enabled":true,"event":"roots","roots":[]})");
}

// Without a runtime folder file managers still have a place to ask, private to this user, and
// the log says where it is.
TEST(StartUp, WithoutARuntimeFolderTheSocketIsInAPrivateFolderOfTheDataFolder)
{
    // An empty optional unsets the variable. A relative path is treated the same way, as naming no
    // folder.
    for (std::optional<std::string> runtime : { std::optional<std::string>(), std::optional<std::string>("relative/run") }) {
        SCOPED_TRACE(runtime.value_or("unset"));
        test::ClientUnderTest client(nowhere);
        // Declared after the client so that it overrides the runtime folder the client set for
        // itself.
        test::ScopedEnvironment unset("XDG_RUNTIME_DIR", runtime);
        ASSERT_TRUE(client.set_up().has_value());
        ASSERT_NE(client.state()->overlay_socket, nullptr);
        auto path = client.data_dir() / "run" / "overlay.sock";
        EXPECT_EQ(client.warnings, std::vector<std::string> { "file managers ask for sync status at " + path.string()
                                       + " (XDG_RUNTIME_DIR names no folder)" });
        struct stat folder {};
        ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        auto manager = test::OverlayLineClient::connect(path);
        ASSERT_TRUE(manager.has_value());
        EXPECT_EQ(manager->read_line(), R"({"enabled":true,"event":"roots","roots":[]})");
        EXPECT_FALSE(fs::exists(client.overlay_socket_path().parent_path())) << "nothing in the runtime folder";
        EXPECT_FALSE(fs::exists("relative")) << "nothing relative to the working folder";
    }
}

// The quit, with its steps as the lifecycle reports them.
class Quit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_client.set_up().has_value());
        m_lifecycle = m_client.host.states().find<Lifecycle>();
        // Steps are reported from the quit thread while the test reads them from its own, hence
        // the lock on both sides.
        m_lifecycle->on_step = [this](std::string_view step) {
            std::lock_guard guard(m_lock);
            m_steps.emplace_back(step);
        };
        // Discards the calls recorded during start-up, so a test can compare the whole list with
        // what it caused itself.
        m_client.host.take_calls();
    }
    std::vector<std::string> steps()
    {
        std::lock_guard guard(m_lock);
        return m_steps;
    }
    // Waits for the quit thread to hand the exit to the main thread, then runs it there.
    bool finish()
    {
        if (!eventually([&] { return m_client.host.posted_count() > 0; }, 30s))
            return false;
        // The test's thread plays the main thread: the exit happens only here, so a test can look
        // at the state in between.
        m_client.host.run_posted();
        return true;
    }

    test::ClientUnderTest m_client { nowhere };
    std::shared_ptr<Lifecycle> m_lifecycle;
    std::mutex m_lock;
    std::vector<std::string> m_steps; // guarded by m_lock
};

TEST_F(Quit, ClosingHidesUntilAQuitRunsAndTheQuitRunsOnce)
{
    EXPECT_EQ(m_client.host.close_window(), Verdict::Refuse);
    EXPECT_EQ(m_client.host.close_window(), Verdict::Refuse);
    // A refused close hides the window each time, even when it is already hidden.
    EXPECT_EQ(m_client.host.calls(), (std::vector<std::string> { "window hide", "close refused", "window hide", "close refused" }));

    // The first request is refused too: it only starts the quit, and the exit is let through when
    // the quit thread has finished its steps.
    EXPECT_EQ(m_client.host.request_exit(0), Verdict::Refuse);
    EXPECT_EQ(m_client.host.request_exit(0), Verdict::Refuse) << "nothing new starts";
    ASSERT_TRUE(finish());
    EXPECT_EQ(steps(), (std::vector<std::string> { "relay", "sync", "update", "exit" })) << "no badge text: the roots stay";
    EXPECT_EQ(m_client.host.exit_code(), 0);
    EXPECT_TRUE(m_client.state()->overlay_server->stopped());
    auto calls = m_client.host.calls();
    // Two requests were made, but one exit was allowed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "exit allowed 0"), 1);
}

TEST_F(Quit, WithTheNotRunningTextTheRootsGoFirstAndACloseMeanwhileCloses)
{
    // Setting this text is what adds the "roots" step between "relay" and "sync"; without it the
    // quit skips that step.
    m_client.state()->overlay_server->set_labels({ { "notRunning", "Not running" } });
    m_client.host.choose_menu("quit");
    EXPECT_EQ(m_client.host.close_window(), Verdict::Allow) << "a close during the quit closes";
    ASSERT_TRUE(finish());
    EXPECT_EQ(steps(), (std::vector<std::string> { "relay", "roots", "sync", "update", "exit" }));
    EXPECT_EQ(m_client.host.exit_code(), 0);
}

TEST_F(Quit, TheRelayStepClosesTheSocketAndRemovesItsFile)
{
    auto manager = test::OverlayLineClient::connect(m_client.overlay_socket_path());
    ASSERT_TRUE(manager.has_value());
    // Reading a line proves the relay has accepted this client. A connect can succeed while the
    // connection still waits in the backlog, and the quit would then race with it.
    ASSERT_TRUE(manager->read_line().has_value());
    m_client.host.choose_menu("quit");
    ASSERT_TRUE(finish());
    EXPECT_EQ(steps().front(), "relay");
    EXPECT_TRUE(manager->closed_by_relay());
    EXPECT_FALSE(fs::exists(m_client.overlay_socket_path()));
    // With the file gone there is no path left to connect to.
    EXPECT_FALSE(test::OverlayLineClient::connect(m_client.overlay_socket_path()).has_value());
}

TEST_F(Quit, ASecondLaunchShowsTheWindowTakesItsLinksAndItsFilesFromItsOwnFolder)
{
    auto elsewhere = m_client.folder() / "elsewhere";
    fs::create_directories(elsewhere);
    testing::write_bytes(elsewhere / "note.txt", "from the other launch");
    // The list starts with the program path like any command line. "--hidden" has no effect on a
    // later launch, and "note.txt" exists only in the folder passed along, so finding it proves
    // that folder was used.
    m_client.host.second_launch({ "tarvik-drive", "--hidden", "note.txt",
                                    "tarvik-drive://billing?organization=0190a1b2-c3d4-7e5f-8a9b-000000000001&checkout=c1" },
        elsewhere.string());
    auto calls = m_client.host.calls();
    // The link is handed over before the window comes forward, and the files are announced after
    // it.
    EXPECT_LT(position(calls, "offer links 1"), position(calls, "window show"));
    EXPECT_LT(position(calls, "window show"), position(calls, "emit app://dropped null"));
    // The id counts accepted files, not arguments: the file is the third argument and still gets
    // "0". The size 21 is the length of the text written above.
    EXPECT_EQ(m_client.call("drops_take"), ok("[{\"id\":\"0\",\"name\":\"note.txt\",\"size\":21}]"));
    // Taking the list does not use the entry up; its bytes can still be read by id afterwards.
    auto bytes = test::page_call(m_client.host, "drop_read", "{\"id\":\"0\"}");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, (test::PageAnswer { CallAnswer::Kind::Bytes, "from the other launch" }));
}

}
}
