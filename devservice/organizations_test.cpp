// The organization records a signed-in client reads (gate flags, own usage) and the control that
// sets them for tests.

#include "devservice/test_support.h"

namespace drive::dev::test {
namespace {

// Each test starts with two signed-in users and one new organization that lists alice as an editor
// and leaves bob out. Tests then change state through set_flags and read it back through the
// client routes with a session's access token, so they check what a client would see.
class OrganizationsTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        alice = sign_in("alice");
        bob = sign_in("bob");
        // One call makes both the organization and its team drive. Only alice is in members, and
        // the 404 expected for bob in the usage test depends on that.
        auto created = send("POST", "/v1/dev/team-drives", "", R"({"organization":"Acme","name":"Design","members":{"alice":"editor"}})");
        // A fatal failure here keeps GoogleTest from running the test body, so no test goes on
        // with an empty organization id.
        ASSERT_EQ(created.status, 201) << created.body;
        organization = created.text("organizationId");
    }

    // Hands the answer back unchecked, because some tests require 204 and the malformed bodies
    // require a 4xx.
    Answer set_flags(std::string const& body) { return send("POST", "/v1/dev/flags", "", body); }

    Session alice;
    Session bob;
    std::string organization;
};

TEST_F(OrganizationsTest, FlagsReachTheRecordsAndNullDropsThem)
{
    auto listed = send("GET", "/v1/organizations", alice.access_token).json();
    ASSERT_EQ(listed.size(), 1u);
    // These flags must be present and false before any override, so the later true values can only
    // come from set_flags.
    for (auto const* flag : { "suspended", "memberSuspended", "ipBlocked", "mfaEnrollmentRequired", "passwordExpired" })
        EXPECT_EQ(listed[0][flag], false) << flag;
    EXPECT_EQ(listed[0]["effectivePlanId"], "free");

    // The id is spliced in as plain text: the first literal ends with the opening quote of the
    // value and the next begins with its closing quote.
    ASSERT_EQ(set_flags(R"({"organizationId":")" + organization + R"(","organization":{"ipBlocked":true,"clientIp":"203.0.113.9"}})").status, 204);
    ASSERT_EQ(set_flags(R"({"user":"alice","me":{"emailVerified":false,"platformStaff":true}})").status, 204);
    listed = send("GET", "/v1/organizations", alice.access_token).json();
    EXPECT_EQ(listed[0]["ipBlocked"], true);
    EXPECT_EQ(listed[0]["clientIp"], "203.0.113.9");
    auto me = send("GET", "/v1/me", alice.access_token).json();
    EXPECT_EQ(me["platformStaff"], true);
    // Bob's record must stay as it was, which shows that a "me" override belongs to the named user
    // and not to everyone.
    EXPECT_EQ(send("GET", "/v1/me", bob.access_token).json()["platformStaff"], false);

    // Null drops a boolean override but is itself the value of an optional text.
    ASSERT_EQ(set_flags(R"({"organizationId":")" + organization + R"(","organization":{"ipBlocked":null,"clientIp":null}})").status, 204);
    listed = send("GET", "/v1/organizations", alice.access_token).json();
    EXPECT_EQ(listed[0]["ipBlocked"], false);
    EXPECT_TRUE(listed[0]["clientIp"].is_null());
}

TEST_F(OrganizationsTest, UsageIsTheMembersOwnAndHeldDuringEnrolment)
{
    auto path = "/v1/organizations/" + organization + "/usage/me";
    auto usage = send("GET", path, alice.access_token);
    ASSERT_EQ(usage.status, 200) << usage.body;
    EXPECT_EQ(usage.json()["usedBytes"], 0);
    EXPECT_EQ(usage.json()["warningLevel"], 0);
    // Bob has a valid session but is not a member, and the answer is "not found" rather than
    // "forbidden".
    EXPECT_EQ(send("GET", path, bob.access_token).status, 404);

    // Usage is set for one user in one organization, so the body names both. The warning level is
    // sent along, so reading back 100 shows that the override arrived, not that it was worked out
    // from 100 of 100 bytes.
    ASSERT_EQ(set_flags(R"({"user":"alice","organizationId":")" + organization
                  + R"(","usage":{"scope":"member","usedBytes":100,"memberLimitBytes":100,"warningLevel":100}})")
                  .status,
        204);
    EXPECT_EQ(send("GET", path, alice.access_token).json()["warningLevel"], 100);

    ASSERT_EQ(set_flags(R"({"organizationId":")" + organization + R"(","organization":{"mfaEnrollmentRequired":true}})").status, 204);
    auto held = send("GET", path, alice.access_token);
    EXPECT_EQ(held.status, 403);
    EXPECT_EQ(held.text("code"), "mfa_enrollment_required");
}

TEST_F(OrganizationsTest, ImpersonationEndsOnRequest)
{
    ASSERT_EQ(set_flags(R"({"user":"alice","me":{"impersonation":{"staffName":"Support"}}})").status, 204);
    EXPECT_EQ(send("GET", "/v1/me", alice.access_token).json()["impersonation"]["staffName"], "Support");
    EXPECT_EQ(send("POST", "/v1/impersonation/end", alice.access_token, "{}").status, 204);
    EXPECT_TRUE(send("GET", "/v1/me", alice.access_token).json()["impersonation"].is_null());
    // Ending an impersonation that is already over gives 204 again, so a client may repeat the
    // request.
    EXPECT_EQ(send("POST", "/v1/impersonation/end", alice.access_token, "{}").status, 204);
}

TEST_F(OrganizationsTest, MalformedFlagsChangeNothing)
{
    // Only the member itself, without braces, so that each body below can place it among others.
    auto org = R"("organizationId":")" + organization + R"(")";
    for (auto const& body : std::vector<std::string> {
             "[]",
             R"({"me":{"emailVerified":false}})",                                   // no user
             R"({"user":"nobody","me":{}})",                                         // unknown user
             R"({"organizationId":"../x","organization":{}})",                      // not an id
             "{" + org + R"(,"organization":{"suspended":"yes"}})",                  // wrong type
             "{" + org + R"(,"organization":{"suspended":true,"owner":"me"}})",     // unknown member
             "{" + org + R"(,"organization":{"suspended":true},"extra":1})",        // unknown top member
             R"({"user":"alice",)" + org + R"(,"usage":{"limitBytes":-2}})",        // below "no limit"
         }) {
        // Integer division accepts any client error: 400 and 404 both give 4, while 204 gives 2
        // and 500 gives 5.
        EXPECT_EQ(set_flags(body).status / 100, 4) << body;
    }
    auto listed = send("GET", "/v1/organizations", alice.access_token).json();
    // Two of the bodies pair a valid "suspended":true with an unknown member. False here shows
    // that a body is refused as a whole, not applied up to its first bad member.
    EXPECT_EQ(listed[0]["suspended"], false);
    EXPECT_EQ(send("GET", "/v1/me", alice.access_token).json()["emailVerified"], false);
}

}
}
