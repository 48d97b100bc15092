/*
 * Runs the session store against a live development service and checks what callers get back, what
 * went over the wire and what the secret holds afterwards. The fixture signs in one user, and its
 * stores share one keychain, fallback path, recorder and pair of clocks, so opening a second store
 * acts as a restart of the program. Tests steer by moving the clocks, setting keychain errors,
 * adding faults to the service or hooking into a request just before it is sent. The keychain and
 * fallback path have to be chosen before a store is opened.
 */
#include "desktop/session/session_store.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <sys/stat.h>
#include <thread>

#include "core/api/desktop_transport.h"
#include "core/fs/file_io.h"
#include "devservice/dev_service_fixture.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/recording_transport.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

using namespace std::chrono_literals;

constexpr char const* refresh_path = "/v1/auth/refresh";
constexpr char const* me_path = "/v1/me";

class SessionStoreTest : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so tests may use service, wire and
    // session without checking them. The sign-in goes through the service fixture and not through
    // wire, so the record of requests starts empty.
    void SetUp() override
    {
        auto started = dev::DevServiceFixture::start();
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        service = std::move(*started);
        auto transport = api_client();
        ASSERT_TRUE(transport.has_value()) << transport.error().to_string();
        // The recorder wraps the real transport: requests still reach the service and are answered
        // by it, while tests can count and inspect them.
        wire = std::make_shared<test::RecordingTransport>(std::make_shared<DesktopTransport>(std::move(*transport)));
        auto signed_in = service->sign_in("alice");
        ASSERT_TRUE(signed_in.has_value()) << signed_in.error().to_string();
        session = *signed_in;
    }

    // The store's clock and callback capture the fixture by pointer, so a store must not outlive
    // it; tests keep their stores as locals.
    std::unique_ptr<SessionStore> open_store()
    {
        // A null keychain stands for a machine without a keyring: the secret store is given an
        // error in place of a backend and works with the fallback file.
        KeychainResult<std::shared_ptr<KeychainBackend>> backend = keychain;
        if (!keychain)
            backend = std::unexpected(KeychainError::unavailable("no keyring in this test"));
        auto secrets = std::make_unique<SecretStore>(fallback, std::move(backend), [this] { return monotonic; });
        // The base goes in with a trailing slash, while the tests expect api_base() and the stored
        // server without it. Were the slash kept, a secret written with the bare address would
        // fail the byte-for-byte comparison on loading.
        auto store = std::make_unique<SessionStore>(std::move(secrets), data_folder, service->base_url() + "/", "1.2.3", wire,
            [this] { return wall.load(); });
        // Runs while the store may hold its refresh lock, so it just records the reason and never
        // calls back into the store.
        store->set_ended_callback([this](std::string const& reason) {
            std::lock_guard lock(ended_lock);
            ended.push_back(reason);
        });
        return store;
    }

    // expires_in is in seconds and is only what the store is told, which lets a test choose the
    // token's apparent age: 0 is expired at once, 59 lies inside the 60 s renewal margin and 61
    // just outside it.
    WebSession web(dev::DevSession const& from, uint64_t expires_in) const
    {
        return WebSession { from.access_token, from.refresh_token, expires_in, from.device_id.to_string(),
            WebUser { from.user_id.to_string() } };
    }

    // The secret the keychain holds, read as a Stored.
    std::optional<Stored> stored_secret() const
    {
        // Needs a keychain, so tests that set it to null read the fallback file instead. Nothing
        // is returned both for an absent secret and for one that is no valid Stored.
        if (!keychain->value)
            return std::nullopt;
        auto stored = read_stored(*keychain->value);
        return stored ? std::optional<Stored>(*stored) : std::nullopt;
    }

    std::vector<std::string> ended_reasons()
    {
        // Returns a copy, so the caller can compare it after the lock is released.
        std::lock_guard lock(ended_lock);
        return ended;
    }

    // No secret of this test's session appears in `text`.
    void expect_no_secret(std::string const& text) const
    {
        // Covers the tokens from the first sign-in; those issued by a later refresh have to be
        // checked by the test itself.
        EXPECT_EQ(text.find(session.refresh_token), std::string::npos) << text;
        EXPECT_EQ(text.find(session.access_token), std::string::npos) << text;
    }

    std::unique_ptr<dev::DevServiceFixture> service;
    std::shared_ptr<test::RecordingTransport> wire;
    dev::DevSession session;
    test::TemporaryFolder temporary;
    // Built from temporary, which therefore has to be declared before it; fallback depends on this
    // path in the same way.
    std::filesystem::path data_folder = temporary.path() / "data";
    std::filesystem::path fallback = data_folder / "session.json";
    // Shared with the stores, so its value outlives them and a later store finds what an earlier
    // one saved.
    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    // Drives just the secret store's pause before it asks a locked keychain again; token expiry
    // follows wall.
    std::chrono::steady_clock::time_point monotonic { 1000s };
    // Milliseconds since the epoch. Atomic because token() reads it through the clock from several
    // threads at once.
    std::atomic<int64_t> wall { 1'700'000'000'000 };
    std::mutex ended_lock;
    std::vector<std::string> ended; // guarded by ended_lock
};

