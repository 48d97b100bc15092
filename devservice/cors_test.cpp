/*
 * Checks the origin rule on plain strings first, then its effect on a service answering over HTTP.
 * The HTTP tests send hand-made Origin headers through call(), because no browser is there to add
 * them, and use the fixture's send() to look at the service's state afterwards. The last test
 * covers injected faults: the problem body given when a fault is added must come back on the
 * matching request.
 */
#include "devservice/cors.h"
#include "devservice/test_support.h"

namespace drive::dev::test {
namespace {

TEST(PageOrigin, OnlyTheClientsOwnOriginsAreAllowed)
{
    struct Case {
        char const* origin;
        bool allowed;
    };
    // The refused entries each try one way past the parser: a loopback address or name as the
    // prefix of a longer host, 127 as the port instead of the host, a path after the port (so
    // "80/path" is taken as the port and is not all digits), a port of letters, and an IPv6
    // address one off from loopback.
    for (auto const& [origin, allowed] : {
             Case { "app://localhost", true },
             Case { "http://127.0.0.1:43123", true },
             Case { "http://127.8.9.1", true },
             Case { "http://localhost:1420", true },
             Case { "http://[::1]:8080", true },
             Case { "https://evil.example", false },
             Case { "http://127.0.0.1.evil.example", false },
             Case { "http://localhost.evil.example:80", false },
             Case { "http://evil.example:127", false },
             Case { "http://127.0.0.1:80/path", false },
             Case { "http://127.0.0.1:abc", false },
             Case { "app://localhost.evil", false },
             Case { "null", false },
             Case { "", false },
             Case { "http://[::2]:80", false },
         })
        EXPECT_EQ(is_page_origin(origin), allowed) << origin;
}

class CorsTest : public ServiceTest {
protected:
    // Headers go out as given and the answer comes back whole, so a test can set Origin and read
    // the CORS headers. The result is false when no answer arrived, so callers assert it before
    // using it.
    httplib::Result call(std::string const& method, std::string const& path, httplib::Headers headers, std::string const& body = "")
    {
        httplib::Client client("127.0.0.1", port());
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.headers = std::move(headers);
        request.body = body;
        // A page may post text/plain to another origin without a preflight, so the foreign
        // requests below arrive the way a browser would really send them.
        if (!body.empty())
            request.set_header("Content-Type", "text/plain");
        return client.send(request);
    }
};

TEST_F(CorsTest, APageOriginMayAskAndReadEveryAnswer)
{
    // A preflight carries no credentials, so this one has no bearer token and must still get its
    // 204; the Authorization header is only named as one the page wants to send.
    auto preflight = call("OPTIONS", "/v1/me", { { "Origin", "app://localhost" }, { "Access-Control-Request-Method", "GET" },
                                                    { "Access-Control-Request-Headers", "authorization" } });
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);

    auto alice = sign_in("alice");
    // The 404 matters as much as the 200: without the headers on error answers, the browser would
    // hide the status and the problem body from the page.
    for (auto const& [path, status] : std::vector<std::pair<std::string, int>> { { "/v1/me", 200 }, { "/v1/no/such/thing", 404 } }) {
        SCOPED_TRACE(path);
        auto answer = call("GET", path, { { "Origin", "http://127.0.0.1:5555" }, { "Authorization", "Bearer " + alice.access_token } });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        // The answer names the very origin that asked, here with port 5555, and not a fixed value
        // or a wildcard.
        EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5555");
        EXPECT_NE(answer->get_header_value("Access-Control-Expose-Headers").find("Retry-After"), std::string::npos);
        EXPECT_NE(answer->get_header_value("Access-Control-Expose-Headers").find("X-Preview-Truncated"), std::string::npos);
    }
    // Without an Origin (the native client) nothing changes.
    auto native = call("GET", "/v1/me", { { "Authorization", "Bearer " + alice.access_token } });
    ASSERT_TRUE(native);
    EXPECT_EQ(native->status, 200);
    EXPECT_FALSE(native->has_header("Access-Control-Allow-Origin"));
}

TEST_F(CorsTest, AForeignPageHasNoEffect)
{
    auto preflight = call("OPTIONS", "/v1/me", { { "Origin", "https://evil.example" }, { "Access-Control-Request-Method", "GET" } });
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 403);
    // Without this header the browser fails the preflight and never sends the real request.
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));

    // Requests a browser sends without asking first (a form post) are refused before they act.
    struct Case {
        char const* path;
        std::string body;
    };
    // One request each for creating a user, guessing a password and adding a fault. The 403 alone
    // would not prove that nothing happened, which is why the state is looked at after the loop.
    for (auto const& [path, body] : { Case { "/v1/dev/sign-in", R"({"user":"victim"})" },
             Case { "/v1/auth/login", R"({"email":"a@example.com","password":"guess"})" },
             Case { "/v1/dev/faults", R"({"path":"/","status":500})" } }) {
        SCOPED_TRACE(path);
        auto answer = call("POST", path, { { "Origin", "https://evil.example" } }, body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403);
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin"));
    }
    // A 404 shows that the refused sign-in did not create "victim".
    EXPECT_EQ(send("GET", "/v1/dev/users/victim").status, 404);
    EXPECT_EQ(send("GET", "/v1/auth/features").status, 200); // no fault was added
}

TEST_F(CorsTest, AFaultCarriesAWholeProblemBody)
{
    auto alice = sign_in("alice");
    // The fault applies to one request only ("times" is 1), and the post below uses it up. The
    // problem mixes text, a number and an array, so the checks show that members beyond code and
    // detail keep their JSON types.
    auto added = send("POST", "/v1/dev/faults", "",
        R"({"method":"POST","path":"/v1/me/reauth","status":429,"times":1,"problem":{"code":"too_many_attempts","detail":"slow down","retryAfter":90,"userIds":["u1"]}})");
    ASSERT_EQ(added.status, 201) << added.body;
    httplib::Client client("127.0.0.1", port());
    auto answer = client.Post("/v1/me/reauth", { { "Authorization", "Bearer " + alice.access_token } }, "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 429);
    auto body = parse_json(answer->body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["code"], "too_many_attempts");
    EXPECT_EQ((*body)["retryAfter"], 90);
    EXPECT_EQ((*body)["userIds"], Json::array({ "u1" }));
    // The header must agree with the body's retryAfter, as clients may read the wait from either.
    EXPECT_EQ(answer->get_header_value("Retry-After"), "90");

    // The first has a problem but no status to send it with; the second gives the problem as text
    // where an object is needed. Both must be refused when the fault is added, not when it would
    // fire.
    for (auto const* refused : { R"({"path":"/v1/me","problem":{"code":"x"}})", R"({"path":"/v1/me","status":403,"problem":"reauth_required"})" })
        EXPECT_EQ(send("POST", "/v1/dev/faults", "", refused).status, 400) << refused;
}

}
}
