// The browser-test harness over HTTP, as a browser page uses it: the window's answers, the
// page's calls decided by the window's access tables, and the real headless program behind it
// against a devservice.

#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/util/json.h"
#include "desktop/context/answer_request.h"
#include "devservice/dev_service_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/webclient/harness/harness_server.h"
#include "tests/webclient/harness/program_link.h"

namespace drive::harness {
namespace {

using namespace std::chrono_literals;

// A server-sent event as the browser would see it; "message" is the standard's type for an event
// without an "event:" line.
struct Message {
    std::string type; // "message" unless the stream said otherwise
    std::string data;
};

// One page's event stream, read on a thread of its own.
class EventStream {
public:
    // The thread is started in the body, when every member is already constructed, including those
    // declared after m_thread. The 60 second read timeout is far above the 100 ms between the
    // server's idle writes, so a quiet stream does not time out.
    EventStream(int port, std::string const& key)
        : m_client("127.0.0.1", port)
    {
        m_client.set_read_timeout(60, 0);
        m_thread = std::thread([this, key] {
            auto result = m_client.Get(("/__host/events?key=" + key).c_str(), [this](char const* data, size_t length) {
                std::lock_guard guard(m_lock);
                m_pending.append(data, length);
                // Data arrives in pieces of any size, so only blocks closed by a blank line are
                // taken. From "event: page\ndata: 1\n\nda" one message comes out, and "da" waits
                // for the next piece.
                for (size_t end = m_pending.find("\n\n"); end != std::string::npos; end = m_pending.find("\n\n")) {
                    std::string block = m_pending.substr(0, end);
                    m_pending.erase(0, end + 2);
                    Message message { "message", {} };
                    // The server's idle comment arrives as the block ":", which has no data line
                    // and therefore makes no message.
                    bool said = false;
                    // Walks the block line by line. In "event: page\ndata: 1" (19 characters) the
                    // first line ends at 11, so `at` becomes 12; the second finds no line break
                    // and ends at 19, and `at` becomes 20, which ends the loop.
                    for (size_t at = 0; at <= block.size();) {
                        size_t line_end = std::min(block.find('\n', at), block.size());
                        std::string line = block.substr(at, line_end - at);
                        if (line.starts_with("event: "))
                            message.type = line.substr(7);
                        else if (line.starts_with("data: "))
                            message.data = line.substr(6), said = true;
                        at = line_end + 1;
                    }
                    if (said)
                        m_messages.push_back(std::move(message));
                }
                m_changed.notify_all();
                // Returning false makes the client drop the connection. It is looked at only when
                // data arrives, which is why close() depends on the server's idle writes.
                return !m_stop;
            });
            std::lock_guard guard(m_lock);
            // Stays 0 when the request broke off or was cancelled from this side, since there is
            // then no result to take a status from.
            m_status = result ? result->status : 0;
            m_ended = true;
            m_changed.notify_all();
        });
    }
    ~EventStream() { close(); }

    // Ends the stream from this side (noticed at the next write, which comes within the
    // server's stream check).
    void close()
    {
        // The join can take up to one stream check. Calling close() twice is fine, so a test may
        // close a stream that the destructor closes again.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Hands out messages in the order they came, and those already received even after the stream
    // has ended. Nothing comes back when the limit passes or the stream ends with none left.
    std::optional<Message> next(std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock guard(m_lock);
        m_changed.wait_for(guard, limit, [this] { return !m_messages.empty() || m_ended; });
        if (m_messages.empty())
            return std::nullopt;
        auto message = std::move(m_messages.front());
        m_messages.pop_front();
        return message;
    }
    // The answer's status once the stream has ended.
    std::optional<int> ended_with(std::chrono::milliseconds limit = 30s)
    {
        // Nothing means the stream was still open at the limit, which differs from a status of 0.
        std::unique_lock guard(m_lock);
        if (!m_changed.wait_for(guard, limit, [this] { return m_ended; }))
            return std::nullopt;
        return m_status;
    }

private:
    httplib::Client m_client;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_pending;          // guarded by m_lock
    std::deque<Message> m_messages; // guarded by m_lock
    bool m_ended = false;           // guarded by m_lock
    int m_status = 0;               // guarded by m_lock
};

// What a call came back as: the HTTP status and, on 200, the answer's kind and value.
struct Outcome {
    // Stays 0 when no HTTP answer came at all.
    int status = 0;
    std::string kind;
    // The answer's JSON text parsed once more, except for "bytes", where it is the address to
    // fetch from. For any status but 200 it is null.
    Json value;
    std::optional<uint64_t> size;
};

// Each test gets its own context, devservice, server and program. start() is left to the test
// body, so that a test can put its own handler in the program's place.
class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto context = generate_context(embedded_table_web_files(embedded_web_files()));
        ASSERT_TRUE(context) << context.error().to_string();
        m_context = std::make_unique<GeneratedContext>(std::move(*context));
        auto service = dev::DevServiceFixture::start();
        ASSERT_TRUE(service) << service.error().to_string();
        m_service = std::move(*service);
    }

