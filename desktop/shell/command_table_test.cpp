// The web client's commands through the dispatcher, on the client as the program brings it up
// (FakeHost for the host, the real session store, sync service, updater and relay), against the
// development service where a command needs it.

#include "desktop/shell/command_table.h"

#include <gtest/gtest.h>

#include "desktop/platform/fatal_error.h"
#include "desktop/platform/free_space.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/client_test_support.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/recording_sync_roots.h"
#include "tests/support/sync_harness.h"
#include "tests/support/sync_service_fixture.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::err;
using test::ok;
using test::PageAnswer;

// Calls the client's commands by name with a JSON body, as the page does, and compares most
// answers byte for byte. The first tests need only the table or a client that was not set up; the
// others share a fixture that brings a client up against the harness's service, with recorded sync
// roots in place of the platform's. Effects on other threads are awaited with a time limit, except
// where the test must show that something does not happen. Bodies with one string value come from
// the helper below, which leaves escaping to the JSON writer, so paths and tokens need no care
// from the caller.
std::string one_key(std::string const& key, std::string const& value)
{
    OrderedJson object = OrderedJson::object();
    object[key] = value;
    return write_json(object);
}

TEST(CommandTable, FortySixRowsThirtyOneOnTheMainThread)
{
    auto rows = command_rows();
    // Stops the test here, so the sums below are made over a table of the expected size.
    ASSERT_EQ(rows.size(), 46u);
    size_t main = 0;
    std::set<std::string_view> names;
    for (auto const& row : rows) {
        // The comparison adds 1 for a main-thread row and 0 for a task row.
        main += row.place == CommandPlace::Main;
        names.insert(row.name);
    }
    EXPECT_EQ(main, 31u);
    // A set drops repeated names, so 46 entries from 46 rows mean that no name occurs twice.
    EXPECT_EQ(names.size(), 46u);
    // These fifteen names complete the count: 31 main rows and 15 task rows make 46. Moving a
    // command to the other place therefore needs both the sum above and this list changed. A
    // command moved by mistake fails here by name, while two opposite mistakes would leave the sum
    // alone unchanged.
    for (auto name : { "session_adopt", "session_token", "session_refresh", "session_clear", "sync_set_drive", "sync_exclusions",
             "sync_set_exclusions", "sync_free_space", "sync_streaming", "sync_set_streaming", "sync_set_stream_cache",
             "cache_report", "cache_clear", "chunk_file", "device_name" }) {
        auto found = std::find_if(rows.begin(), rows.end(), [&](CommandRow const& row) { return row.name == name; });
        ASSERT_NE(found, rows.end()) << name;
        EXPECT_EQ(found->place, CommandPlace::Task) << name;
    }
}

TEST(CommandTable, BeforeSetupOnlyTheStatesRegisteredEarlyAnswer)
{
    // set_up is not called, so no CoreState is registered. Commands that take `state` must be
    // refused while reading their parameters, and the last three cases must answer without it.
    test::ClientUnderTest client("http://127.0.0.1:9");
    struct Case {
        std::string name;
        std::string body;
        PageAnswer answer;
    };
    // The first three names miss `sync_status` by letter case, by a space at the end and by one
    // absent letter, which shows that the lookup neither folds nor trims. The error repeats the
    // name as it came, so the second text has two spaces before `not found`. An unknown name is
    // reported before any parameter is read.
    for (auto const& [name, body, answer] : std::vector<Case> {
             { "Sync_Status", "{}", err("\"Command Sync_Status not found\"") },
             { "sync_status ", "{}", err("\"Command sync_status  not found\"") },
             { "sync_statu", "{}", err("\"Command sync_statu not found\"") },
             { "sync_status", "{}", err("\"invalid args `state` for command `sync_status`: the state is not registered yet\"") },
             { "session_adopt", "{}", err("\"invalid args `state` for command `session_adopt`: the state is not registered yet\"") },
             { "drops_take", "{}", ok("[]") },
             { "deep_link_take", "{}", ok("[]") },
             { "device_name", "{}", ok("\"Desk 1\"") },
         }) {
        EXPECT_EQ(client.call(name, body), answer) << name;
    }
}

