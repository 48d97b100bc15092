// The window's web view for real: the test program under a private Xvfb display and session bus,
// with a loopback server of the test's own standing for the office-document host and the block
// gateway, and a browser of its own as the user's handler of outside addresses.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/util/json.h"
#include "tests/support/desktop_session.h"
#include "tests/support/loopback_server.h"

namespace drive {
namespace {

using namespace std::chrono_literals;

// The outside world of the window: one loopback server that stands for the office-document
// host and the block gateway (and serves a page of another origin), and a browser of the test's
// own as the user's handler of http, https and mailto addresses.
class OutsideWorld {
public:
    explicit OutsideWorld(std::filesystem::path const& session)
        : m_launched(session / "launched.txt")
    {
        auto reach_page = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const where = document.currentScript.dataset.where;
const result = { where: where, hasDrive: typeof window.__drive, location: location.href };
const webkit = window.webkit;
result.handler = typeof (webkit && webkit.messageHandlers && webkit.messageHandlers.drive);
try { result.topDrive = typeof window.top.__drive; } catch (error) { result.topDrive = 'blocked'; }
let answered = false;
if (result.handler !== 'undefined') {
  webkit.messageHandlers.drive.postMessage({ name: 'session_token', body: {} }).then(function (value) { answered = value; }, function (error) { answered = 'rejected ' + error; });
}
document.addEventListener('drive:answer', function () { answered = 'answer event'; });
document.dispatchEvent(new CustomEvent('drive:call', { detail: JSON.stringify({ id: 1, name: 'session_token', body: {} }) }));
try { window.top.document.dispatchEvent(new CustomEvent('drive:call', { detail: '{}' })); result.topDocument = 'reached'; } catch (error) { result.topDocument = 'blocked'; }
setTimeout(function () {
  result.answered = answered;
  fetch('/report', { method: 'POST', body: JSON.stringify(result) });
}, 2000);
</script></body></html>)HTML";
        std::string page = reach_page;
        auto frame = page;
        frame.replace(frame.find("<script>"), 8, "<script data-where=\"frame\">");
        auto top = page;
        top.replace(top.find("<script>"), 8, "<script data-where=\"top\">");
        m_server.server.Get("/frame.html", [frame](httplib::Request const&, httplib::Response& response) { response.set_content(frame, "text/html"); });
        m_server.server.Get("/foreign.html", [top](httplib::Request const&, httplib::Response& response) { response.set_content(top, "text/html"); });
        m_server.server.Post("/report", [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(m_lock);
            m_reports.push_back(request.body);
            response.set_content("ok", "text/plain");
        });
        m_server.server.Post("/archive", [this](httplib::Request const& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_lock);
                m_archive_bodies.push_back(request.body);
            }
            response.set_header("Content-Disposition", "attachment; filename*=UTF-8''..%2F..%2Far%07chive%E2%80%AE.zip");
            response.set_content("PK archive bytes", "application/zip");
        });
        m_server.start();

        auto launcher = session / "browser.sh";
        std::ofstream(launcher) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << m_launched.string() << "'\n";
        std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
        auto applications = session / "data" / "applications";
        std::filesystem::create_directories(applications);
        std::ofstream(applications / "test-browser.desktop") << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << launcher.string()
                                                             << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
        std::ofstream(session / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                                                               "x-scheme-handler/https=test-browser.desktop\nx-scheme-handler/mailto=test-browser.desktop\n";
    }

    std::string origin() const { return m_server.url(""); }

