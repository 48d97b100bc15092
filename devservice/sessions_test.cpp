/*
 * Drives the development service request by request and checks status, error code and body for
 * sessions, listings, restart and update checks. A typical test signs in to get an access token, a
 * refresh token and ids, then passes the access token to send for ordinary routes. The /v1/dev
 * routes are called without a token and change the service's state behind that session, after
 * which the same tokens are tried again. The last test stands apart and checks which listen
 * addresses are accepted.
 */
#include <chrono>
#include <thread>

#include "devservice/test_support.h"

namespace drive::dev::test {
namespace {

using SessionsTest = ServiceTest;

// The token is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string refresh_body(std::string const& token) { return "{\"refreshToken\":\"" + token + "\",\"appVersion\":\"0.1.0\"}"; }

TEST_F(SessionsTest, SignInGivesASessionThatTheApiAccepts)
{
    auto alice = sign_in("alice");
    EXPECT_TRUE(alice.access_token.starts_with("at_"));
    EXPECT_TRUE(parse_id(alice.user_id).has_value());
    EXPECT_TRUE(parse_id(alice.device_id).has_value());

    auto me = send("GET", "/v1/me", alice.access_token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.text("id"), alice.user_id);

    // A second sign-in of the same user is the same account on another device.
    auto again = sign_in("alice");
    EXPECT_EQ(again.user_id, alice.user_id);
    EXPECT_NE(again.device_id, alice.device_id);
    auto devices = send("GET", "/v1/me/devices", again.access_token).json();
    ASSERT_EQ(devices["items"].size(), 2u);
    // The current flag depends on who asks: the list was fetched with the second session's token,
    // so it must be true for that device and false for the first one.
    for (auto const& device : devices["items"])
        EXPECT_EQ(device["current"].get<bool>(), device["id"].get<std::string>() == again.device_id);
}

TEST_F(SessionsTest, EveryApiCallNeedsAValidBearerToken)
{
    auto alice = sign_in("alice");
    // Three ways to be wrong: no token, an unknown token with the right prefix, and a real refresh
    // token, which must not pass as an access token.
    for (auto const& token : { std::string(), std::string("at_guess"), alice.refresh_token }) {
        auto answer = send("GET", "/v1/namespaces", token);
        EXPECT_EQ(answer.status, 401) << token;
        EXPECT_EQ(answer.code(), "unauthorized");
    }
    // The namespace is real, so the bad token is the only thing wrong with this request.
    auto snapshot = send("GET", "/v1/namespaces/" + alice.personal + "/snapshot", "at_guess");
    EXPECT_EQ(snapshot.status, 401);
}

TEST_F(SessionsTest, RefreshRotatesTheRefreshToken)
{
    auto alice = sign_in("alice");
    // The access token argument is empty because the refresh token in the body is the only
    // credential this route needs.
    auto first = send("POST", "/v1/auth/refresh", "", refresh_body(alice.refresh_token));
    ASSERT_EQ(first.status, 200) << first.body;
    auto json = first.json();
    EXPECT_EQ(json["deviceId"], alice.device_id);
    EXPECT_EQ(json["user"]["id"], alice.user_id);
    EXPECT_EQ(json["expiresIn"], 3600);
    auto rotated = json["refreshToken"].get<std::string>();
    EXPECT_NE(rotated, alice.refresh_token);
    EXPECT_EQ(send("GET", "/v1/me", json["accessToken"].get<std::string>()).status, 200);

    // The spent token is refused; the new one works once.
    auto reused = send("POST", "/v1/auth/refresh", "", refresh_body(alice.refresh_token));
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(reused.code(), "unauthorized");
    EXPECT_EQ(send("POST", "/v1/auth/refresh", "", refresh_body(rotated)).status, 200);
    EXPECT_EQ(send("POST", "/v1/auth/refresh", "", refresh_body(rotated)).status, 401);

    // A body without the token field is malformed and gets 400, unlike a well-formed body with a
    // spent token, which gets 401.
    EXPECT_EQ(send("POST", "/v1/auth/refresh", "", "{}").status, 400);
}

TEST_F(SessionsTest, ExpiredAccessTokensAreRefusedUntilRefreshed)
{
    auto alice = sign_in("alice");
    // Expiring the tokens hits the access token only; the refresh token must stay usable, since
    // the test recovers with it below.
    ASSERT_EQ(send("POST", "/v1/dev/devices/" + alice.device_id + "/expire-tokens", "", "{}").status, 204);
    auto answer = send("GET", "/v1/namespaces", alice.access_token);
    EXPECT_EQ(answer.status, 401);
    // The code differs from the plain "unauthorized" of an unknown token, so a client can tell
    // that a refresh is worth trying.
    EXPECT_EQ(answer.code(), "token_expired");
    auto refreshed = send("POST", "/v1/auth/refresh", "", refresh_body(alice.refresh_token));
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(send("GET", "/v1/namespaces", refreshed.text("accessToken")).status, 200);
}

TEST_F(SessionsTest, EndCodesEndTheSessionEverywhere)
{
    // The code is both what the end request sends and what later refusals must report;
    // whole_account picks the user route over the device route.
    struct Case {
        char const* code;
        bool whole_account;
    };
    for (auto const& [code, whole_account] : { Case { "device_wipe", false }, Case { "device_revoked", false },
             Case { "account_suspended", true } }) {
        SCOPED_TRACE(code);
        // Each case gets its own user, such as user-device_wipe, so one case's code cannot affect
        // the next.
        auto user = std::string("user-") + code;
        auto session = sign_in(user);
        // The user route is addressed by sign-in name, the device route by device id. For
        // account_suspended this gives /v1/dev/users/user-account_suspended/end.
        auto target = whole_account ? "/v1/dev/users/" + user + "/end" : "/v1/dev/devices/" + session.device_id + "/end";
        ASSERT_EQ(send("POST", target, "", std::string("{\"code\":\"") + code + "\"}").status, 204);

        for (auto const& path : { "/v1/me", "/v1/namespaces", "/v1/me/devices" }) {
            auto answer = send("GET", path, session.access_token);
            EXPECT_EQ(answer.status, 401);
            EXPECT_EQ(answer.code(), code);
        }
        // Refreshing must not be a way around the end code, so the refresh token is refused with
        // the same code as the access token.
        auto refresh = send("POST", "/v1/auth/refresh", "", refresh_body(session.refresh_token));
        EXPECT_EQ(refresh.status, 401);
        EXPECT_EQ(refresh.code(), code);

        // Lifting the code lets the session go on.
        ASSERT_EQ(send("POST", target, "", "{\"code\":null}").status, 204);
        EXPECT_EQ(send("GET", "/v1/me", session.access_token).status, 200);
    }
    EXPECT_EQ(send("POST", "/v1/dev/users/nobody/end", "", "{\"code\":\"account_suspended\"}").status, 404);
    auto alice = sign_in("alice");
    // The device exists here, so the 400 comes from the unknown code and not from the target.
    EXPECT_EQ(send("POST", "/v1/dev/devices/" + alice.device_id + "/end", "", "{\"code\":\"bye\"}").status, 400);
}

// Calls are checked against tokens the service has seen before without going to its database;
// a revocation must still reach a token that was in use a moment earlier, on the very next call,
// and only the sessions it names.
TEST_F(SessionsTest, ARevocationReachesATokenInUseAtOnce)
{
    struct Case {
        char const* name;
        char const* code;           // the refusal the revoked token gets
        bool whole_account;         // the user's other device is refused too
        bool lifted;                // taking the revocation back lets the session go on
    };
    // The name selects the route and makes the user names unique, while the code is the expected
    // refusal. They differ only for expire-tokens, which is refused as token_expired.
    for (auto const& [name, code, whole_account, lifted] : {
             Case { "expire-tokens", "token_expired", false, false },
             Case { "device_revoked", "device_revoked", false, true },
             Case { "account_suspended", "account_suspended", true, true },
         }) {
        SCOPED_TRACE(name);
        auto user = std::string("user-") + name;
        auto revoked = sign_in(user);
        // Signing in again as the same user adds a second device, which shows whether a revocation
        // covers one device or the account. The bystander is a separate user whom no case may
        // touch.
        auto other_device = sign_in(user);
        auto bystander = sign_in(std::string("bystander-") + name);
        // Each token must be accepted once before the revocation. Without this call the test would
        // only cover tokens the service has not yet seen.
        for (auto const* session : { &revoked, &other_device, &bystander })
            ASSERT_EQ(send("GET", "/v1/me", session->access_token).status, 200);

        // The expire-tokens case is singled out first because it is also a device case with
        // whole_account false, and would otherwise be sent to the device's end route.
        std::string target = std::string(name) == "expire-tokens" ? "/v1/dev/devices/" + revoked.device_id + "/expire-tokens"
            : whole_account                                         ? "/v1/dev/users/" + user + "/end"
                                                                    : "/v1/dev/devices/" + revoked.device_id + "/end";
        std::string body = std::string(name) == "expire-tokens" ? "{}" : std::string("{\"code\":\"") + code + "\"}";
        ASSERT_EQ(send("POST", target, "", body).status, 204);

        // This must stay the first use of the revoked token after the revocation, as an earlier
        // call could hide a refusal that arrives one call late.
        auto refused = send("GET", "/v1/namespaces", revoked.access_token);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.code(), code);
        // Only account_suspended reaches the second device: it expects 401 there, and the two
        // device cases expect 200.
        EXPECT_EQ(send("GET", "/v1/me", other_device.access_token).status, whole_account ? 401 : 200);
        EXPECT_EQ(send("GET", "/v1/me", bystander.access_token).status, 200);
        if (lifted) {
            ASSERT_EQ(send("POST", target, "", "{\"code\":null}").status, 204);
            EXPECT_EQ(send("GET", "/v1/me", revoked.access_token).status, 200);
        }
    }
}

// A token accepted while it was valid is refused once its lifetime is over, however recently it
// was accepted.
TEST_F(SessionsTest, ATokenInUseExpiresOnTime)
{
    // The lifetime of 1 is short enough for the 1100 ms sleep below to outlast it.
    auto signed_in = send("POST", "/v1/dev/sign-in", "", "{\"user\":\"alice\",\"expiresIn\":1}");
    ASSERT_EQ(signed_in.status, 200);
    auto token = signed_in.text("accessToken");
    auto accepted = send("GET", "/v1/me", token);
    // On a slow machine the token may have expired before this first call, so its status is not
    // asserted. The sleep is then skipped, and the checks below hold either way.
    if (accepted.status == 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto answer = send("GET", "/v1/me", token);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.code(), "token_expired");
}

TEST_F(SessionsTest, DeviceWipeIsAcknowledgedWithTheRefreshToken)
{
    auto alice = sign_in("alice");
    // The refresh token in the body identifies the device. No access token is sent, because a
    // device under a wipe order has its access token refused.
    auto ack = [&](std::string const& token, std::string const& status) {
        return send("POST", "/v1/auth/device-wipe", "", "{\"refreshToken\":\"" + token + "\",\"status\":\"" + status + "\"}");
    };
    // Acknowledging before a wipe was ordered is a conflict, even though the token and status are
    // both valid.
    auto not_ordered = ack(alice.refresh_token, "acknowledged");
    EXPECT_EQ(not_ordered.status, 409);
    EXPECT_EQ(not_ordered.code(), "wipe_not_requested");

    ASSERT_EQ(send("POST", "/v1/dev/devices/" + alice.device_id + "/end", "", "{\"code\":\"device_wipe\"}").status, 204);
    EXPECT_EQ(ack(alice.refresh_token, "acknowledged").status, 204);
    EXPECT_EQ(send("GET", "/v1/dev/devices/" + alice.device_id).text("wipeStatus"), "acknowledged");
    EXPECT_EQ(ack(alice.refresh_token, "done").status, 204);
    EXPECT_EQ(ack(alice.refresh_token, "done").status, 204); // repeated "done" is harmless
    EXPECT_EQ(send("GET", "/v1/dev/devices/" + alice.device_id).text("wipeStatus"), "done");

    // Each of these two calls has a single fault: a valid token with an unknown status gives 400,
    // and a valid status with an unknown token gives 401.
    EXPECT_EQ(ack(alice.refresh_token, "finished").status, 400);
    EXPECT_EQ(ack("rt_unknown", "done").status, 401);
}

TEST_F(SessionsTest, ListsShowTheUsersDrivesAndOrganizations)
{
    auto alice = sign_in("alice");
    auto bob = sign_in("bob");
    auto created = send("POST", "/v1/dev/team-drives", "",
        R"({"organization":"Acme","name":"Design","members":{"alice":"editor","bob":"viewer"}})");
    ASSERT_EQ(created.status, 201) << created.body;

    auto namespaces = send("GET", "/v1/namespaces", bob.access_token).json();
    // The checks below go by index, so they also fix the order: the personal namespace first, then
    // the team drive.
    ASSERT_EQ(namespaces.size(), 2u);
    EXPECT_EQ(namespaces[0]["kind"], "personal");
    EXPECT_EQ(namespaces[0]["id"], bob.personal);
    EXPECT_EQ(namespaces[0]["role"], "owner");
    EXPECT_EQ(namespaces[1]["kind"], "team");
    EXPECT_EQ(namespaces[1]["name"], "Design");
    EXPECT_EQ(namespaces[1]["role"], "viewer");
    EXPECT_EQ(namespaces[1]["id"], created.text("namespaceId"));
    EXPECT_EQ(namespaces[1]["organizationId"], created.text("organizationId"));

    // Alice was never added to the organization directly; being a member of its team drive is
    // enough for it to be listed.
    auto organizations = send("GET", "/v1/organizations", alice.access_token).json();
    ASSERT_EQ(organizations.size(), 1u);
    EXPECT_EQ(organizations[0]["name"], "Acme");
    EXPECT_EQ(organizations[0]["mfaEnrollmentRequired"], false);

    // Carol is in no team drive, so she sees just her personal namespace and no organization.
    auto carol = sign_in("carol");
    EXPECT_EQ(send("GET", "/v1/namespaces", carol.access_token).json().size(), 1u);
    EXPECT_EQ(send("GET", "/v1/organizations", carol.access_token).json().size(), 0u);
}

TEST_F(SessionsTest, StateSurvivesARestart)
{
    auto alice = sign_in("alice");
    auto folder = make_folder(alice, alice.personal, alice.personal, "kept");
    // Read after the folder is made, so the cursor already counts that change.
    auto cursor = head(alice, alice.personal);
    // A fatal failure inside restart would only leave that helper; the wrapper ends this test too,
    // before it calls a service that is not running.
    ASSERT_NO_FATAL_FAILURE(restart());

    EXPECT_EQ(send("GET", "/v1/me", alice.access_token).status, 200);
    EXPECT_EQ(send("GET", "/v1/namespaces/" + alice.personal + "/nodes/" + folder["id"].get<std::string>(), alice.access_token).status, 200);
    EXPECT_EQ(head(alice, alice.personal), cursor);
    make_folder(alice, alice.personal, alice.personal, "after the restart");
    // The restart itself must not move the head, and the next folder must advance it by exactly
    // one, so counting resumes from the stored value.
    EXPECT_EQ(head(alice, alice.personal), cursor + 1);
    auto refreshed = send("POST", "/v1/auth/refresh", "", refresh_body(alice.refresh_token));
    EXPECT_EQ(refreshed.status, 200);
}

TEST_F(SessionsTest, UpdateCheckAnswers204UntilAReleaseIsSet)
{
    EXPECT_EQ(send("GET", "/v1/desktop/update?platform=linux-x86_64&version=0.1.0&channel=stable&install=x").status, 204);
    ASSERT_EQ(send("PUT", "/v1/dev/update", "", R"({"version":"0.2.0"})").status, 204);
    auto offer = send("GET", "/v1/desktop/update?platform=linux-x86_64&version=0.1.0&channel=stable&install=x");
    EXPECT_EQ(offer.status, 200);
    EXPECT_EQ(offer.text("version"), "0.2.0");
    ASSERT_EQ(send("DELETE", "/v1/dev/update").status, 204);
    // With the release deleted the answer is 204 again, even for a request without query
    // parameters.
    EXPECT_EQ(send("GET", "/v1/desktop/update").status, 204);
}

TEST_F(SessionsTest, ErrorsAreProblemRecords)
{
    auto unknown = send("GET", "/v1/no/such/thing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.code(), "not_found");
    auto garbage = send("POST", "/v1/dev/sign-in", "", "{\"user\":");
    EXPECT_EQ(garbage.status, 400);
    EXPECT_EQ(garbage.code(), "bad_request");
    EXPECT_FALSE(garbage.text("detail").empty());
    // A repeated key is refused outright instead of letting one of the two users win silently.
    auto twice = send("POST", "/v1/dev/sign-in", "", R"({"user":"a","user":"b"})");
    EXPECT_EQ(twice.status, 400);
}

TEST(ListenAddress, OnlyLoopbackIsAccepted)
{
    // Any 127.x.x.x address counts as loopback, port 0 is allowed, and the IPv6 form works with or
    // without brackets. In ::1:0 the last colon sets off the port.
    for (auto const* text : { "127.0.0.1:8787", "127.1.2.3:0", "[::1]:8787", "::1:0" })
        EXPECT_TRUE(parse_listen_address(text).has_value()) << text;
    // The name localhost is refused although it usually means loopback, since a numeric address is
    // required. The others are wildcard or network addresses, a missing port, and ports outside 0
    // to 65535.
    for (auto const* text : { "0.0.0.0:8787", "192.168.1.10:80", "localhost:8787", "[::]:80", "127.0.0.1", "127.0.0.1:99999",
             "127.0.0.1:-1", "10.0.0.1:0" })
        EXPECT_FALSE(parse_listen_address(text).has_value()) << text;
    // The server is given the address directly here, without parse_listen_address, so start has to
    // enforce the loopback rule itself.
    auto refused = DevServer::start({ "0.0.0.0", 0 }, std::filesystem::temp_directory_path() / "never-created");
    EXPECT_FALSE(refused.has_value());
}

}
}