class ClientCommands : public testing::SyncHarness {
protected:
    void SetUp() override
    {
        // The harness goes first, because the client is given the address that base() returns.
        SyncHarness::SetUp();
        m_client = std::make_unique<test::ClientUnderTest>(base() + "/");
        // The roots must be in the settings before set_up, because the sync service receives them
        // when it is created. The test keeps its own handle, so it can change what they report and
        // read the recorded calls afterwards.
        m_client->settings.core.sync_roots = m_roots;
        auto ready = m_client->set_up();
        // A fatal failure in SetUp skips the test's body but not TearDown, so the tests below can
        // rely on a client that is fully up.
        ASSERT_TRUE(ready.has_value()) << ready.error().to_string();
    }
    void TearDown() override
    {
        // The client goes before the harness, so that its threads do not outlive the service they
        // talk to.
        m_client.reset();
        SyncHarness::TearDown();
    }

    std::optional<PageAnswer> call(std::string name, std::string body = "{}") { return m_client->call(std::move(name), std::move(body)); }
    // Valid only after set_up has registered the state; the pointer is not checked here.
    CoreState& state() { return *m_client->state(); }

    // A folder where the settings' temporary file goes: every later save fails.
    void break_settings_saves() { fs::create_directories(m_client->data_dir() / "sync.tmp"); }

    std::shared_ptr<testing::RecordingSyncRoots> m_roots = std::make_shared<testing::RecordingSyncRoots>();
    std::unique_ptr<test::ClientUnderTest> m_client;
};

TEST_F(ClientCommands, RepliesAndArgumentErrorsByteForByte)
{
    // The two folders differ from run to run, so this answer is put together instead of written
    // out. The paths go through the same JSON writer as the other values, which keeps their
    // escaping right.
    auto app_info = "{\"coreVersion\":\"0.1.0\",\"dataDir\":" + write_json(OrderedJson(m_client->data_dir().string()))
        + ",\"syncFolder\":" + write_json(OrderedJson((m_client->home() / "Tarvik Drive").string())) + "}";
    struct Case {
        std::string name;
        std::string body;
        PageAnswer answer;
    };
    // The cases run in order on one signed-out client, so a new case must not leave behind
    // settings that a later one reads. Null counts as absent for required and optional keys alike:
    // `limit` set to null is accepted, while `enabled` set to null is reported as missing. When
    // two keys are missing, the row's order decides: a notification with only a body is refused
    // for `id`, and once `id` is there, for `title`.
    for (auto const& [name, body, answer] : std::vector<Case> {
             // Replies.
             { "session_has", "{}", ok("false") },
             { "session_wipe", "{}", ok("null") },
             { "session_token", "{}", ok("null") },
             { "session_refresh", "{\"stale\":null}", err("\"signed out: signed_out\"") },
             { "sync_bandwidth", "{}", ok("{\"upload\":0,\"download\":0}") },
             { "notifications_get", "{}", ok("{\"conflicts\":true,\"errors\":true,\"quota\":true,\"updates\":true,\"server\":true}") },
             { "sync_overlays", "{}", ok("{\"enabled\":true,\"supported\":false}") },
             { "sync_exclusions", "{\"namespaceId\":\"0190a1b2-c3d4-7e5f-8a9b-000000000001\"}", ok("[]") },
             { "update_status", "{}", ok("{\"currentVersion\":\"0.1.0\",\"channel\":\"stable\",\"lastCheckedAt\":null,\"phase\":\"disabled\"}") },
             { "app_info", "{}", ok(app_info) },
             { "drops_take", "{}", ok("[]") },
             { "device_name", "{}", ok("\"Desk 1\"") },
             { "sync_finish_setup", "{}", err("\"signed out: no session\"") },
             { "sync_set_drive", "{\"namespaceId\":\"0190a1b2-c3d4-7e5f-8a9b-000000000001\",\"enabled\":true}", err("\"signed out: no session\"") },
             { "cache_clear", "{\"kind\":\"stores\"}", err("\"this data cannot be cleared\"") },
             { "sync_set_stream_cache", "{\"limit\":-1}", err("\"cache limit could not be saved\"") },
             { "drop_read", "{\"id\":\"0\"}", err("\"Unknown\"") },
             // Null is absent.
             { "sync_set_stream_cache", "{\"limit\":null}", ok("null") },
             { "sync_dismiss_notices", "{\"namespaceIds\":null}", ok("null") },
             { "sync_dismiss_notices", "{}", ok("null") },
             // The first parameter that cannot be read is the one named.
             { "sync_set_drive", "{\"enabled\":true}", err("\"invalid args `namespaceId` for command `sync_set_drive`: missing required key namespaceId\"") },
             { "sync_set_drive", "{\"namespaceId\":\"x\",\"enabled\":null}", err("\"invalid args `enabled` for command `sync_set_drive`: missing required key enabled\"") },
             { "notification_show", "{\"body\":\"b\"}", err("\"invalid args `id` for command `notification_show`: missing required key id\"") },
             { "notification_show", "{\"id\":\"i\",\"body\":\"b\"}", err("\"invalid args `title` for command `notification_show`: missing required key title\"") },
             // Values of the wrong type.
             { "sync_set_stream_cache", "{\"limit\":1.5}", err("\"invalid args `limit` for command `sync_set_stream_cache`: invalid type: floating point `1.5`, expected i64\"") },
             { "launch_at_login_set", "{\"enabled\":\"true\"}", err("\"invalid args `enabled` for command `launch_at_login_set`: invalid type: a string, expected a boolean\"") },
             { "cache_clear", "{\"kind\":\"Stores\"}", err("\"invalid args `kind` for command `cache_clear`: unknown variant `Stores`, expected one of `stores`, `unusedStores`, `statistics`, `keptFolders`, `webView`, `downloadedFiles`\"") },
             { "update_set_channel", "{\"channel\":\"nightly\"}", err("\"invalid args `channel` for command `update_set_channel`: unknown variant `nightly`, expected `stable` or `beta`\"") },
             { "sync_set_exclusions", "{\"namespaceId\":\"x\",\"exclusions\":[1]}", err("\"invalid args `exclusions` for command `sync_set_exclusions`: invalid type: an array, expected a sequence of strings\"") },
             { "sync_set_overlays", "[true]", err("\"invalid args `enabled` for command `sync_set_overlays`: the arguments are not an object\"") },
         }) {
        EXPECT_EQ(call(name, body), answer) << name << " " << body;
    }
    // A raw body: commands without JSON arguments still answer.
    EXPECT_EQ(test::page_call(m_client->host, HostCall { "session_has", HostCall::BodyKind::Raw, std::string("\x00\x01", 2) }), ok("false"));
    // The bytes spell a valid JSON object, but the body's kind decides: a raw body is not parsed,
    // so the text speaks of raw bytes and not of a missing key.
    EXPECT_EQ(test::page_call(m_client->host, HostCall { "sync_set_overlays", HostCall::BodyKind::Raw, "{}" }),
        err("\"invalid args `enabled` for command `sync_set_overlays`: the call carries raw bytes, not JSON arguments\""));
}

