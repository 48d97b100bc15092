/*
 * Checks how ApiClient handles tokens, 401 answers, errors and threads, with no network. Tests
 * script answers on a RecordingTransport and, where needed, a refresh on FakeTokens, make a call,
 * then look at the result, the recorded requests and the stale tokens handed to refresh. Answers
 * have to be queued before the call, in the order the client will meet them. The thread test uses
 * a transport that works out its answer from the request, because the order of requests is not
 * known there.
 */
#include "core/api/api_client.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "tests/support/api_test_support.h"

namespace drive {

using testing::FakeTokens;
using testing::RecordingTransport;

namespace {
// One client on its own transport and token source, so no script or recorded request carries over
// into the next case. Members are initialized in order of declaration: client must stay last
// because it takes the other two.
struct Fixture {
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>("access-1");
    std::shared_ptr<ApiClient> client = ApiClient::create("https://api.example//", transport, tokens);

    // Stands in for any authorised call: "[]" is a valid empty list, so success depends on the 401
    // rule alone.
    Result<std::vector<ApiNamespace>> call() const { return client->list_namespaces(); }
};

// Collects the Authorization values in sending order across all recorded requests, so two attempts
// give two entries.
std::vector<std::string> authorizations(RecordingTransport const& transport)
{
    std::vector<std::string> values;
    for (auto const& request : transport.requests()) {
        for (auto const& [name, value] : request.headers) {
            if (name == "Authorization")
                values.push_back(value);
        }
    }
    return values;
}
}

TEST(ApiClient, BaseLosesEveryTrailingSlash)
{
    // None, one and three slashes must give the same base and, with the path's own leading slash,
    // exactly one slash at the join.
    for (std::string base : { "https://api.example", "https://api.example/", "https://api.example///" }) {
        auto transport = std::make_shared<RecordingTransport>();
        auto client = ApiClient::create(base, transport, std::make_shared<FakeTokens>());
        EXPECT_EQ(client->base_url(), "https://api.example");
        transport->answer(200, "[]");
        ASSERT_TRUE(client->list_namespaces());
        EXPECT_EQ(transport->last().url, "https://api.example/v1/namespaces") << base;
    }
}

// Every outcome of the rule for answers with status 401.
TEST(ApiClient, UnauthorizedMatrix)
{
    struct Answer {
        uint16_t status;
        std::string body;
    };
    struct Case {
        std::string label;
        std::vector<Answer> answers;
        std::optional<Result<std::string>> refresh; // scripted outcome, when a refresh is expected
        size_t requests;
        CoreError::Kind kind;      // of the failure; Io stands for success
        std::string text;          // CoreError::to_string() of the failure
    };
    auto const ok = CoreError::Kind::Io;
    // Trace of "refresh then 404": the 401 has no session-ending code, refresh("access-1") gives
    // access-2, the resend gets 404 and final_answer turns it into Http, after two requests. The
    // 403 with account_suspended stays an Http failure after one request, because a code can end
    // the session only when the status is 401.
    Case const cases[] = {
        { "device_revoked ends at once", { { 401, R"({"code":"device_revoked"})" } }, std::nullopt, 1,
            CoreError::Kind::SignedOut, "signed out: device_revoked" },
        { "device_wipe ends at once", { { 401, R"({"code":"device_wipe","detail":"x"})" } }, std::nullopt, 1,
            CoreError::Kind::SignedOut, "signed out: device_wipe" },
        { "account_suspended ends at once", { { 401, R"({"code":"account_suspended"})" } }, std::nullopt, 1,
            CoreError::Kind::SignedOut, "signed out: account_suspended" },
        { "codes are case-sensitive", { { 401, R"({"code":"Device_Revoked"})" }, { 200, "[]" } }, "access-2", 2, ok, "" },
        { "empty 401 twice", { { 401, "" }, { 401, "" } }, "access-2", 2, CoreError::Kind::SignedOut, "signed out: unauthorized" },
        { "second 401 with its code", { { 401, "" }, { 401, R"({"code":"token_expired"})" } }, "access-2", 2,
            CoreError::Kind::SignedOut, "signed out: token_expired" },
        { "second 401 device_wipe", { { 401, "" }, { 401, R"({"code":"device_wipe"})" } }, "access-2", 2,
            CoreError::Kind::SignedOut, "signed out: device_wipe" },
        { "refresh then 200", { { 401, R"({"code":"token_expired"})" }, { 200, "[]" } }, "access-2", 2, ok, "" },
        { "refresh then 404", { { 401, "" }, { 404, "" } }, "access-2", 2, CoreError::Kind::Http, "http 404 not_found" },
        { "refresh fails", { { 401, "" } }, Result<std::string>(std::unexpected(CoreError::offline("refresh unreachable"))), 1,
            CoreError::Kind::Offline, "offline: refresh unreachable" },
        { "plain 403 is not retried", { { 403, R"({"code":"account_suspended"})" } }, std::nullopt, 1, CoreError::Kind::Http,
            "http 403 account_suspended" },
    };
    for (auto const& c : cases) {
        Fixture f;
        for (auto const& answer : c.answers)
            f.transport->answer(answer.status, answer.body);
        if (c.refresh)
            f.tokens->script_refresh(*c.refresh);
        auto result = f.call();
        EXPECT_EQ(f.transport->count(), c.requests) << c.label;
        // The source is told the token that was refused, not the new one. A failed refresh is
        // recorded too, which is why "refresh fails" also expects access-1.
        EXPECT_EQ(f.tokens->refreshed(), c.refresh ? std::vector<std::string> { "access-1" } : std::vector<std::string> {}) << c.label;
        if (c.kind == ok) {
            EXPECT_TRUE(result) << c.label;
        } else {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error().kind(), c.kind) << c.label;
            EXPECT_EQ(result.error().to_string(), c.text) << c.label;
        }
        // The resend carries the new token; nothing else changes between the two attempts.
        auto sent = f.transport->requests();
        if (sent.size() == 2) {
            EXPECT_EQ(authorizations(*f.transport), (std::vector<std::string> { "Bearer access-1", "Bearer access-2" })) << c.label;
            EXPECT_EQ(sent[0].url, sent[1].url) << c.label;
            EXPECT_EQ(sent[0].timeout, sent[1].timeout) << c.label;
        }
    }
}