    // The harness, with the real program behind it unless `application` stands in for it.
    void start(AppHost::CallHandler application = nullptr, HarnessSettings settings = {})
    {
        // Overrides whatever the test passed, so a closed stream is noticed within about 100 ms
        // and not after the default two seconds.
        settings.stream_check = 100ms;
        if (!application) {
            // False says that nothing took the call, which is the case while there is no program.
            // The lock keeps the link from being replaced or reset during the hand-over.
            application = [this](HostCall const& call, std::shared_ptr<CallReply> reply) {
                std::lock_guard guard(m_link_lock);
                if (!m_link)
                    return false;
                m_link->call(call, std::move(reply));
                return true;
            };
        }
        // The order here is needed: the link's listener calls deliver() on the server, so the
        // server object comes first. Serving starts last, so that no page's call arrives before
        // the program is there.
        m_server = std::make_unique<HarnessServer>(*m_context, std::move(application), [this](std::string const& line) { said(line); }, settings);
        // The program is pointed at folders made for this test, so it neither reads nor changes
        // the session of whoever runs the tests.
        for (auto const* folder : { "home", "data", "runtime" })
            std::filesystem::create_directories(m_folder.path() / folder);
        ProgramLink::Listeners listeners;
        listeners.event = [this](std::string const& event, std::string const& payload) { m_server->deliver(event, payload); };
        // The prefix keeps the program's own lines apart from the server's "open ..." lines, which
        // opened() picks out.
        listeners.line = [this](std::string const& line) { said("program " + line); };
        auto link = ProgramLink::start(DRIVE_PROGRAM_BINARY, {}, std::move(listeners),
            {
                { "HOME", (m_folder.path() / "home").string() },
                { "XDG_DATA_HOME", (m_folder.path() / "data").string() },
                { "XDG_RUNTIME_DIR", (m_folder.path() / "runtime").string() },
                { "DRIVE_API_URL", m_service->base_url() + "/" },
                { "DISPLAY", std::nullopt },
                { "WAYLAND_DISPLAY", std::nullopt },
                { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
            });
        ASSERT_TRUE(link) << link.error().to_string();
        {
            std::lock_guard guard(m_link_lock);
            m_link = std::move(*link);
        }
        auto serving = m_server->start();
        ASSERT_TRUE(serving) << serving.error().to_string();
        // Built after start() because the free port is not known earlier. The read timeout of 60
        // seconds is longer than the 30 second waits of the tests.
        m_client = std::make_unique<httplib::Client>(m_server->origin());
        m_client->set_read_timeout(60, 0);
    }
    void TearDown() override
    {
        // The server stops first, so no request can be inside m_link->call() when the link is
        // reset. The server object itself stays until the fixture is destroyed, because the link's
        // listener may still call deliver() on it.
        if (m_server)
            m_server->stop();
        std::lock_guard guard(m_link_lock);
        m_link.reset();
    }

    void said(std::string const& line)
    {
        std::lock_guard guard(m_said_lock);
        m_said.push_back(line);
        m_said_changed.notify_all();
    }
    bool wait_said(std::string const& wanted, std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock guard(m_said_lock);
        return m_said_changed.wait_for(guard, limit, [&] { return std::find(m_said.begin(), m_said.end(), wanted) != m_said.end(); });
    }
    // The opener's lines so far, without waiting. A test can check right after a call, since the
    // line is said before the call is answered.
    std::vector<std::string> opened()
    {
        std::lock_guard guard(m_said_lock);
        std::vector<std::string> lines;
        for (auto const& line : m_said)
            if (line.starts_with("open "))
                lines.push_back(line);
        return lines;
    }

    // The page's id, the first message of its stream.
    std::string page_of(EventStream& stream)
    {
        // Has to be the first read from the stream, otherwise it would take an event for the
        // page's name. On failure it reports and returns an empty id, as ASSERT cannot be used in
        // a function that returns a value.
        auto first = stream.next();
        EXPECT_TRUE(first && first->type == "page");
        return first ? first->data : std::string();
    }

    // Sends `body` untouched, so that tests can post text that is no valid call. Without an origin
    // no Origin header is sent, which the server treats as foreign.
    Outcome invoke(std::string const& body, std::optional<std::string> const& origin)
    {
        httplib::Headers headers;
        if (origin)
            headers.emplace("Origin", *origin);
        auto result = m_client->Post("/__host/invoke", headers, body, "application/json");
        Outcome outcome;
        if (!result)
            return outcome;
        outcome.status = result->status;
        if (result->status != 200)
            return outcome;
        auto envelope = parse_json(result->body);
        EXPECT_TRUE(envelope) << result->body;
        if (!envelope)
            return outcome;
        outcome.kind = (*envelope)["kind"].get<std::string>();
        std::string text = (*envelope)["value"].get<std::string>();
        // A byte answer's value is a plain address and not JSON text, so it must not go through
        // the parser.
        if (outcome.kind == "bytes") {
            outcome.value = text;
            outcome.size = (*envelope)["size"].get<uint64_t>();
        } else {
            // Values are JSON text inside a JSON string: "false" becomes the boolean, "\"0.1.0\""
            // the text. Text that does not parse is kept in the value, so a failed comparison
            // shows it.
            outcome.value = parse_json(text).value_or(Json("unparsable: " + text));
        }
        return outcome;
    }
    // The ordinary case: the right key and the harness's own origin, so the call counts as local.
    Outcome call(std::string const& page, std::string const& name, Json const& args = Json::object())
    {
        Json body { { "key", m_server->key() }, { "page", page }, { "name", name }, { "body", args } };
        return invoke(body.dump(), m_server->origin());
    }

    // Declared before m_server and therefore destroyed after it, which the server needs because it
    // keeps a reference to the context.
    std::unique_ptr<GeneratedContext> m_context;
    std::unique_ptr<dev::DevServiceFixture> m_service;
    test::TemporaryFolder m_folder;
    std::mutex m_link_lock;
    std::unique_ptr<ProgramLink> m_link; // guarded by m_link_lock
    std::unique_ptr<HarnessServer> m_server;
    std::unique_ptr<httplib::Client> m_client;
    std::mutex m_said_lock;
    std::condition_variable m_said_changed;
    std::vector<std::string> m_said; // guarded by m_said_lock
};

TEST_F(HarnessTest, AnswersEveryPathAsTheWindowDoes)
{
    start();
    auto const& policy = m_context->configuration.security_policy;
    // The expected answers are taken straight from the file table, so the test compares what HTTP
    // delivers with what the window's code gives for the same files.
    auto entry = m_context->files->answer("/index.html", policy);
    auto mark = m_context->files->answer("/brand/mark.png", policy);
    // Guards the cases below: if the image were missing, its path would give the entry page too,
    // and the two expectations could not be told apart.
    ASSERT_EQ(mark.content_type, "image/png");
    struct Case {
        char const* path; // as the browser sends it
        WebAnswer const* expected;
    };
    // %62 is "b", so the first escaped path names the image. %2562 decodes once to "%62", which
    // names no file and gives the entry page; decoding twice would wrongly find the image. Null
    // stands for a 404: that path has the shape of a binary answer, but none is waiting there.
    Case const cases[] = {
        { "/", &entry },
        { "/sync?tab=1", &entry },
        { "/brand/mark.png", &mark },
        { "/brand/mark.png?size=1#top", &mark },
        // Escapes are decoded once, by the window's own code.
        { "/%62rand/mark.png", &mark },
        { "/%2562rand/mark.png", &entry },
        // A browser resolves ".." itself; what reaches us names no file and climbs nowhere.
        { "/brand/../brand/mark.png", &entry },
        // The harness's own paths answer nothing else.
        { "/__host/invoke", &entry },
        { "/__host/answers/00000000000000000000000000000000/0", nullptr },
    };
    for (auto const& c : cases) {
        auto result = m_client->Get(c.path);
        ASSERT_TRUE(result) << c.path;
        if (c.expected == nullptr) {
            EXPECT_EQ(result->status, 404) << c.path;
            continue;
        }
        EXPECT_EQ(result->status, 200) << c.path;
        EXPECT_EQ(result->get_header_value("Content-Type"), c.expected->content_type) << c.path;
        // Compared as a plain truth value, so a failure does not print a whole image.
        EXPECT_TRUE(result->body == c.expected->body) << c.path;
        // Stays empty when the expected answer has no policy. A missing header also reads as
        // empty, so the check then asserts that none was sent.
        std::string csp;
        for (auto const& [name, value] : c.expected->headers)
            if (name == "Content-Security-Policy")
                csp = value;
        EXPECT_EQ(result->get_header_value("Content-Security-Policy"), csp) << c.path;
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << c.path;
    }
    // The entry page's policy is the configured one with the hashes of that page's scripts added,
    // so its own inline scripts may run.
    EXPECT_EQ(entry.headers.at(0).second, policy_with_script_hashes(policy, embedded_web_files().script_hashes("/index.html")));
}

TEST_F(HarnessTest, ACallWithoutTheKeyIsAnsweredWithNothingAndReachesNothing)
{
    start();
    EventStream stream(m_server->port(), m_server->key());
    auto page = page_of(stream);
    std::string key = m_server->key();
    std::string upper = key;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each would open an address if it were taken.
    auto open = [&](Json key_value) {
        // Null leaves the key out altogether; any other JSON value is sent as it is, which lets
        // the number 42 through as a key of the wrong type.
        Json body { { "page", page }, { "name", "plugin:opener|open_url" }, { "body", { { "url", "https://example.test/" } } } };
        if (!key_value.is_null())
            body["key"] = key_value;
        return body.dump();
    };
    struct Case {
        char const* name;
        std::string body;
    };
    // A key has 32 characters, so the cut one has 31 and the extended one 33. Together with the
    // capitals they show that the whole text has to match exactly.
    Case const cases[] = {
        { "empty", "" },
        { "not JSON", "{\"key\":" },
        { "not an object", "[\"" + key + "\"]" },
        { "no key", open(nullptr) },
        { "a key that is not text", open(42) },
        { "another key", open(std::string(32, '0')) },
        { "the key in capitals", open(upper) },
        { "the key cut short", open(key.substr(0, 31)) },
        { "the key and more", open(key + "0") },
    };
    for (auto const& c : cases) {
        // The origin is the harness's own, so the key is the sole reason left for a refusal.
        auto outcome = invoke(c.body, m_server->origin());
        EXPECT_EQ(outcome.status, 403) << c.name;
    }
    // A stream without the key is no page.
    // Its first digit is changed, never kept: a key that starts with "0" stays itself under "0".
    std::string other = key;
    other[0] = key[0] == '0' ? '1' : '0';
    EventStream stranger(m_server->port(), other);
    EXPECT_EQ(stranger.ended_with(), 403);
    // Still the one page from the start of the test: a refused stream is turned away before a page
    // is made for it.
    EXPECT_EQ(m_server->pages(), 1u);
    // The same call with the key goes through: the refusals above were the key's.
    EXPECT_TRUE(opened().empty());
    // The counterpart to the refusals: with only the key put right, the same body opens the
    // address. Without it the test would also pass if the call were broken in some other way.
    auto taken = invoke(open(key), m_server->origin());
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(opened(), (std::vector<std::string> { "open \"https://example.test/\"" }));
}

TEST_F(HarnessTest, CallsAreDecidedByTheWindowsTablesAndTheirOrigin)
{
    start();
    EventStream stream(m_server->port(), m_server->key());
    auto page = page_of(stream);
    std::string own = m_server->origin();
    struct Case {
        char const* name;
        Json args;
        std::optional<std::string> origin;
        char const* kind;
        Json value;
    };
    Json none = Json::object();
    // Each row is a command, its arguments, the Origin sent and the answer wanted. Refusals are
    // answers too, with status 200 and kind "error"; 403 is kept for calls without the key. The
    // origin that merely starts with ours catches a comparison by prefix.
    Case const cases[] = {
        // The headless program answers application commands from our own page.
        { "session_has", none, own, "json", false },
        { "foo", none, own, "error", "Command foo not found" },
        // Names that cannot be one word of the program's input reach nothing.
        { "session_has extra", none, own, "error", "Command session_has extra not found" },
        { "session_has\n", none, own, "error", "Command session_has\n not found" },
        { "", none, own, "error", "Command  not found" },
        // Host commands as the window carries them out.
        { "plugin:app|version", none, own, "json", "0.1.0" },
        { "plugin:notification|notify", none, own, "error", "Command plugin:notification|notify not allowed by ACL" },
        { "plugin:window|start_dragging", none, own, "error", "Command plugin:window|start_dragging not allowed by ACL" },
        { "plugin:core:app|version", none, own, "error", "Command plugin:core:app|version not allowed by ACL" },
        { "plugin:event|emit", none, own, "error", "Command plugin:event|emit is not implemented here" },
        { "plugin:opener|open_url", { { "url", "file:///etc/passwd" } }, own, "error", "Not allowed to open url file:///etc/passwd" },
        // Another origin, or none, is not our own content: nothing of the grants or the program.
        { "session_has", none, std::string("http://127.0.0.1:1"), "error", "Command session_has not allowed by ACL" },
        { "session_has", none, own + ".evil.test", "error", "Command session_has not allowed by ACL" },
        { "session_has", none, std::nullopt, "error", "Command session_has not allowed by ACL" },
        { "plugin:app|version", none, std::string("null"), "error", "Command plugin:app|version not allowed by ACL" },
    };
    for (auto const& c : cases) {
        Json body { { "key", m_server->key() }, { "page", page }, { "name", c.name }, { "body", c.args } };
        auto outcome = invoke(body.dump(), c.origin);
        EXPECT_EQ(outcome.status, 200) << c.name << " from " << c.origin.value_or("nowhere");
        EXPECT_EQ(outcome.kind, c.kind) << c.name << " from " << c.origin.value_or("nowhere");
        EXPECT_EQ(outcome.value, c.value) << c.name << " from " << c.origin.value_or("nowhere");
    }
    // Bytes the page sends cannot travel on the program's input.
    Json raw { { "key", m_server->key() }, { "page", page }, { "name", "session_has" }, { "raw", "AAEC" } };
    // "AAEC" is base64 for the bytes 0, 1, 2. Sent as "raw", it makes the call's body binary,
    // which the program's line-based input cannot carry.
    EXPECT_EQ(invoke(raw.dump(), own).value, "binary arguments cannot reach the headless program");
    // A page whose stream is not open has no subscriptions to keep: its calls are refused.
    Json stranger { { "key", m_server->key() }, { "page", "999" }, { "name", "session_has" }, { "body", none } };
    // Ids count up from 1 and this server has had a single stream, so "999" names no page. The key
    // is right, hence an error answer and not a 403.
    EXPECT_EQ(invoke(stranger.dump(), own).value, "the page's event stream is not open");
    // The opener was asked once above, for a file address, and must not have passed it on.
    EXPECT_TRUE(opened().empty());
}

TEST_F(HarnessTest, EventsReachOnlyThePagesListeningToThemWhileTheirStreamIsOpen)
{
    start();
    EventStream first(m_server->port(), m_server->key());
    EventStream second(m_server->port(), m_server->key());
    auto first_page = page_of(first);
    auto second_page = page_of(second);
    EXPECT_NE(first_page, second_page);
    // Subscribing is itself a call, and it is recorded for the page named in it. Waiting for each
    // answer makes sure the subscription stands before the program is made to send anything.
    EXPECT_EQ(call(first_page, "plugin:event|listen", { { "event", "app://navigate" } }).kind, "json");
    EXPECT_EQ(call(second_page, "plugin:event|listen", { { "event", "app://dropped" } }).kind, "json");

    // The payload travels as JSON text inside the pair, so its quotes are escaped a second time in
    // the message's data.
    auto navigated = Json::array({ "app://navigate", "{\"route\":\"chooseSync\"}" }).dump();
    ASSERT_TRUE(m_link->write_line("menu choose"));
    auto event = first.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, "message");
    EXPECT_EQ(event->data, navigated);