    // The reports of pages of this origin, by where they were ("frame", "top").
    std::optional<Json> report(std::string const& where, std::chrono::milliseconds limit = 30s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(m_lock);
                for (auto const& text : m_reports) {
                    auto parsed = parse_json(text);
                    if (parsed && parsed->is_object() && parsed->value("where", "") == where)
                        return *parsed;
                }
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::vector<std::string> archive_bodies()
    {
        std::lock_guard lock(m_lock);
        return m_archive_bodies;
    }
    // The addresses the test browser was asked to open, in order.
    std::vector<std::string> launched() const
    {
        std::vector<std::string> lines;
        std::ifstream file(m_launched);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

private:
    loopback::TestServer m_server;
    std::filesystem::path m_launched;
    std::mutex m_lock;
    std::vector<std::string> m_reports;        // guarded by m_lock
    std::vector<std::string> m_archive_bodies; // guarded by m_lock
};

bool eventually(std::function<bool()> check, std::chrono::milliseconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The files directly in `folder`, name and content.
std::map<std::string, std::string> files_in(std::filesystem::path const& folder)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream file(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(file), {});
    }
    return files;
}

class PageViewTest : public ::testing::Test {
protected:
    std::unique_ptr<test::ChildProcess> start(std::vector<std::string> options)
    {
        auto environment = m_session.environment();
        environment["DRIVE_TEST_DATA"] = (m_session.folder() / "app-data").string();
        environment["DRIVE_TEST_ORIGIN"] = m_outside.origin();
        environment["LSAN_OPTIONS"] = std::string("suppressions=") + DRIVE_LSAN_SUPPRESSIONS;
        std::vector<std::string> arguments { DRIVE_GTK_HOST_PROGRAM };
        arguments.insert(arguments.end(), options.begin(), options.end());
        return std::make_unique<test::ChildProcess>(arguments, environment);
    }
    std::filesystem::path downloads() const { return m_session.folder() / "home" / "Downloads"; }