TEST(Expiry, SaturatesInsteadOfOverflowing)
{
    // 5 s are 5000 ms, and 1000 + 5000 = 6000.
    EXPECT_EQ(expiry_after(1000, 5), 6000);
    // The expected 1000, rather than 995, means that a time before the epoch counts as 0.
    EXPECT_EQ(expiry_after(-5, 1), 1000);
    // 2^63 times 1000 is a multiple of 2^64, so an unchecked product would wrap to 0 and make the
    // longest lifetime expire at once.
    EXPECT_EQ(expiry_after(1'700'000'000'000, uint64_t(1) << 63), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(expiry_after(0, std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::max());
    // The boundary itself: nothing is added, so the largest value comes back unchanged.
    EXPECT_EQ(expiry_after(std::numeric_limits<int64_t>::max(), 0), std::numeric_limits<int64_t>::max());
}

TEST_F(SessionStoreTest, EightCallersAtExpiryShareOneRefresh)
{
    auto store = open_store();
    // 59 s is less than the 60 s margin, so the token just stored is already due for renewal and
    // no caller can be served from memory.
    ASSERT_TRUE(store->store(web(session, 59)).has_value());
    // The access token is not part of what is saved.
    EXPECT_EQ(stored_secret(), (Stored { service->base_url(), session.refresh_token, session.user_id.to_string(), session.device_id.to_string() }));

    constexpr int callers = 8;
    // Holds the threads back until the last has arrived, so that their calls overlap instead of
    // the first finishing before the others start.
    std::latch start(callers);
    // Sized beforehand: each thread writes its own element and the vector never reallocates, so no
    // lock is needed.
    std::vector<Result<std::string>> tokens(callers);
    std::vector<std::thread> threads;
    for (int index = 0; index < callers; ++index) {
        // index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, index] {
            start.arrive_and_wait();
            tokens[index] = store->token();
        });
    }
    for (auto& thread : threads)
        thread.join();

    // ASSERT, since the lines below read the first recorded request, which must be the refresh.
    ASSERT_EQ(wire->count(HttpMethod::Post, refresh_path), 1u);
    auto body = parse_json(*wire->sent()[0].body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, (Json { { "appVersion", "1.2.3" }, { "refreshToken", session.refresh_token } }));
    // The refresh token in the body is the credential; the expiring access token is not sent
    // along.
    EXPECT_TRUE(wire->sent()[0].authorization.empty());
    for (auto const& token : tokens) {
        ASSERT_TRUE(token.has_value()) << token.error().to_string();
        EXPECT_EQ(*token, *tokens[0]);
    }
    // Equal results alone would also fit eight copies of the old token, so the shared one must
    // differ from it.
    EXPECT_NE(*tokens[0], session.access_token);

    // The rotated session is what the keychain keeps now.
    auto stored = stored_secret();
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->refresh_token, session.refresh_token);
    EXPECT_EQ(stored->user_id, session.user_id.to_string());
    EXPECT_EQ(stored->device_id, session.device_id.to_string());
}