    auto file = m_folder.path() / "dropped.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program is told of it.
    std::ofstream(file) << "dropped";
    Json launch = Json::array({ DRIVE_PROGRAM_BINARY, file.string() });
    ASSERT_TRUE(m_link->write_line("launch " + launch.dump() + " \"/\""));
    event = second.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data, Json::array({ "app://dropped", "null" }).dump());
    // The first page heard nothing of it: its next event is the next navigation.
    ASSERT_TRUE(m_link->write_line("menu conflicts"));
    // Messages keep their order within a stream. Had the drop been sent to the first page as well,
    // it would arrive ahead of this navigation and the comparison would fail, so no waiting for
    // silence is needed.
    event = first.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data, Json::array({ "app://navigate", "{\"route\":\"conflicts\"}" }).dump());

    // A page that went away is forgotten with its subscriptions.
    first.close();
    // The server learns of the closed stream only when a write fails, so the count is polled, for
    // at most 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (m_server->pages() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m_server->pages(), 1u);
    // The subscriptions lived in the page object. A call under the old id is refused and does not
    // quietly bring the page back.
    EXPECT_EQ(call(first_page, "plugin:app|version").value, "the page's event stream is not open");
}

TEST_F(HarnessTest, AScriptedSyncStatusAnswersTheStatusCallAndIsSentAsTheEvent)
{
    start();
    EventStream stream(m_server->port(), m_server->key());
    auto page = page_of(stream);
    // Has to come before the script is set, since the scripted event is sent once, to the pages
    // listening at that moment.
    ASSERT_EQ(call(page, "plugin:event|listen", { { "event", "sync://status" } }).kind, "json");
    // Returns the HTTP status, or 0 when there was no answer. The key is a parameter so that a
    // wrong one can be tried too.
    auto script = [&](std::string const& key, Json const& status) {
        auto result = m_client->Post("/__harness/sync-status", Json { { "key", key }, { "status", status } }.dump(), "application/json");
        return result ? result->status : 0;
    };
    Json status { { "state", "paused" }, { "reason", "user" }, { "namespaces", Json::array() } };

    // Without the key, or with something that is no status, nothing changes.
    EXPECT_EQ(script(std::string(32, '0'), status), 403);
    // An array and a text are both valid JSON but neither an object nor null, the two forms the
    // route accepts.
    EXPECT_EQ(script(m_server->key(), Json::array()), 400);
    EXPECT_EQ(script(m_server->key(), "paused"), 400);
    // Shows that the refused requests stored nothing, and that the program's own status differs
    // from the scripted one. The comparisons below rely on that difference.
    EXPECT_NE(call(page, "sync_status").value, status);

    ASSERT_EQ(script(m_server->key(), status), 204);
    std::optional<Message> event;
    // The program's own status events may come first; the scripted one arrives and then only it.
    do
        event = stream.next();
    while (event && event->data != Json::array({ "sync://status", status.dump() }).dump());
    // Nothing here means that no scripted event came: the loop gives up once the stream is silent
    // for 30 seconds or ends.
    ASSERT_TRUE(event);
    EXPECT_EQ(call(page, "sync_status").value, status);
    // A page of another origin is refused as before, scripted or not.
    Json body { { "key", m_server->key() }, { "page", page }, { "name", "sync_status" }, { "body", Json::object() } };
    // The scripted answer is given to local calls only, so a foreign one gets the usual refusal as
    // its value.
    EXPECT_NE(invoke(body.dump(), std::string("http://127.0.0.1:1")).value, status);

    // Null hands the status back to the program.
    ASSERT_EQ(script(m_server->key(), nullptr), 204);
    // The program answers again, and its answer is a real status, not an error left over from the
    // script.
    auto real = call(page, "sync_status");
    EXPECT_EQ(real.kind, "json");
    EXPECT_NE(real.value, status);
}