    test::DesktopSession m_session;
    OutsideWorld m_outside { m_session.folder() };
};

TEST_F(PageViewTest, OnlyTheAppPageReachesTheNativeSideAndOnlyAsFarAsItsGrants)
{
    // A file the user has: a download of the same name never replaces it.
    std::filesystem::create_directories(downloads());
    std::ofstream(downloads() / "existing.txt") << "keep";
    auto host = start({ "--bridge" });
    ASSERT_TRUE(host->wait_line("ready")) << "the host did not start";
    auto line = host->wait_line("report ", 60s, "\"bridge\"");
    ASSERT_TRUE(line) << "the page reported nothing";
    auto report = parse_json(line->substr(7));
    ASSERT_TRUE(report.has_value()) << *line;
    auto const& got = (*report)["results"];

    // The page has the bridge, but no script of it reaches the handler itself.
    EXPECT_EQ(got["hasDrive"], "object");
    EXPECT_EQ(got["pageHandler"], "undefined");
    // Answers and refusals arrive as the promises' outcomes.
    struct Expected {
        char const* name;
        bool ok;
        char const* text;
    };
    Expected const calls[] = {
        { "plugin:app|version", true, "0.1.0" },
        { "plugin:notification|notify", false, "Command plugin:notification|notify not allowed by ACL" },
        { "plugin:updater|check", false, "Command plugin:updater|check not allowed by ACL" },
        { "plugin:window|start_dragging", false, "Command plugin:window|start_dragging not allowed by ACL" },
        { "plugin:window|set_title", false, "Command plugin:window|set_title not allowed by ACL" },
        { "plugin:webview|print", false, "Command plugin:webview|print not allowed by ACL" },
        { "plugin:opener|open_path", false, "Command plugin:opener|open_path not allowed by ACL" },
        { "plugin:core:app|version", false, "Command plugin:core:app|version not allowed by ACL" },
        { "plugin:App|version", false, "Command plugin:App|version not allowed by ACL" },
        { "plugin:event|emit", false, "Command plugin:event|emit is not implemented here" },
        { "foo", false, "Command foo not found" },
        { "plugin:opener|open_url", false, "Not allowed to open url file:///etc/passwd" },
    };
    ASSERT_EQ(got["calls"].size(), std::size(calls));
    for (auto const& call : calls) {
        auto const& outcome = got["calls"][call.name];
        EXPECT_EQ(outcome["ok"], call.ok) << call.name << " " << outcome;
        EXPECT_EQ(outcome[call.ok ? "value" : "error"], call.text) << call.name;
    }
    // Without the key, or with another, no answer at all (2 s).
    EXPECT_EQ(got["keylessAnswered"], false);
    EXPECT_EQ(got["wrongKeyAnswered"], false);
    EXPECT_FALSE(host->wait_line("session_token called", 0ms));
    // Of two events sent, only the one listened to arrives, and none once unlistened.
    EXPECT_EQ(got["events"], Json::parse(R"(["app://navigate {\"route\":\"sync\"}"])"));
    EXPECT_EQ(got["eventsAfterUnlisten"], 1);
    EXPECT_EQ(got["arrived"], Json::parse(R"(["app://navigate","test://done","test://done"])"));
    // A script cannot take the top frame to another origin.
    EXPECT_EQ(got["stayed"], "app://localhost/bridge.html");

    // The office host's frame inside the page: no bridge, no handler, no way to the page's own.
    auto frame = m_outside.report("frame");
    ASSERT_TRUE(frame) << "the frame reported nothing";
    EXPECT_EQ((*frame)["hasDrive"], "undefined") << *frame;
    EXPECT_EQ((*frame)["handler"], "undefined") << *frame;
    EXPECT_EQ((*frame)["topDrive"], "blocked") << *frame;
    EXPECT_EQ((*frame)["topDocument"], "blocked") << *frame;
    EXPECT_EQ((*frame)["answered"], false) << *frame;

    // The https link with target "_blank" and the mailto link clicked with Ctrl went to the
    // user's browser; the file link went nowhere.
    EXPECT_TRUE(eventually([&] { return m_outside.launched().size() >= 2; })) << testing::PrintToString(m_outside.launched());
    EXPECT_EQ(m_outside.launched(), (std::vector<std::string> { "https://example.test/help?x=1", "mailto:someone@example.test" }));

    // Downloads land in the downloads folder under clean names, never over a file.
    std::map<std::string, std::string> const expected_files {
        { "existing.txt", "keep" },
        { "existing (1).txt", "new" },
        { "re_port_.txt", "first" },
        { "re_port_ (1).txt", "second" },
        { "download", "dots" },
        { "ar_chive_.zip", "PK archive bytes" },
    };
    EXPECT_TRUE(eventually([&] { return files_in(downloads()) == expected_files; })) << testing::PrintToString(files_in(downloads()));
    EXPECT_EQ(m_outside.archive_bodies(), (std::vector<std::string> { "token=archive-token" }));
}

TEST_F(PageViewTest, TheTopFrameNeverLeavesTheAppOrigin)
{
    auto host = start({ "--leave" });
    ASSERT_TRUE(host->wait_line("report ", 60s, "\"leaving\""));
    auto stayed = host->wait_line("report ", 30s, "\"stayed\"");
    ASSERT_TRUE(stayed) << "the page went away";
    EXPECT_EQ(parse_json(stayed->substr(7))->at("location"), "app://localhost/leave.html");
    EXPECT_FALSE(m_outside.report("top", 0ms));
}

TEST_F(PageViewTest, APageOfAnotherOriginInTheWindowFindsNoBridge)
{
    // With the top frame let out, the page of another origin loads; what it can reach is only
    // what the bridge's own confinement allows it.
    auto host = start({ "--leave", "--open-top-frame" });
    ASSERT_TRUE(host->wait_line("report ", 60s, "\"leaving\""));
    auto top = m_outside.report("top", 60s);
    ASSERT_TRUE(top) << "the page of another origin reported nothing";
    EXPECT_EQ((*top)["location"], m_outside.origin() + "/foreign.html");
    EXPECT_EQ((*top)["hasDrive"], "undefined") << *top;
    EXPECT_EQ((*top)["handler"], "undefined") << *top;
    EXPECT_EQ((*top)["answered"], false) << *top;
    EXPECT_FALSE(host->wait_line("session_token called", 0ms));
    EXPECT_FALSE(host->wait_line("report ", 0ms, "\"stayed\""));
}

}
}
