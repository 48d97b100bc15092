/*
 * Follows a session from sign-in to its end: token rotation, recovery from an expired access
 * token, and the codes by which the service says a session is over. Some tests call
 * refresh_session and get_me directly to see the bare answer of the service, while others go
 * through the ApiClient, which on a 401 turns to the SessionTokens source. That source counts its
 * refresh attempts, and the tests use the count to tell which path a call took. The service()
 * calls expire tokens, end sessions or add faults before the client call under test.
 */
#include <gtest/gtest.h>

#include "tests/integration/integration_fixture.h"

namespace drive::testing {
namespace {

using SessionIntegration = IntegrationTest;

TEST_F(SessionIntegration, SignedInDeviceSeesItsAccountAndRefreshRotatesTheTokens)
{
    auto alice = sign_in("alice");
    // An empty result from get_me means the session is good; for an ended session it holds the
    // ending code.
    EXPECT_EQ(get_me(*transport(), base(), alice.session.access_token), std::nullopt);

    auto drives = must(alice.client->list_namespaces(), "namespaces");
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].id, alice.personal);
    EXPECT_EQ(drives[0].role, "owner");
    auto device = must(alice.client->list_devices(), "devices");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->id, alice.session.device_id);
    EXPECT_EQ(device->name, "Test device of alice");

    // The extra slashes after the base address must do no harm. This refresh goes around
    // alice.tokens, which is not told of the new pair, so the rest of the test works with the
    // returned tokens and leaves alice.client alone.
    auto renewed = must(refresh_session(*transport(), base() + "//", alice.session.refresh_token, "1.2.3"), "refresh");
    EXPECT_EQ(renewed.device_id, alice.session.device_id);
    EXPECT_EQ(renewed.user.id, alice.session.user_id);
    EXPECT_NE(renewed.access_token, alice.session.access_token);
    EXPECT_NE(renewed.refresh_token, alice.session.refresh_token);
    EXPECT_GT(renewed.expires_in, 0);
    EXPECT_EQ(get_me(*transport(), base(), renewed.access_token), std::nullopt);

    // The used refresh token is spent: the service refuses it, and the client reports the 401
    // as it came instead of refreshing again.
    auto replayed = refresh_session(*transport(), base(), alice.session.refresh_token, std::nullopt);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(describe(replayed.error()), "Http 401 unauthorized");
    // The error text, which may end up in logs, must not contain the refresh token.
    EXPECT_EQ(replayed.error().to_string().find(alice.session.refresh_token), std::string::npos);

    // Replaying the spent token did not end the session, as the token that replaced it can still
    // be used.
    auto again = must(refresh_session(*transport(), base(), renewed.refresh_token, std::nullopt), "second refresh");
    EXPECT_NE(again.refresh_token, renewed.refresh_token);
}

TEST_F(SessionIntegration, ExpiredAccessTokenIsRefreshedOnceAndTheCallSucceeds)
{
    auto alice = sign_in("alice");
    // Only the access token expires. The refresh token stays good, which lets the client recover
    // on its own.
    must(service().expire_access_tokens(alice.session.device_id), "expire tokens");

    auto folder = alice.client->create_folder(alice.personal, ApiCreateFolder { new_id(), alice.personal, "After expiry" });
    ASSERT_TRUE(folder.has_value()) << folder.error().to_string();
    EXPECT_EQ(folder->node.name, "After expiry");
    EXPECT_EQ(alice.tokens->refreshes(), 1);
    EXPECT_NE(alice.tokens->refresh_token(), alice.session.refresh_token);

    // The new token serves the following calls without another refresh.
    auto children = must(alice.client->list_children(alice.personal, alice.personal, std::nullopt, 100), "children");
    // One child also shows that the creation, sent again after the refresh, took effect only once.
    EXPECT_EQ(children.nodes.size(), 1u);
    EXPECT_EQ(alice.tokens->refreshes(), 1);
}