TEST(ApiClient, TokenAndTransportErrorsPassUnchanged)
{
    Fixture signed_out;
    // access_token() fails before a request is built, hence the count of 0 requests.
    signed_out.tokens->sign_out();
    auto result = signed_out.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "signed out: signed_out");
    EXPECT_EQ(signed_out.transport->count(), 0u);

    Fixture offline;
    offline.transport->fail_with(CoreError::offline("connection refused"));
    result = offline.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "offline: connection refused");

    Fixture offline_on_resend;
    // The queue holds a 401 for the first attempt and a failure for the resend; that failure comes
    // back as it is rather than as SignedOut.
    offline_on_resend.transport->answer(401);
    offline_on_resend.transport->fail_with(CoreError::remote("no client"));
    offline_on_resend.tokens->script_refresh(std::string("access-2"));
    result = offline_on_resend.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "remote: no client");
}

TEST(ApiClient, BuilderRunsOncePerAttemptAndItsErrorStopsTheCall)
{
    Fixture f;
    f.transport->answer(401);
    // "{}" would not decode as a list, but send_authorized returns a 2xx answer without decoding
    // it.
    f.transport->answer(200, "{}");
    f.tokens->script_refresh(std::string("access-2"));
    int builds = 0;
    auto response = f.client->send_authorized([&] {
        ++builds;
        return Result<ApiRequest>(ApiRequest(HttpMethod::Get, "https://api.example/v1/x"));
    });
    ASSERT_TRUE(response);
    EXPECT_EQ(builds, 2);

    Fixture refused;
    // The builder fails after a token has been fetched but before anything is sent, so the
    // transport sees nothing.
    auto failed = refused.client->send_authorized([] { return Result<ApiRequest>(std::unexpected(CoreError::serialization("bad body"))); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Serialization);
    EXPECT_EQ(refused.transport->count(), 0u);
}

TEST(ApiClient, TokensNeverAppearInErrorTexts)
{
    std::string const token = "tok-SECRET";
    auto transport = std::make_shared<RecordingTransport>();
    auto tokens = std::make_shared<FakeTokens>(token);
    auto client = ApiClient::create("https://api.example", transport, tokens);
    std::vector<CoreError> errors;
    transport->answer(401, R"({"code":"device_revoked"})");
    errors.push_back(client->list_namespaces().error());
    // Two refused attempts with a refresh between them, so both tokens have been in use when the
    // SignedOut error is made.
    transport->answer(401);
    transport->answer(401);
    tokens->script_refresh(std::string("tok-SECRET-2"));
    errors.push_back(client->list_namespaces().error());
    transport->answer(500, "not json");
    errors.push_back(client->list_namespaces().error());
    // One 401 is enough here: get_block does not refresh, and its transfer token is the secret
    // text itself.
    transport->answer(401);
    errors.push_back(client->get_block("https://gw", token, testing::id(testing::namespace_text), ContentHash {}).error());
    for (auto const& error : errors)
        EXPECT_EQ(error.to_string().find("SECRET"), std::string::npos) << error.to_string();
}

TEST(ApiClient, ManyThreadsShareOneClientAndOneRefresh)
{
    // The service refuses the first token; every thread runs into it, but the token source hands
    // the one refreshed token to all of them because each passes the token it used.
    std::atomic<int> sent = 0;
    auto transport = std::make_shared<testing::AnsweringTransport>([&](ApiRequest const& request) {
        ++sent;
        // Relies on the bearer header being the last in the list; send_with_token adds it after
        // the builder has run.
        bool fresh = request.headers.back().second == "Bearer access-2";
        return fresh ? ApiResponse { 200, "[]" } : ApiResponse { 401, R"({"code":"token_expired"})" };
    });
    auto tokens = std::make_shared<FakeTokens>("access-1");
    tokens->script_refresh(std::string("access-2")); // one refresh only; a second would fail
    auto client = ApiClient::create("https://api.example", transport, tokens);

    std::atomic<int> succeeded = 0;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int call = 0; call < 20; ++call) {
                if (client->list_namespaces())
                    ++succeeded;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 8 threads times 20 calls; a single failed call would lower the sum.
    EXPECT_EQ(succeeded.load(), 160);
    // How many threads meet a 401 depends on timing, so the value of each entry is checked and not
    // their number. access-2 does not show up, because a call made with it gets a 200.
    for (auto const& stale : tokens->refreshed())
        EXPECT_EQ(stale, "access-1");
}

}
