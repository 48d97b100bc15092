/*
 * Runs DesktopTransport against servers on the loopback interface and checks both ends of the
 * exchange: what reaches the server and what send() hands back. A test registers its handlers,
 * starts the server, sends requests synchronously, then compares the result with what the handlers
 * recorded. Handlers run on server threads, so what they share with the test body is atomic or
 * behind a mutex. An HTTP status, even a failing one, comes back as an answer; refused, timed out
 * and unverified exchanges come back as errors with a kind. The last tests cover the helpers for
 * block keys, upload time limits and replacing the limiter.
 */
#include "core/api/desktop_transport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tests/support/loopback_server.h"

namespace drive {
namespace {

using namespace loopback;

// Holds copies, because the httplib request a handler receives is gone once the handler has
// returned.
struct Seen {
    std::string method;
    httplib::Headers headers;
    std::string body;
};

TEST(DesktopTransport, SendsTheRequestAsGivenAndNothingMore)
{
    TestServer server;
    std::mutex seen_mutex;
    std::vector<Seen> seen; // guarded by seen_mutex
    // One handler serves all four routes, so the order in seen is the order of the sends. The
    // method is echoed in the body to tie an answer to its request; DELETE gets a bare 204 to
    // cover an answer without a body.
    auto capture = [&](httplib::Request const& request, httplib::Response& response) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(Seen { request.method, request.headers, request.body });
        if (request.method == "DELETE")
            response.status = 204;
        else
            response.set_content("answer:" + request.method, "text/plain");
    };
    server.server.Get("/v1/me", capture);
    server.server.Post("/v1/auth/refresh", capture);
    server.server.Put("/v1/blocks/ns/hash", capture);
    server.server.Delete("/v1/node", capture);
    server.start();
    DesktopTransport transport = make_transport();

    ApiRequest get = request_to(HttpMethod::Get, server.url("/v1/me"));
    // The same name twice must arrive as two header lines in this order, neither merged nor
    // overwritten.
    get.headers = { { "X-Twice", "one" }, { "X-Twice", "two" }, { "X-Empty", "" } };
    auto answer = transport.send(get);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "answer:GET");

    // Sent without any headers, so that a Content-Type seen by the server could only have been
    // added on the way. libcurl labels a POST body as form data unless told otherwise.
    auto posted = transport.send(request_to(HttpMethod::Post, server.url("/v1/auth/refresh"), "{\"a\":1}"));
    ASSERT_TRUE(posted) << posted.error().to_string();
    // Large enough that libcurl would otherwise ask for 100-continue.
    ApiRequest put = request_to(HttpMethod::Put, server.url("/v1/blocks/ns/hash"), std::string(2 << 20, 'b'));
    put.headers = { { "Authorization", "Bearer t" }, { "Content-Type", "application/octet-stream" } };
    ASSERT_TRUE(transport.send(put));
    auto deleted = transport.send(request_to(HttpMethod::Delete, server.url("/v1/node")));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 204);
    EXPECT_EQ(deleted->body, "");

    std::lock_guard lock(seen_mutex);
    // Fatal, because the checks below index seen[0] to seen[3]: GET, POST, PUT, DELETE, each send
    // having returned before the next began.
    ASSERT_EQ(seen.size(), 4u);
    for (Seen const& request : seen) {
        EXPECT_EQ(request.headers.find("User-Agent")->second, "tarvik-drive-core/0.1.0");
        EXPECT_EQ(request.headers.count("Expect"), 0u) << request.method;
    }
    // httplib keeps headers in a multimap, where equal names stay in insertion order, so this
    // range shows the order on the wire.
    auto twice = seen[0].headers.equal_range("X-Twice");
    std::vector<std::string> values;
    for (auto it = twice.first; it != twice.second; ++it)
        values.push_back(it->second);
    EXPECT_EQ(values, (std::vector<std::string> { "one", "two" }));

    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "{\"a\":1}");
    EXPECT_EQ(seen[1].headers.count("Content-Type"), 0u);
    EXPECT_EQ(seen[2].body.size(), 2u << 20);
    EXPECT_EQ(seen[2].headers.find("Content-Type")->second, "application/octet-stream");
    EXPECT_EQ(seen[3].method, "DELETE");
}