// The rule for 401 over the wire: the refresh really rotates the session, and a second refusal
// after it is the end of the call.
TEST_F(SessionIntegration, SecondRefusalAfterARefreshIsSignedOutWithItsCode)
{
    auto alice = sign_in("alice");
    // Two uses are needed: the first 401 sets off the refresh, the second meets the repeated call.
    // With one use the call would simply succeed.
    must(service().add_fault({ .method = "GET", .path = "/v1/namespaces", .status = 401, .code = "token_expired", .times = 2 }),
        "fault");
    auto refused = alice.client->list_namespaces();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(CoreError::Kind::SignedOut)) << refused.error().to_string();
    EXPECT_EQ(refused.error().message(), "token_expired");
    EXPECT_EQ(alice.tokens->refreshes(), 1);
    EXPECT_NE(alice.tokens->refresh_token(), alice.session.refresh_token);

    // The refreshed session is good once the service stops refusing it.
    EXPECT_EQ(outcome(alice.client->list_namespaces()), "success");

    // A refused refresh comes back as the token source's error, and the call is not sent again.
    must(service().expire_access_tokens(alice.session.device_id), "expire tokens");
    // SessionTokens passes on a refresh error that is not a 401 unchanged and keeps its old
    // tokens, so this is no sign-out.
    must(service().add_fault({ .method = "POST", .path = "/v1/auth/refresh", .status = 503, .times = 1 }), "fault");
    EXPECT_EQ(outcome(alice.client->list_namespaces()), "Http 503 service_unavailable");
    // Attempts are counted before the request is sent, so the failed one counts too. The access
    // token is still expired afterwards, and the next call needs a third refresh.
    EXPECT_EQ(alice.tokens->refreshes(), 2);
    EXPECT_EQ(outcome(alice.client->list_namespaces()), "success");
    EXPECT_EQ(alice.tokens->refreshes(), 3);
}

TEST_F(SessionIntegration, EndedSessionsReachTheClientAsSignedOutWithTheirCode)
{
    struct Case {
        char const* user;
        char const* code;
        // Chooses between ending every session of the user and ending just this device.
        bool whole_account;
    };
    // Each case has a user of its own, so an ended account or device cannot affect the next round.
    for (auto const& test : { Case { "wiped", "device_wipe", false }, Case { "revoked", "device_revoked", false },
             Case { "suspended", "account_suspended", true } }) {
        SCOPED_TRACE(test.code);
        auto device = sign_in(test.user);
        if (test.whole_account)
            must(service().end_user(test.user, std::string(test.code)), "end user");
        else
            must(service().end_device(device.session.device_id, std::string(test.code)), "end device");

        auto listed = device.client->list_namespaces();
        ASSERT_FALSE(listed.has_value());
        EXPECT_TRUE(listed.error().is(CoreError::Kind::SignedOut)) << listed.error().to_string();
        EXPECT_EQ(listed.error().message(), test.code);
        // A 401 that carries a session-ending code must be final at once, without trying the
        // refresh token.
        EXPECT_EQ(device.tokens->refreshes(), 0);
        EXPECT_EQ(get_me(*transport(), base(), device.session.access_token), test.code);

        // The refresh of an ended session is refused with the same code.
        auto refreshed = refresh_session(*transport(), base(), device.session.refresh_token, std::nullopt);
        ASSERT_FALSE(refreshed.has_value());
        EXPECT_EQ(describe(refreshed.error()), std::string("Http 401 ") + test.code);
    }
}

TEST_F(SessionIntegration, ExpiredTokenOfAnEndedSessionEndsInSignedOutThroughTheRefresh)
{
    auto bob = sign_in("bob");
    must(service().expire_access_tokens(bob.session.device_id), "expire tokens");
    // Both calls are needed: the expired access token sends the client to the refresh, and the
    // ended device makes that refresh fail. SessionTokens turns a 401 with an ending code into
    // SignedOut with the same code, which is checked below.
    must(service().end_device(bob.session.device_id, std::string("device_revoked")), "end device");

    auto listed = bob.client->list_snapshot(bob.personal, std::nullopt, 10);
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().is(CoreError::Kind::SignedOut)) << listed.error().to_string();
    EXPECT_EQ(listed.error().message(), "device_revoked");
}

TEST_F(SessionIntegration, WipedDeviceAcknowledgesItsWipe)
{
    auto carol = sign_in("carol");
    // There is no wipe to acknowledge yet, so the service answers 409, a conflict with the present
    // state.
    auto premature = acknowledge_device_wipe(*transport(), base(), carol.session.refresh_token, "acknowledged");
    ASSERT_FALSE(premature.has_value());
    EXPECT_EQ(premature.error().http_error()->status, 409);

    must(service().end_device(carol.session.device_id, std::string("device_wipe")), "end device");
    must(acknowledge_device_wipe(*transport(), base(), carol.session.refresh_token, "acknowledged"), "acknowledged");
    // The same refresh token serves both reports, although the device is already ended;
    // acknowledging does not spend it.
    must(acknowledge_device_wipe(*transport(), base(), carol.session.refresh_token, "done"), "done");
    auto state = must(service().device_state(carol.session.device_id), "device state");
    EXPECT_EQ(state["wipeStatus"], "done");
}

}
}