TEST_F(SessionStoreTest, ATokenWithMoreThanAMinuteLeftComesFromMemory)
{
    auto store = open_store();
    // 61,000 ms remain, more than the margin of 60,000. After the clock moves by 1000 exactly
    // 60,000 remain, which no longer counts as more, so the next call renews.
    ASSERT_TRUE(store->store(web(session, 61)).has_value());
    EXPECT_EQ(store->token(), session.access_token);
    EXPECT_TRUE(wire->sent().empty());

    // One second later it is inside the margin.
    wall += 1000;
    auto renewed = store->token();
    ASSERT_TRUE(renewed.has_value()) << renewed.error().to_string();
    EXPECT_NE(*renewed, session.access_token);
    EXPECT_EQ(wire->count(HttpMethod::Post, refresh_path), 1u);
}

TEST_F(SessionStoreTest, ARefreshOfAStaleTokenReturnsOneAnotherCallerGot)
{
    auto store = open_store();
    ASSERT_TRUE(store->store(web(session, 3600)).has_value());
    // The token has an hour left, but it is the one named as stale, so its remaining lifetime does
    // not count and a request goes out.
    auto first = store->refresh(session.access_token);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // A second caller refused with the same old token gets the new one without a request.
    EXPECT_EQ(store->refresh(session.access_token), *first);
    EXPECT_EQ(wire->count(HttpMethod::Post, refresh_path), 1u);
    // Refused with the new one, it is renewed.
    auto second = store->refresh(*first);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    EXPECT_EQ(wire->count(HttpMethod::Post, refresh_path), 2u);
}

TEST_F(SessionStoreTest, WithoutSessionEverythingIsSignedOut)
{
    auto store = open_store();
    EXPECT_FALSE(store->has());
    EXPECT_EQ(store->identity(), std::nullopt);
    EXPECT_EQ(store->cached_access_token(), std::nullopt);
    // Both calls are made before the loop body runs. The empty argument means that the caller has
    // no stale token to name.
    for (auto result : { store->token(), store->refresh("") }) {
        ASSERT_FALSE(result.has_value());
        // The text before the colon is the kind of error, the text after it the reason given when
        // there is no session.
        EXPECT_EQ(result.error().to_string(), "signed out: signed_out");
    }
    EXPECT_TRUE(wire->sent().empty());
}

TEST_F(SessionStoreTest, ASessionSurvivesARestartWithoutItsAccessToken)
{
    {
        auto store = open_store();
        ASSERT_TRUE(store->store(web(session, 3600)).has_value());
        EXPECT_EQ(store->identity(), (SessionIdentity { session.user_id.to_string(), session.device_id.to_string() }));
    }
    auto store = open_store();
    EXPECT_TRUE(store->has());
    // An empty string means a session without an access token, unlike the nullopt of a store
    // without a session.
    EXPECT_EQ(store->cached_access_token(), "");
    EXPECT_EQ(store->identity(), (SessionIdentity { session.user_id.to_string(), session.device_id.to_string() }));
    // With no access token loaded, the first use has to refresh, which also shows that the saved
    // refresh token works.
    auto token = store->token();
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    EXPECT_EQ(wire->count(HttpMethod::Post, refresh_path), 1u);
    EXPECT_EQ(store->api_base(), service->base_url());
}

TEST_F(SessionStoreTest, AdoptRefreshesAtOnceAndKeepsTheAnswer)
{
    auto store = open_store();
    // The store is given no user or device here; the identity checked below comes from the
    // service's answer.
    EXPECT_TRUE(store->adopt(session.refresh_token));
    EXPECT_EQ(wire->count(HttpMethod::Post, refresh_path), 1u);
    EXPECT_EQ(store->identity(), (SessionIdentity { session.user_id.to_string(), session.device_id.to_string() }));
    auto stored = stored_secret();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->server, service->base_url());
    EXPECT_NE(stored->refresh_token, session.refresh_token);
}