// The request head as it leaves the machine, read by a bare socket that answers 204.
std::string raw_request_head(DesktopTransport& transport, HttpMethod method, std::vector<std::pair<std::string, std::string>> headers)
{
    int const listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero here, which lets the system choose a free one; getsockname() below then
    // writes the chosen port back into address for the URL.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so the connection is queued by the system even if
    // the client gets there ahead of accept().
    EXPECT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string head;
    std::thread peer([&] {
        int const connection = accept(listener, nullptr, nullptr);
        char buffer[4096];
        // A read may return only part of the head, so pieces are gathered until the blank line
        // that ends it. End of stream or a read error also leaves the loop, so a client that hangs
        // up early cannot keep the thread here.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t const count = read(connection, buffer, sizeof buffer);
            if (count <= 0)
                break;
            head.append(buffer, static_cast<size_t>(count));
        }
        // A 204 has no body by definition, so the client knows the answer is complete without a
        // Content-Length.
        std::string_view const answer = "HTTP/1.1 204 No Content\r\n\r\n";
        EXPECT_EQ(write(connection, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        close(connection);
    });
    ApiRequest request(method, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/x");
    request.headers = std::move(headers);
    auto answer = transport.send(request);
    // The peer thread writes head without a lock; joining it first is what makes the read in the
    // return statement sound.
    peer.join();
    close(listener);
    EXPECT_TRUE(answer && answer->status == 204);
    return head;
}

TEST(DesktopTransport, RequestHeadCarriesExactlyTheHeadersAsked)
{
    DesktopTransport transport = make_transport();
    // Looks at raw bytes because a parsing server may trim the space after "Bearer" and hide the
    // difference. The empty value is a case of its own: libcurl treats a bare "Name:" as a request
    // to drop that header.
    std::string const post = raw_request_head(transport, HttpMethod::Post, { { "Authorization", "Bearer " }, { "X-Empty", "" } });
    EXPECT_TRUE(post.starts_with("POST /v1/x HTTP/1.1\r\n")) << post;
    EXPECT_NE(post.find("\r\nUser-Agent: tarvik-drive-core/0.1.0\r\n"), std::string::npos) << post;
    EXPECT_NE(post.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << post;
    EXPECT_NE(post.find("\r\nX-Empty:"), std::string::npos) << post;
    // A POST with no body must still state its length, or the server cannot tell that nothing
    // follows.
    EXPECT_NE(post.find("\r\nContent-Length: 0\r\n"), std::string::npos) << post;
    EXPECT_EQ(post.find("Content-Type"), std::string::npos) << post;
    EXPECT_EQ(post.find("Expect"), std::string::npos) << post;
}

TEST(DesktopTransport, FailingStatusesAndRedirectsAreAnswers)
{
    TestServer server;
    server.server.Get("/v1/missing", [](auto const&, httplib::Response& response) {
        response.status = 404;
        response.set_content("<html>not here</html>", "text/html");
    });
    server.server.Get("/v1/moved", [](auto const&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/v1/elsewhere");
    });
    // Reached only if the redirect is followed, so hits staying at 0 shows that the 302 itself was
    // handed back.
    server.server.Get("/v1/elsewhere", [&](auto const&, httplib::Response& response) {
        ++server.hits;
        response.set_content("followed", "text/plain");
    });
    server.start();
    DesktopTransport transport = make_transport();

    auto missing = transport.send(request_to(HttpMethod::Get, server.url("/v1/missing")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "<html>not here</html>");

    auto moved = transport.send(request_to(HttpMethod::Get, server.url("/v1/moved")));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(server.hits.load(), 0);
}

TEST(DesktopTransport, RefusesUnsendableRequestsBeforeSendingAnything)
{
    TestServer server;
    server.server.Get("/v1/me", [&](auto const&, httplib::Response& response) {
        ++server.hits;
        response.set_content("{}", "application/json");
    });
    server.start();
    DesktopTransport transport = make_transport();

    // Control characters in a value, then names that are empty or hold a space, a colon or a
    // control character. The strings with a NUL pass their length of 7 explicitly, since
    // construction from a plain literal would stop at the NUL and yield a harmless header.
    std::vector<std::pair<std::string, std::string>> const bad_headers = {
        { "X-Token", "abc\ndef" },
        { "X-Token", "abc\r\nX-Injected: 1" },
        { "X-Token", std::string("abc\0def", 7) },
        { "X-Token", "abc\x7f" },
        { "X Token", "abc" },
        { "X-Token:", "abc" },
        { "", "abc" },
        { "X-T\noken", "abc" },
        { std::string("X-T\0ken", 7), "abc" },
    };
    for (auto const& header : bad_headers) {
        ApiRequest request = request_to(HttpMethod::Get, server.url("/v1/me"));
        // The bad header comes second, so checking just the first one would not be enough to pass.
        request.headers = { { "Authorization", "Bearer t" }, header };
        auto result = transport.send(request);
        ASSERT_FALSE(result) << header.first;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Offline));
    }
    EXPECT_EQ(server.hits.load(), 0);

    ApiRequest tab = request_to(HttpMethod::Get, server.url("/v1/me"));
    // The counterpart to the refusals: a tab, a space and bytes above 0x7f are allowed in a value.
    // The single hit also proves that the counter works, which gives the zero above its meaning.
    tab.headers = { { "X-Token", "a\tb \xc3\xa9" } };
    EXPECT_TRUE(transport.send(tab));
    EXPECT_EQ(server.hits.load(), 1);

    // Tokens never travel in the clear beyond this computer, and only http(s) is spoken.
    for (std::string url : { "http://example.com/v1/me", "http://10.0.0.1/v1/me", "http://127.0.0.1.example.com/v1/me",
             "ftp://127.0.0.1/v1/me", "file:///etc/passwd", "not a url", "" }) {
        // Among these, 127.0.0.1.example.com begins like a loopback address but is an ordinary
        // host name, so a prefix match would wrongly let it through.
        auto result = transport.send(request_to(HttpMethod::Get, url));
        ASSERT_FALSE(result) << url;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Offline)) << url;
    }
}