TEST_F(HarnessTest, ABinaryAnswerIsFetchedOnceAndOnlyByItsOwnOrigin)
{
    start();
    EventStream stream(m_server->port(), m_server->key());
    auto page = page_of(stream);
    EXPECT_EQ(call(page, "plugin:event|listen", { { "event", "app://dropped" } }).kind, "json");
    // The pattern 0 to 250 repeats and holds zero bytes and bytes that are not valid UTF-8, so
    // treating it as text would damage it. 5000 is 19 times 251 plus 231, so the last byte is 230
    // and a cut or shifted copy does not compare equal.
    std::string content(5000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    auto file = m_folder.path() / "bytes.bin";
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_TRUE(m_link->write_line("launch " + Json::array({ DRIVE_PROGRAM_BINARY, file.string() }).dump() + " \"/\""));
    // Waits for the drop event, because the program has to have taken in the launch before
    // drops_take can list the file.
    ASSERT_TRUE(stream.next());

    auto list = call(page, "drops_take");
    ASSERT_EQ(list.kind, "json");
    ASSERT_EQ(list.value.size(), 1u) << list.value;
    // The id comes from the list just taken; the file's content is asked for by that id and not by
    // its path.
    auto answer = call(page, "drop_read", { { "id", list.value[0]["id"] } });
    ASSERT_EQ(answer.kind, "bytes") << answer.value;
    EXPECT_EQ(answer.size, content.size());
    std::string address = answer.value.get<std::string>();
    ASSERT_TRUE(address.starts_with(m_server->origin() + "/__host/answers/")) << address;
    // The address ends at the token. The client asks for one path on the same origin, so the
    // origin is cut off, and "/0" picks the first part, which holds all 5000 bytes.
    std::string path = address.substr(m_server->origin().size()) + "/0";

    // Comes first on purpose: were the origin checked after the answer was taken out, the next
    // request would already find it gone.
    auto foreign = m_client->Get(path.c_str(), httplib::Headers { { "Origin", "http://127.0.0.1:1" } });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404) << "another origin does not spend the answer";
    auto first = m_client->Get(path.c_str(), httplib::Headers { { "Origin", m_server->origin() } });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(first->body == content);
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
    // Sent without an Origin, which the route accepts, so this 404 can only mean that the answer
    // was used up by the fetch before it.
    auto again = m_client->Get(path.c_str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
}

TEST_F(HarnessTest, AProgramThatEndedAnswersEveryLaterCall)
{
    start();
    EventStream stream(m_server->port(), m_server->key());
    auto page = page_of(stream);
    // Shows the program alive and answering first, so the later error can be put down to its end.
    EXPECT_EQ(call(page, "session_has").value, false);
    ::kill(m_link->pid(), SIGKILL);
    // The link notices the end of the process a little after the signal, so this polls instead of
    // checking once.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!m_link->ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(m_link->ended());
    EXPECT_EQ(call(page, "session_has").value, "the program has ended");
    EXPECT_EQ(call(page, "plugin:app|version").value, "0.1.0") << "host commands do not need it";
    // Writing to an ended program is reported by the return value and does not bring down the
    // test.
    EXPECT_FALSE(m_link->write_line("menu choose"));
}

TEST_F(HarnessTest, StoppingEndsEveryStreamAndEveryCallStillWaiting)
{
    std::mutex lock;
    std::condition_variable arrived;
    // Keeping the reply here leaves the call open: it is neither answered nor dropped, and a
    // dropped one would be rejected at once. Its callback owns the waiter, so it can still be
    // resolved after the request has ended.
    std::shared_ptr<CallReply> held;
    start([&](HostCall const&, std::shared_ptr<CallReply> reply) {
        std::lock_guard guard(lock);
        held = std::move(reply);
        arrived.notify_all();
        return true;
    });
    EventStream stream(m_server->port(), m_server->key());
    auto page = page_of(stream);
    std::optional<Outcome> outcome;
    // Needs a thread of its own because the request does not return until the server stops.
    std::thread caller([&] { outcome = call(page, "session_token"); });
    {
        // Stopping before the call has reached the handler would test a refused request and not a
        // waiting one. The condition also covers a call that arrived before this wait began.
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, 30s, [&] { return held != nullptr; }));
    }
    m_server->stop();
    caller.join();
    ASSERT_TRUE(outcome);
    // Comes from the abandoned waiter: the request is woken without an answer and says so, where
    // an error answer would have had status 200.
    EXPECT_EQ(outcome->status, 503);
    // Asks only that the stream has ended, whatever its status.
    EXPECT_TRUE(stream.ended_with().has_value());
    // Holds without polling, because stop() returns after the workers have finished and each
    // stream has removed its page on the way out.
    EXPECT_EQ(m_server->pages(), 0u);
    // An answer that comes after the end goes nowhere.
    EXPECT_TRUE(held->resolve_json("true"));
}

}
}