TEST_F(SessionStoreTest, ASecretOfAnotherServerIsIgnoredNotDeleted)
{
    // A well-formed secret whose server alone rules it out, so the test does not pass merely
    // because the secret could not be parsed.
    std::string elsewhere = write_stored(Stored { "https://elsewhere.example", session.refresh_token, "u", "d" });
    keychain->value = elsewhere;
    auto store = open_store();
    EXPECT_FALSE(store->has());
    EXPECT_EQ(store->token().error().to_string(), "signed out: signed_out");
    // Ignoring the secret must leave it byte for byte, so that a store opened for its own server
    // can still use it.
    EXPECT_EQ(keychain->value, elsewhere);

    // An invalid secret looks the same.
    keychain->value = "{\"server\":";
    EXPECT_FALSE(open_store()->has());
    EXPECT_EQ(keychain->value, "{\"server\":");
}

TEST_F(SessionStoreTest, AHugeLifetimeSaturates)
{
    auto store = open_store();
    ASSERT_TRUE(store->store(web(session, uint64_t(1) << 63)).has_value());
    EXPECT_EQ(store->token(), session.access_token);
    // The expiry sits at the largest value, so 120 s remain here, still above the margin. An
    // expiry that had wrapped would have forced a refresh already.
    wall = std::numeric_limits<int64_t>::max() - 120'000;
    EXPECT_EQ(store->token(), session.access_token);
    EXPECT_TRUE(wire->sent().empty());
}

// One way for a session to end, with the traces expected of it: the reported reason, the number of
// probes and whether the secret survives.
struct EndCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    char const* name;
    // What the service is made to do before the session's expired token is used.
    std::function<void(dev::DevServiceFixture&, dev::DevSession const&)> arrange;
    bool adopted; // the session is known by its refresh token only
    char const* reason;
    size_t probes; // GET /v1/me sent with the old access token
    // True for a wipe, which still needs the refresh token after the session is gone from memory.
    bool secret_kept;
};

// GoogleTest finds this through the type's namespace and prints the name in failures instead of
// the struct's raw bytes.
void PrintTo(EndCase const& test, std::ostream* out) { *out << test.name; }

class SessionEnd : public SessionStoreTest, public testing::WithParamInterface<EndCase> { };

TEST_P(SessionEnd, EndsWithTheServicesReason)
{
    auto const& test = GetParam();
    auto store = open_store();
    if (!test.adopted) {
        // A lifetime of 0 makes the token() call below refresh, which is where the service gets to
        // say that the session is over.
        ASSERT_TRUE(store->store(web(session, 0)).has_value());
    }
    test.arrange(*service, session);
    // Starts the counts afresh, so the numbers below cover just the requests made while the
    // session ends.
    wire->forget();

    // adopt() returns a bool and drops the error, so the adopted case has no result to inspect;
    // the placeholder is not checked.
    Result<std::string> token = test.adopted ? fail(CoreError::remote("not asked")) : store->token();
    if (test.adopted) {
        EXPECT_FALSE(store->adopt(session.refresh_token));
    } else {
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().to_string(), std::string("signed out: ") + test.reason);
        expect_no_secret(token.error().to_string());
    }
    // Comparing the whole list also proves that the callback ran exactly once.
    EXPECT_EQ(ended_reasons(), std::vector<std::string> { test.reason });
    EXPECT_EQ(wire->count(HttpMethod::Post, refresh_path), 1u);
    EXPECT_EQ(wire->count(HttpMethod::Get, me_path), test.probes);
    for (auto const& sent : wire->sent()) {
        if (sent.path == me_path) {
            // The probe can carry only the old access token, because the failed refresh brought no
            // new one.
            EXPECT_EQ(sent.authorization, "Bearer " + session.access_token);
        }
    }
    EXPECT_FALSE(store->has());
    // The specific reason is given once, to the call that ended the session; later calls find no
    // session and get the general reason.
    EXPECT_EQ(store->token().error().to_string(), "signed out: signed_out");

    auto marker = read_wipe_marker(data_folder);
    // The view makes this a comparison of text; two char pointers would be compared by address.
    if (std::string_view(test.reason) == "device_wipe") {
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(marker->stage, WipeStage::Started);
        EXPECT_EQ(marker->refresh_token, session.refresh_token);
        EXPECT_EQ(marker->server, service->base_url());
        // The wall clock is not moved in this test, so the marker's time can be compared exactly.
        EXPECT_EQ(marker->started_at, wall.load());
        struct stat status {};
        ASSERT_EQ(::stat((data_folder / "wipe.json").c_str(), &status), 0);
        // The marker holds a refresh token, so only its owner may read or write it.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    } else {
        EXPECT_EQ(marker, std::nullopt);
    }
    EXPECT_EQ(keychain->value.has_value(), test.secret_kept);
}