TEST(DesktopTransport, VerifiesTlsCertificates)
{
    // A server whose certificate nobody vouches for: the handshake must fail, nothing is sent.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from a minute ago until an hour ahead, so the dates are not what makes the handshake
    // fail.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, so no chain
    // leads to a trusted root.
    X509_set_issuer_name(certificate, name);
    // X509_sign() returns the signature's size, and 0 on failure.
    ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);

    httplib::SSLServer server(certificate, key);
    // The server's TLS context holds its own references, so these only give up the test's.
    X509_free(certificate);
    EVP_PKEY_free(key);
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> hits { 0 };
    server.Get("/v1/me", [&](auto const&, httplib::Response& response) {
        ++hits;
        response.set_content("{}", "application/json");
    });
    int const port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(1ms);

    DesktopTransport transport = make_transport();
    ApiRequest request = request_to(HttpMethod::Get, "https://127.0.0.1:" + std::to_string(port) + "/v1/me");
    request.headers = { { "Authorization", "Bearer secret" } };
    auto result = transport.send(request);
    // The server is stopped and joined before the first check on the result: a failing ASSERT
    // returns at once, and destroying a thread that is still joinable terminates the program.
    server.stop();
    thread.join();
    ASSERT_FALSE(result);
    // Its own kind: a certificate that does not verify is no passing outage to wait out.
    EXPECT_TRUE(result.error().is(CoreError::Kind::Tls)) << result.error().to_string();
    EXPECT_EQ(hits.load(), 0);
}

