/*
 * Exercises a live service over HTTP: what it records about update checks, how it hands out
 * packages, and how redirect and fault rules bend its answers. Requests under /v1/dev/ set up or
 * read back state, and those under /v1/desktop/ are then checked for the effect. Two tests use
 * their own httplib client on port(), one to read a response header and one to watch the body
 * arrive piece by piece.
 */
#include <chrono>
#include <gtest/gtest.h>

#include "devservice/test_support.h"

namespace drive::dev {
namespace {

using test::ServiceTest;
using UpdateTest = ServiceTest;

// The query is kept raw, so %2B and %20 come back undecoded. A check without a query is still
// recorded, as an empty string, and the entries stay in order of arrival.
TEST_F(UpdateTest, ChecksAreRecordedAsTheClientEncodedThem)
{
    EXPECT_EQ(send("GET", "/v1/dev/update/requests").body, R"({"requests":[]})");
    EXPECT_EQ(send("GET", "/v1/desktop/update?platform=linux-x86_64&version=1.2.3%2B4&channel=stable&install=a%20b").status, 204);
    EXPECT_EQ(send("GET", "/v1/desktop/update").status, 204);
    EXPECT_EQ(send("GET", "/v1/dev/update/requests").body,
        R"({"requests":[{"query":"platform=linux-x86_64&version=1.2.3%2B4&channel=stable&install=a%20b"},{"query":""}]})");
}

TEST_F(UpdateTest, PackagesAreServedOpenly)
{
    // The length is explicit because the bytes begin with NUL, which would end a C string at once.
    // 11 covers the ten written bytes and the literal's own terminating NUL.
    std::string bytes("\x00\x01package\xff", 11);
    EXPECT_EQ(send("GET", "/v1/desktop/packages/p.tar.zst").status, 404);
    ASSERT_EQ(send("PUT", "/v1/dev/update/packages/p.tar.zst", "", bytes).status, 204);
    auto got = send("GET", "/v1/desktop/packages/p.tar.zst");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, bytes);
}

TEST_F(UpdateTest, RedirectRules)
{
    auto rule = send("POST", "/v1/dev/redirects", "", R"({"path":"/v1/desktop/packages/a","location":"http://example.com/b","status":307,"times":1})");
    ASSERT_EQ(rule.status, 201) << rule.body;
    httplib::Client client("127.0.0.1", port());
    auto first = client.Get("/v1/desktop/packages/a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 307);
    EXPECT_EQ(first->get_header_value("Location"), "http://example.com/b");
    EXPECT_EQ(send("GET", "/v1/desktop/packages/a").status, 404); // used up

    // With neither status nor times given, the rule answers 302 and keeps answering until it is
    // deleted.
    ASSERT_EQ(send("POST", "/v1/dev/redirects", "", R"({"path":"/v1/desktop/update","location":"/v1/desktop/packages/x"})").status, 201);
    EXPECT_EQ(send("GET", "/v1/desktop/update").status, 302);
    EXPECT_EQ(send("GET", "/v1/desktop/update").status, 302);
    ASSERT_EQ(send("DELETE", "/v1/dev/redirects").status, 204);
    EXPECT_EQ(send("GET", "/v1/desktop/update").status, 204);

    // Each rule breaks one thing: a path without its leading slash, a status that is no redirect,
    // a line break in the header value, an empty location, a missing location.
    for (char const* bad : { R"({"path":"x","location":"/y"})", R"({"path":"/x","location":"/y","status":200})",
             R"({"path":"/x","location":"a\r\nb"})", R"({"path":"/x","location":""})", R"({"path":"/x"})" })
        EXPECT_EQ(send("POST", "/v1/dev/redirects", "", bad).status, 400) << bad;
}

TEST_F(UpdateTest, AStallFaultHoldsTheBodyPartWay)
{
    std::string bytes(10000, 'z');
    ASSERT_EQ(send("PUT", "/v1/dev/update/packages/s", "", bytes).status, 204);
    ASSERT_EQ(send("POST", "/v1/dev/faults", "", R"({"path":"/v1/desktop/packages/s","stallAfterBytes":4000,"stallMs":300,"times":1})").status, 201);
    httplib::Client client("127.0.0.1", port());
    size_t before_stall = 0;
    std::chrono::steady_clock::time_point stall_seen;
    std::string received;
    auto start = std::chrono::steady_clock::now();
    auto result = client.Get("/v1/desktop/packages/s", [&](char const* data, size_t length) {
        received.append(data, length);
        // The last total up to 4000 is kept. A piece that crossed the boundary would leave it
        // below 4000 and fail the exact check further down.
        if (received.size() <= 4000)
            before_stall = received.size();
        else if (stall_seen == std::chrono::steady_clock::time_point())
            stall_seen = std::chrono::steady_clock::now();
        return true;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(before_stall, 4000u);
    // If nothing arrived after the stall, stall_seen is still the clock's epoch and this fails
    // too.
    EXPECT_GE(stall_seen - start, std::chrono::milliseconds(300));
    EXPECT_EQ(send("POST", "/v1/dev/faults", "", R"({"path":"/x","stallAfterBytes":1,"stallMs":-1})").status, 400);
}

}
}