// Affects the refresh path alone, so GET /v1/me still answers from the service's real state and a
// probe can learn more than the refresh did. The fault stays in force for repeated attempts until
// it is cleared. The ASSERT leaves this helper, not the calling test.
void refresh_fault(dev::DevServiceFixture& service, int status, char const* code)
{
    dev::Fault fault;
    fault.method = "POST";
    fault.path = refresh_path;
    fault.status = status;
    fault.code = code;
    ASSERT_TRUE(service.add_fault(fault).has_value());
}

// A code that the refresh answer itself names ends the session without a probe. An unknown 401
// leads to one probe, and to refresh_failed when that finds nothing. An adopted session has no
// access token to probe with, so it goes straight to refresh_failed.
INSTANTIATE_TEST_SUITE_P(Cases, SessionEnd,
    testing::Values(
        EndCase { "device_revoked",
            [](auto& service, auto const& session) { ASSERT_TRUE(service.end_device(session.device_id, "device_revoked")); },
            false, "device_revoked", 0, false },
        EndCase { "device_wipe",
            [](auto& service, auto const& session) { ASSERT_TRUE(service.end_device(session.device_id, "device_wipe")); },
            false, "device_wipe", 0, true },
        EndCase { "account_suspended_401",
            [](auto& service, auto const&) { ASSERT_TRUE(service.end_user("alice", "account_suspended")); },
            false, "account_suspended", 0, false },
        EndCase { "account_suspended_403", [](auto& service, auto const&) { refresh_fault(service, 403, "account_suspended"); },
            false, "account_suspended", 0, false },
        EndCase { "unknown_401_probe_finds_nothing", [](auto& service, auto const&) { refresh_fault(service, 401, "mystery"); },
            false, "refresh_failed", 1, false },
        EndCase { "unknown_401_probe_finds_the_code",
            [](auto& service, auto const& session) {
                // The fault hides the real cause from the refresh, while the ended device makes
                // the probe answer device_revoked; that code must win over refresh_failed.
                refresh_fault(service, 401, "mystery");
                ASSERT_TRUE(service.end_device(session.device_id, "device_revoked"));
            },
            false, "device_revoked", 1, false },
        EndCase { "adopted_401_without_probe", [](auto& service, auto const&) { refresh_fault(service, 401, "mystery"); },
            true, "refresh_failed", 0, false }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(SessionStoreTest, TooOldAClientRunsTheHookPerAttemptAndKeepsTheSession)
{
    auto store = open_store();
    int hooks = 0;
    store->set_update_required_hook([&] { ++hooks; });
    ASSERT_TRUE(store->store(web(session, 0)).has_value());
    refresh_fault(*service, 426, "upgrade_required");
    // The second pass shows that a 426 is not remembered: each attempt asks the service again and
    // runs the hook again, before token() returns.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto token = store->token();
        ASSERT_FALSE(token.has_value());
        ASSERT_NE(token.error().http_error(), nullptr);
        EXPECT_EQ(token.error().http_error()->status, 426);
        EXPECT_EQ(hooks, attempt);
    }
    EXPECT_TRUE(store->has());
    EXPECT_TRUE(ended_reasons().empty());
    // The refresh token must stay saved, so that an updated client can go on with the same
    // session.
    EXPECT_EQ(stored_secret()->refresh_token, session.refresh_token);
}

TEST_F(SessionStoreTest, AServiceErrorKeepsTheSession)
{
    auto store = open_store();
    ASSERT_TRUE(store->store(web(session, 0)).has_value());
    refresh_fault(*service, 503, "unavailable");
    auto token = store->token();
    ASSERT_FALSE(token.has_value());
    ASSERT_NE(token.error().http_error(), nullptr);
    EXPECT_EQ(token.error().http_error()->status, 503);
    EXPECT_TRUE(store->has());
    EXPECT_TRUE(ended_reasons().empty());
    // A 503 says nothing about the session, so there is no reason to probe for one.
    EXPECT_EQ(wire->count(HttpMethod::Get, me_path), 0u);

    ASSERT_TRUE(service->clear_faults().has_value());
    // Succeeds with the refresh token kept from before, since the failed attempt neither spent nor
    // dropped it.
    EXPECT_TRUE(store->token().has_value());
}

TEST_F(SessionStoreTest, ARefreshThatCannotBeSavedKeepsTheNewTokensAndSavesThemLater)
{
    keychain = nullptr;
    // A folder of its own, so that blocking it leaves the data folder usable.
    fallback = temporary.path() / "blocker" / "session.json";
    auto store = open_store();
    // This save still works; it gives the later refresh a session whose stored copy goes out of
    // date.
    ASSERT_TRUE(store->store(web(session, 0)).has_value());
    ASSERT_TRUE(std::filesystem::exists(fallback));

    // The fallback file's folder becomes a regular file: no save can succeed.
    std::filesystem::remove_all(fallback.parent_path());
    ASSERT_TRUE(write_file_replacing(temporary.path() / "blocker.tmp", fallback.parent_path(), "not a folder").has_value());

    // Capturing spans both refreshes, because the single message has to be checked across repeated
    // failures to save.
    testing::internal::CaptureStderr();
    auto first = store->token();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_NE(*first, session.access_token);
    // The next refresh must use the refresh token the service issued last: the old one is spent.
    auto second = store->refresh(*first);
    auto printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(ended_reasons().empty());
    EXPECT_TRUE(printed.starts_with("session refreshed but not saved, keeping it in memory: io: ")) << printed;
    // The first newline is also the last character, so exactly one line was printed although
    // saving failed more than once.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "said more than once: " << printed;
    expect_no_secret(printed);
    EXPECT_EQ(printed.find(*first), std::string::npos);
    EXPECT_EQ(printed.find(*second), std::string::npos);

    // Once the path is writable again the next token call saves what memory holds.
    std::filesystem::remove(fallback.parent_path());
    // The token is still usable, yet this call has to save. That works because an unsaved token is
    // not published for the lock-free path, which would return without trying.
    EXPECT_EQ(store->token(), *second);
    auto saved = read_whole_file(fallback);
    ASSERT_TRUE(saved.has_value());
    auto stored = read_stored(*saved);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->refresh_token, session.refresh_token);
    // The saved refresh token is the live one: a restart goes on with it.
    auto restarted = open_store();
    EXPECT_TRUE(restarted->has());
    auto after_restart = restarted->token();
    ASSERT_TRUE(after_restart.has_value()) << after_restart.error().to_string();
    // Two refreshes before the path was unblocked and one after the restart; the token() call that
    // saved sent nothing.
    EXPECT_EQ(wire->count(HttpMethod::Post, refresh_path), 3u);
}