TEST_F(ClientCommands, AFailedSaveAnswersTheSettingsTextAndChangesNothing)
{
    // A limit out of range gets the same text as a failed write, so the text alone does not tell
    // the two apart. The read that follows shows that both values are still 0, including
    // `download`, whose 5 was acceptable: the pair is taken whole or not at all.
    EXPECT_EQ(call("sync_set_bandwidth", R"({"limits":{"upload":1000000001,"download":5}})"), err("\"bandwidth settings could not be saved\""));
    EXPECT_EQ(call("sync_bandwidth"), ok("{\"upload\":0,\"download\":0}"));
    EXPECT_EQ(call("sync_set_bandwidth", R"({"limits":{"upload":-1,"download":5}})"), err("\"bandwidth settings could not be saved\""));
    // This pair has to be saved before saves are broken. It gives the later check values other
    // than the defaults, so a reset to 0 would be noticed as well as a leaked 7.
    EXPECT_EQ(call("sync_set_bandwidth", R"({"limits":{"upload":1000,"download":5}})"), ok("null"));
    EXPECT_EQ(call("sync_bandwidth"), ok("{\"upload\":1000,\"download\":5}"));

    // From here to the end of the test no save can succeed, so cases that need a working save
    // belong above this line.
    break_settings_saves();
    EXPECT_EQ(call("sync_set_bandwidth", R"({"limits":{"upload":7,"download":7}})"), err("\"bandwidth settings could not be saved\""));
    // Still 1000 and 5: the refused 7 and 7 did not reach the values that the running client
    // answers with.
    EXPECT_EQ(call("sync_bandwidth"), ok("{\"upload\":1000,\"download\":5}"));
    EXPECT_EQ(call("notifications_set", R"({"switches":{"server":false}})"), err("\"notification settings could not be saved\""));
    EXPECT_EQ(call("sync_set_overlays", R"({"enabled":false})"), err("\"overlay settings could not be saved\""));
    EXPECT_TRUE(state().overlay_server->enabled()) << "the relay keeps its switch when the save fails";
    EXPECT_EQ(call("sync_set_stream_cache", R"({"limit":1000})"), err("\"cache limit could not be saved\""));
    // Only the kind of answer is fixed for this command; its text is left open.
    EXPECT_EQ(call("sync_set_new_team_drives", R"({"enabled":true})")->kind, CallAnswer::Kind::Rejection);
}