TEST(DesktopTransport, LoopbackHosts)
{
    for (std::string_view host : { "localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "[::1]", "::1", "[0:0:0:0:0:0:0:1]" })
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (std::string_view host : { "example.com", "128.0.0.1", "10.0.0.1", "[::2]", "localhost.example.com", "127.0.0.1.nip.io", "" })
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(DesktopTransport, RequestTimeLimitAndConnectionFailuresAreOffline)
{
    TestServer server;
    server.server.Get("/v1/slow", [&](auto const&, httplib::Response& response) {
        server.hold(10s);
        response.set_content("late", "text/plain");
    });
    server.start();
    DesktopTransport transport = make_transport();

    ApiRequest slow = request_to(HttpMethod::Get, server.url("/v1/slow"));
    slow.timeout = 300ms;
    auto result = transport.send(slow);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::Offline));
    // The wording tells this limit apart from a stalled head, whose message starts with "no answer
    // within".
    EXPECT_NE(result.error().message().find("timed out"), std::string::npos) << result.error().message();

    std::string closed_url;
    {
        // This server lives only for the inner block, so the URL that outlives it points at a port
        // given up a moment ago.
        TestServer gone;
        gone.start();
        closed_url = gone.url("/v1/me");
    }
    auto refused = transport.send(request_to(HttpMethod::Get, closed_url));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Offline));
}

TEST(DesktopTransport, ReusesConnectionsAcrossRequestsAndThreads)
{
    TestServer server;
    server.server.Get("/v1/me", [](auto const&, httplib::Response& response) { response.set_content("{}", "application/json"); });
    server.start();
    DesktopTransport transport = make_transport();

    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(transport.send(request_to(HttpMethod::Get, server.url("/v1/me"))));
    EXPECT_EQ(transport.client().connections_opened(), 1u);

    // An ASSERT inside a thread would leave only its lambda, so failures are counted here and
    // checked after the joins.
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (!transport.send(request_to(HttpMethod::Get, server.url("/v1/me"))))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 5 sends in sequence plus 4 threads with 10 each make 45.
    EXPECT_EQ(transport.client().exchanges(), 45u);
    // The total includes the connection opened by the first loop, so that one has to be reused as
    // well: a fresh one per thread would make 5.
    EXPECT_LE(transport.client().connections_opened(), 4u); // at most one per concurrent sender
}

TEST(DesktopTransport, BlockKeysAndUploadTimeLimits)
{
    struct Case {
        std::string_view url;
        std::optional<std::string_view> key;
    };
    // The key is the segment after the first "/v1/blocks/", up to the next slash or the end; a
    // later occurrence in the same path is ignored. An empty segment gives an empty key, which is
    // different from no key at all: nullopt means the URL is not a block URL.
    for (auto const& [url, key] : {
             Case { "https://gw.example/v1/blocks/ab/cd", "ab" },
             Case { "https://gw.example/v1/blocks/ab", "ab" },
             Case { "https://gw.example/v1/blocks/ab/v1/blocks/cd", "ab" },
             Case { "https://gw.example/v1/blocks/", "" },
             Case { "https://api.example/v1/namespaces/ab/blocks/missing", std::nullopt },
             Case { "https://api.example/v1/me", std::nullopt },
         }) {
        EXPECT_EQ(block_key(url), key) << url;
    }
    // The base limit grows by one second per full 1000 bytes: 4,194,304 / 1000 gives 4194, plus 60
    // makes 4254. The next two lines pin the rounding, as 999 bytes add nothing and 1000 add one
    // second.
    EXPECT_EQ(block_upload_time_limit(60s, 4'194'304), 4254s);
    EXPECT_EQ(block_upload_time_limit(60s, 999), 60s);
    EXPECT_EQ(block_upload_time_limit(60s, 1000), 61s);
}

TEST(DesktopTransport, WithLimiterReplacesTheLimiter)
{
    auto built = api_client();
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->limiter(), nullptr);
    auto first = std::make_shared<Limiter>();
    auto second = std::make_shared<Limiter>();
    DesktopTransport transport = with_limiter(with_limiter(std::move(*built), first), second);
    EXPECT_EQ(transport.limiter(), second);
    // Only the local pointer is left, so the replaced limiter was released and not kept alive
    // somewhere inside the transport.
    EXPECT_EQ(first.use_count(), 1);
}

}
}