TEST_F(SessionStoreTest, APendingWipeRefusesASignInUntilDeleted)
{
    auto store = open_store();
    // Not a valid Stored, just a recognisable value that shows whether a refused sign-in wrote
    // anything.
    keychain->value = "untouched";
    for (auto stage : { WipeStage::Started, WipeStage::Acknowledged }) {
        // The marker names another server and token than the sign-in; its stage alone is enough to
        // refuse it.
        ASSERT_TRUE(write_wipe_marker(WipeMarker { "https://old", "old-refresh", 5, stage }, data_folder).has_value());
        auto stored = store->store(web(session, 3600));
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error().to_string(), "signed out: device_wipe");
        EXPECT_EQ(keychain->value, "untouched");
        EXPECT_FALSE(store->has());
    }
    // At this stage the wipe no longer needs the old session, so the sign-in may remove the marker
    // and replace the secret.
    ASSERT_TRUE(write_wipe_marker(WipeMarker { "https://old", "old-refresh", 5, WipeStage::Deleted }, data_folder).has_value());
    ASSERT_TRUE(store->store(web(session, 3600)).has_value());
    EXPECT_FALSE(std::filesystem::exists(data_folder / "wipe.json"));
    EXPECT_TRUE(store->has());
}

TEST_F(SessionStoreTest, AWipeMarkerKeepsTheStoredSessionUnloaded)
{
    keychain->value = write_stored(Stored { service->base_url(), session.refresh_token, "u", "d" });
    ASSERT_TRUE(write_wipe_marker(WipeMarker { service->base_url(), session.refresh_token, 5, WipeStage::Started }, data_folder));
    keychain->get_error = KeychainError::refused("locked"); // so that has() would retry
    auto store = open_store();
    keychain->get_error.reset();
    // The keychain now answers and any pause has long passed, so the marker is the one thing left
    // that keeps has() from loading the session.
    monotonic += 1h;
    EXPECT_FALSE(store->has());
    EXPECT_TRUE(keychain->value.has_value());
}