TEST_F(ClientCommands, ARefusedAdoptionAnswersFalseAndStartsNoManager)
{
    // A refused token is an ordinary answer of false, not a rejection, so the page can tell it
    // from a command that failed.
    EXPECT_EQ(call("session_adopt", R"({"refreshToken":"not-a-token"})"), ok("false"));
    EXPECT_EQ(testing::threads_starting("sync-manager"), 0u);
    EXPECT_FALSE(state().session->has());

    // Signing in at the service directly gives a genuine refresh token while the client still
    // holds no session.
    auto session = testing::must(service().sign_in("dev"), "sign in");
    EXPECT_EQ(call("session_adopt", one_key("refreshToken", session.refresh_token)), ok("true"));
    // Polled, because the test does not rely on the thread being visible by the time the reply
    // arrives.
    EXPECT_TRUE(testing::eventually([] { return testing::threads_starting("sync-manager") == 1; }));
    auto token = call("session_token");
    ASSERT_TRUE(token && token->kind == CallAnswer::Kind::Json);
    // An empty token would be written as two quotation marks, so more than two characters means
    // that there is something between them.
    EXPECT_TRUE(token->text.starts_with("\"") && token->text.size() > 2) << token->text;
    // No `stale` key is sent here. With one, the held token is not good enough, as the next test
    // shows.
    EXPECT_EQ(call("session_refresh"), token) << "a token valid for long is answered again";
}

// The page asks for a refresh because the service refused its token: answering that token again
// would have it resend a refused request, and null would read as a session that ended.
TEST_F(ClientCommands, AFailedRefreshFailsAndTheSessionOutlivesAllButAnEndingAnswer)
{
    auto session = testing::must(service().sign_in("dev"), "sign in");
    ASSERT_EQ(call("session_adopt", one_key("refreshToken", session.refresh_token)), ok("true"));
    // No answer, text that does not parse and a null token all become an empty string, so one
    // check for emptiness covers them.
    auto held_token = [&] {
        auto answer = call("session_token");
        if (!answer)
            return std::string();
        auto text = parse_json(answer->text);
        return text && text->is_string() ? text->get<std::string>() : std::string();
    };
    struct Case {
        std::string what;
        dev::Fault fault;
        std::optional<std::string> ended; // the signed-out text, or none when the session stays
    };
    // The ending case has to stay last: after it there is no session, so a further round would
    // have no token to start from.
    for (auto const& [what, fault, ended] : std::vector<Case> {
             { "a server error", { .method = "POST", .path = "/v1/auth/refresh", .status = 500, .code = "internal" }, std::nullopt },
             { "a stalled service", { .method = "POST", .path = "/v1/auth/refresh", .status = 503, .code = "unavailable", .latency_ms = 200 },
                 std::nullopt },
             // Cut before the service acts: one that spent the refresh token and then lost its
             // answer would end the session at the next refresh, as it should.
             { "a cut answer", { .method = "POST", .path = "/v1/auth/refresh", .status = 502, .code = "bad_gateway", .cut_after_bytes = 3 },
                 std::nullopt },
             { "a revoked device", { .method = "POST", .path = "/v1/auth/refresh", .status = 401, .code = "device_revoked" },
                 std::string("\"signed out: device_revoked\"") },
         }) {
        SCOPED_TRACE(what);
        // Read again in each round, because the round before ended with a new token.
        auto stale = held_token();
        ASSERT_FALSE(stale.empty());
        // The fault is in place for one refresh only. It is cleared before the answer is checked,
        // so the later refresh in the same round reaches a service that works.
        testing::must(service().add_fault(fault), "fault");
        auto answer = call("session_refresh", one_key("stale", stale));
        testing::must(service().clear_faults(), "clear");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->kind, CallAnswer::Kind::Rejection) << answer->text;
        EXPECT_EQ(answer->text.find(stale), std::string::npos) << "the refused token is never answered again";
        // The first refusal carries the service's code, `device_revoked`. The session is then
        // gone, so repeating the call gives the general `signed_out` text.
        if (ended) {
            EXPECT_EQ(answer->text, *ended);
            EXPECT_EQ(call("session_has"), ok("false"));
            EXPECT_EQ(call("session_refresh", one_key("stale", stale)), err("\"signed out: signed_out\""));
            // The ended session is handled on a thread of its own that tells the page last;
            // the client must outlive it.
            EXPECT_TRUE(testing::eventually([&] { return !m_client->host.calls_starting("emit session://signed-out").empty(); }));
            break;
        }
        EXPECT_EQ(call("session_has"), ok("true"));
        // The same stale token is sent again on purpose. The session survived the fault, so the
        // refresh must now succeed and must not hand back the token that the page reported as
        // refused.
        auto again = call("session_refresh", one_key("stale", stale));
        ASSERT_TRUE(again && again->kind == CallAnswer::Kind::Json) << (again ? again->text : "no answer");
        EXPECT_NE(again->text, write_json(OrderedJson(stale))) << "once the service answers, a new token";
    }
}