TEST_F(SessionStoreTest, ALockedKeychainIsAskedAgainOnlyAfterItsPause)
{
    keychain->value = write_stored(Stored { service->base_url(), session.refresh_token, "u", "d" });
    keychain->get_error = KeychainError::refused("locked");
    auto store = open_store();
    EXPECT_FALSE(store->has());
    EXPECT_EQ(store->storage_mode(), SessionStorage::Locked);

    keychain->get_error.reset();
    // The read count tells a store that did not ask from one that asked and was refused, since
    // has() is false for both.
    int const reads = keychain->get_calls;
    // The refusal came at 1000 s. At 1009 s the pause is still running, and one second later, at
    // 1010 s, the keychain is asked again.
    monotonic += 9s;
    EXPECT_FALSE(store->has());
    EXPECT_EQ(keychain->get_calls, reads);
    monotonic += 1s;
    EXPECT_TRUE(store->has());
    EXPECT_EQ(store->identity(), (SessionIdentity { "u", "d" }));
    EXPECT_EQ(store->storage_mode(), SessionStorage::Keychain);
}

TEST_F(SessionStoreTest, AnUnavailableKeychainIsNotAskedAgain)
{
    keychain->value = write_stored(Stored { service->base_url(), session.refresh_token, "u", "d" });
    // Unlike a refusal, this error makes the store settle on the file, so the secret in the
    // keychain stays unseen even after it could be read again.
    keychain->get_error = KeychainError::unavailable("gone");
    auto store = open_store();
    keychain->get_error.reset();
    monotonic += 1h;
    EXPECT_FALSE(store->has());
    EXPECT_EQ(store->storage_mode(), SessionStorage::File);
}