TEST_F(ClientCommands, FreeSpaceBeforeTheBaseFolderExistsIsItsNearestAncestors)
{
    // Without this check a folder that already existed would make the test pass without trying the
    // case it is meant for.
    ASSERT_FALSE(fs::exists(m_client->home() / "Tarvik Drive"));
    auto answer = call("sync_free_space");
    ASSERT_TRUE(answer && answer->kind == CallAnswer::Kind::Json);
    auto bytes = parse_json(answer->text);
    // Requires a whole number that is not negative; null, a fraction or a text would fail before
    // the value is read.
    ASSERT_TRUE(bytes && bytes->is_number_unsigned()) << answer->text;
    EXPECT_GT(bytes->get<uint64_t>(), 0u);
    EXPECT_FALSE(fs::exists(m_client->home() / "Tarvik Drive")) << "asking makes no folder";
}

TEST_F(ClientCommands, AWebViewThatNeverClearsWarnsAndAnswersItsText)
{
    // The host takes the request to clear but gives no answer, so the command has to stop waiting
    // by itself.
    m_client->host.never_answer_clears();
    EXPECT_EQ(call("cache_clear", R"({"kind":"webView"})"), err("\"web view cache was not cleared\""));
    // Compares the whole list, so a second warning would fail as surely as none.
    EXPECT_EQ(m_client->host.calls_starting("emit native-warning"), std::vector<std::string> { "emit native-warning \"cache.clear\"" });
    // The window goes only after the warnings were compared. With no window there is nothing to
    // clear, and the command says so instead of reporting a clear that went unanswered.
    m_client->host.remove_main_window();
    EXPECT_EQ(call("cache_clear", R"({"kind":"webView"})"), err("\"no window\""));
}

TEST_F(ClientCommands, SignOutStopsTheWorkersBeforeTheProvidersAreReset)
{
    // Root and worker are tied by the id `root-1`: the worker serves the root that the sign-out
    // must later unregister.
    m_roots->set_available(true);
    m_roots->connect("root-1", m_client->folder() / "drive");
    testing::StandInWorker worker;
    auto generation = state().sync->with_state([](ServiceState& tables) { return tables.generation; });
    // The insert is given the generation just read, and the test cannot go on unless the worker is
    // accepted.
    ASSERT_TRUE(state().sync->insert_on_demand_worker("ns-1", generation, OnDemandWorker { worker.start(), "root-1" }));
    // The worker notes the stop but keeps running, which holds the sign-out at the moment under
    // test.
    worker.ignore_stop(true);

    // The call returns only with its answer, and that waits for the worker. It needs a thread of
    // its own, so that this one stays free to release the worker.
    std::thread sign_out([&] { EXPECT_EQ(call("session_clear"), ok("null")); });
    ASSERT_TRUE(worker.wait_for(ControlCommand::Stop));
    // There is no event to wait for when nothing should happen. The pause gives a wrong order time
    // to show in the recorded calls.
    std::this_thread::sleep_for(200ms);
    for (auto const& line : m_roots->calls())
        EXPECT_FALSE(line.starts_with("unregister")) << "a root went while its worker ran: " << line;
    worker.ignore_stop(false);
    sign_out.join();
    EXPECT_TRUE(worker.wait_ended());
    auto calls = m_roots->calls();
    EXPECT_NE(std::find_if(calls.begin(), calls.end(), [](auto const& line) { return line.starts_with("unregister root-1"); }), calls.end());
}