TEST_F(SessionStoreTest, BeginWipeTakesTheRefreshTokenAndFinishWipeDropsEverything)
{
    auto store = open_store();
    EXPECT_EQ(store->begin_wipe(), std::nullopt); // nothing to wipe with
    EXPECT_FALSE(std::filesystem::exists(data_folder / "wipe.json"));

    ASSERT_TRUE(store->store(web(session, 3600)).has_value());
    auto marker = store->begin_wipe();
    ASSERT_TRUE(marker.has_value());
    // The secret is not deleted here, but the session leaves memory at once, so no further token
    // is handed out during the wipe.
    EXPECT_EQ(*marker, (WipeMarker { service->base_url(), session.refresh_token, wall.load(), WipeStage::Started }));
    EXPECT_FALSE(store->has());
    EXPECT_TRUE(keychain->value.has_value()); // the wipe still needs it

    // Moves the clock so that a newly written marker would differ in its start time and fail the
    // comparison.
    wall += 5000;
    EXPECT_EQ(store->begin_wipe(), marker); // an existing marker is returned unchanged

    store->finish_wipe();
    EXPECT_FALSE(std::filesystem::exists(data_folder / "wipe.json"));
    EXPECT_FALSE(keychain->value.has_value());
}

TEST_F(SessionStoreTest, BeginWipeFallsBackToTheStoredSecret)
{
    keychain->value = write_stored(Stored { service->base_url(), "stored-refresh", "u", "d" });
    // The refusal keeps the session out of memory, so the token in the marker can come only from
    // the secret.
    keychain->get_error = KeychainError::refused("locked");
    auto store = open_store();
    ASSERT_FALSE(store->has());
    // The monotonic clock stays put, so has() would still be waiting out its pause; begin_wipe()
    // reads the secret itself.
    keychain->get_error.reset();
    auto marker = store->begin_wipe();
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->refresh_token, "stored-refresh");
}

TEST_F(SessionStoreTest, ClearSignsOut)
{
    auto store = open_store();
    ASSERT_TRUE(store->store(web(session, 3600)).has_value());
    store->clear();
    EXPECT_FALSE(store->has());
    EXPECT_FALSE(keychain->value.has_value());
    // The callback reports sessions that were ended for a reason; a plain sign-out does not call
    // it.
    EXPECT_TRUE(ended_reasons().empty());
}

TEST_F(SessionStoreTest, ARefreshFinishingAfterSignOutDoesNotSignBackIn)
{
    auto store = open_store();
    ASSERT_TRUE(store->store(web(session, 0)).has_value());
    // Runs inside token(), after the refresh has taken its snapshot and while it holds the refresh
    // lock. clear() therefore must not need that lock, or this would deadlock. It raises the
    // generation, by which the answer is later recognised as outdated and dropped.
    wire->before_send = [&](test::SentRequest const& request) {
        if (request.path == refresh_path)
            store->clear();
    };
    auto token = store->token();
    // The hook refers to the local store, so it is removed before that goes out of scope.
    wire->before_send = nullptr;
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().to_string(), "signed out: signed_out");
    EXPECT_FALSE(store->has());
    // The dropped answer must not be saved either, or the next start would load the signed-out
    // session.
    EXPECT_FALSE(keychain->value.has_value());
}

TEST_F(SessionStoreTest, ARefreshFinishingAfterANewSignInKeepsTheNewSession)
{
    auto other = service->sign_in("bob");
    ASSERT_TRUE(other.has_value());
    auto store = open_store();
    ASSERT_TRUE(store->store(web(session, 0)).has_value());
    wire->before_send = [&](test::SentRequest const& request) {
        if (request.path == refresh_path) {
            // The new sign-in replaces the cache while the old user's refresh is on its way. The
            // ASSERT leaves only this lambda.
            ASSERT_TRUE(store->store(web(*other, 3600)).has_value());
        }
    };
    auto token = store->token();
    wire->before_send = nullptr;
    // The answer for the old session is dropped, and the waiting call gets the new session's
    // token, which has an hour left and needs no further refresh.
    EXPECT_EQ(token, other->access_token);
    EXPECT_EQ(stored_secret()->refresh_token, other->refresh_token);
    EXPECT_EQ(store->identity()->user_id, other->user_id.to_string());
}

}
}