TEST_F(ClientCommands, AFatalErrorInABodyReachesThePageAndRejectsTheCall)
{
    auto slot = std::make_shared<std::optional<CallAnswer>>();
    std::mutex lock;
    std::condition_variable answered;
    // The callback borrows the lock and the condition from this stack frame, so the test has to
    // wait for the answer before it returns.
    auto reply = std::make_shared<CallReply>([&](CallAnswer answer) {
        std::lock_guard guard(lock);
        *slot = std::move(answer);
        answered.notify_all();
    });
    int line = 0;
    // Goes to run_task directly, because the test needs a body that is sure to fail. The command's
    // name serves only for the rejection text.
    run_task(m_client->host, "chunk_file", reply, [&line]() -> CommandReply {
        // The fatal call must stay on the very next line, with nothing put between, since its line
        // number is expected in the message. The value is written on the pool thread before the
        // reply and read here only after the answer was seen under the lock.
        line = __LINE__ + 1;
        fatal_error("the manifest does not add up");
    });
    // Gives up the test's own handle, so the reply is kept alive by the task alone.
    reply.reset();
    std::unique_lock guard(lock);
    // The predicate is checked before waiting, so an answer that came before this line is not
    // missed.
    ASSERT_TRUE(answered.wait_for(guard, 30s, [&] { return slot->has_value(); }));
    EXPECT_EQ((*slot)->kind, CallAnswer::Kind::Rejection);
    // The page gets two texts: the rejection names only the command, while the event checked below
    // carries the message with its file and line.
    EXPECT_EQ((*slot)->text, write_json(OrderedJson(failed_task_text("chunk_file"))));
    auto errors = m_client->host.calls_starting("emit native-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "emit native-error " + write_json(OrderedJson("the manifest does not add up at " + std::string(__FILE__) + ":" + std::to_string(line))));
    // The pool goes on.
    EXPECT_EQ(call("device_name"), ok("\"Desk 1\""));
}

TEST_F(ClientCommands, TheCacheReportListsEveryKindWithTheWebViewLast)
{
    auto report = call("cache_report");
    ASSERT_TRUE(report && report->kind == CallAnswer::Kind::Json) << (report ? report->text : "");
    auto entries = parse_json(report->text);
    ASSERT_TRUE(entries && entries->is_array());
    std::vector<std::string> kinds;
    for (auto const& entry : *entries)
        kinds.push_back(entry["kind"].get<std::string>());
    // The order is part of the answer. `downloadedFiles`, which cache_clear accepts, is not among
    // the reported kinds.
    EXPECT_EQ(kinds, (std::vector<std::string> { "stores", "unusedStores", "statistics", "keptFolders", "webView" }));
    // Checked on the text, because it also fixes that `kind` comes before `bytes`.
    EXPECT_TRUE(report->text.starts_with("[{\"kind\":\"stores\",\"bytes\":")) << report->text;
}

TEST_F(ClientCommands, ChunkFileTakesRegularFilesOnlyAndNeverBlocks)
{
    auto file = m_client->folder() / "file.bin";
    testing::write_bytes(file, std::string(100'000, 'x'));
    auto manifest = call("chunk_file", one_key("path", file.string()));
    ASSERT_TRUE(manifest && manifest->kind == CallAnswer::Kind::Json);
    EXPECT_TRUE(manifest->text.starts_with("{\"contentHash\":\"")) << manifest->text;
    // The hashes are not compared; the size, the names of the keys and their order are.
    EXPECT_NE(manifest->text.find(",\"size\":100000,\"blocks\":[{\"hash\":\""), std::string::npos) << manifest->text;

    auto fifo = m_client->folder() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each path tries another way to fail. Opening a pipe for reading normally waits for a writer,
    // and none comes here; /dev/zero can be opened but has no end; the last path does not exist.
    // All three must come back as an `io: ` rejection instead of holding a pool thread.
    for (auto const& path : { fifo, fs::path("/dev/zero"), m_client->folder() / "missing" }) {
        auto refused = call("chunk_file", one_key("path", path.string()));
        ASSERT_TRUE(refused.has_value()) << path;
        EXPECT_EQ(refused->kind, CallAnswer::Kind::Rejection) << path;
        EXPECT_TRUE(refused->text.starts_with("\"io: ")) << refused->text;
    }
}

}
}
