#include "core/api/desktop_transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace drive {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A real HTTP server on loopback, run by the test.
class TestServer {
public:
    TestServer()
    {
        // Loopback requests must not wander off to a proxy of the machine running the tests.
        for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
            unsetenv(name);
        server.set_keep_alive_max_count(1000);
        server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        m_port = server.bind_to_any_port("127.0.0.1");
    }
    ~TestServer()
    {
        release();
        server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Call after the handlers are registered.
    void start()
    {
        m_thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }

    // Waits `duration`, or less once the test is over, so that teardown never waits for it.
    void hold(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(m_mutex);
        m_released_signal.wait_for(lock, duration, [this] { return m_released; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_released_signal.notify_all();
    }

    httplib::Server server;
    std::atomic<int> hits { 0 };

private:
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released_signal;
    bool m_released = false; // guarded by m_mutex
};

// Serves `size` bytes of 'x' in pieces of `piece` bytes, `gap` apart.
void serve_slowly(httplib::Response& response, TestServer& server, size_t size, size_t piece, std::chrono::milliseconds gap)
{
    response.set_content_provider(size, "application/octet-stream", [&server, size, piece, gap](size_t offset, size_t, httplib::DataSink& sink) {
        size_t const count = std::min(piece, size - offset);
        std::string const bytes(count, 'x');
        if (offset > 0)
            server.hold(gap);
        return sink.write(bytes.data(), bytes.size());
    });
}

TransportSettings short_settings(std::chrono::milliseconds block_read_timeout = 300ms)
{
    TransportSettings settings;
    settings.block_read_timeout = block_read_timeout;
    settings.block_timeout_base = 2s;
    return settings;
}

DesktopTransport make_transport(std::shared_ptr<Limiter> limiter = nullptr, TransportSettings const& settings = short_settings())
{
    auto transport = api_client(settings);
    EXPECT_TRUE(transport) << transport.error().to_string();
    return with_limiter(std::move(*transport), std::move(limiter));
}

ApiRequest request_to(HttpMethod method, std::string url, std::optional<std::string> body = std::nullopt)
{
    ApiRequest request(method, std::move(url));
    request.body = std::move(body);
    return request;
}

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
    get.headers = { { "X-Twice", "one" }, { "X-Twice", "two" }, { "X-Empty", "" } };
    auto answer = transport.send(get);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "answer:GET");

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
    ASSERT_EQ(seen.size(), 4u);
    for (Seen const& request : seen) {
        EXPECT_EQ(request.headers.find("User-Agent")->second, "tarvik-drive-core/0.1.0");
        EXPECT_EQ(request.headers.count("Expect"), 0u) << request.method;
    }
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
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string head;
    std::thread peer([&] {
        int const connection = accept(listener, nullptr, nullptr);
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t const count = read(connection, buffer, sizeof buffer);
            if (count <= 0)
                break;
            head.append(buffer, static_cast<size_t>(count));
        }
        std::string_view const answer = "HTTP/1.1 204 No Content\r\n\r\n";
        EXPECT_EQ(write(connection, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        close(connection);
    });
    ApiRequest request(method, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/x");
    request.headers = std::move(headers);
    auto answer = transport.send(request);
    peer.join();
    close(listener);
    EXPECT_TRUE(answer && answer->status == 204);
    return head;
}

TEST(DesktopTransport, RequestHeadCarriesExactlyTheHeadersAsked)
{
    DesktopTransport transport = make_transport();
    std::string const post = raw_request_head(transport, HttpMethod::Post, { { "Authorization", "Bearer " }, { "X-Empty", "" } });
    EXPECT_TRUE(post.starts_with("POST /v1/x HTTP/1.1\r\n")) << post;
    EXPECT_NE(post.find("\r\nUser-Agent: tarvik-drive-core/0.1.0\r\n"), std::string::npos) << post;
    EXPECT_NE(post.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << post;
    EXPECT_NE(post.find("\r\nX-Empty:"), std::string::npos) << post;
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
        request.headers = { { "Authorization", "Bearer t" }, header };
        auto result = transport.send(request);
        ASSERT_FALSE(result) << header.first;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Offline));
    }
    EXPECT_EQ(server.hits.load(), 0);

    ApiRequest tab = request_to(HttpMethod::Get, server.url("/v1/me"));
    tab.headers = { { "X-Token", "a\tb \xc3\xa9" } };
    EXPECT_TRUE(transport.send(tab));
    EXPECT_EQ(server.hits.load(), 1);

    // Tokens never travel in the clear beyond this computer, and only http(s) is spoken.
    for (std::string url : { "http://example.com/v1/me", "http://10.0.0.1/v1/me", "http://127.0.0.1.example.com/v1/me",
             "ftp://127.0.0.1/v1/me", "file:///etc/passwd", "not a url", "" }) {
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
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);

    httplib::SSLServer server(certificate, key);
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
    server.stop();
    thread.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::Offline));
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
    EXPECT_NE(result.error().message().find("timed out"), std::string::npos) << result.error().message();

    std::string closed_url;
    {
        TestServer gone;
        gone.start();
        closed_url = gone.url("/v1/me");
    }
    auto refused = transport.send(request_to(HttpMethod::Get, closed_url));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Offline));
}

TEST(DesktopTransport, BlockDownloadWaitLimitsCoverTheHeadAndEachRead)
{
    TestServer server;
    server.server.Get("/v1/blocks/ns/late-head", [&](auto const&, httplib::Response& response) {
        server.hold(10s);
        response.set_content("late", "text/plain");
    });
    server.server.Get("/v1/blocks/ns/stalls", [&](auto const&, httplib::Response& response) {
        serve_slowly(response, server, 20000, 10000, 10s);
    });
    server.server.Get("/v1/blocks/ns/steady", [&](auto const&, httplib::Response& response) {
        serve_slowly(response, server, 12 * 1000, 1000, 100ms);
    });
    server.start();
    auto limiter = std::make_shared<Limiter>();
    // Room enough for the steady body's 100 ms gaps on a loaded machine.
    DesktopTransport transport = make_transport(limiter, short_settings(500ms));

    auto late = transport.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/late-head")));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(CoreError::Kind::Offline));
    EXPECT_NE(late.error().message(), "block read interrupted");

    auto stalled = transport.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/stalls")));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().is(CoreError::Kind::Offline));
    EXPECT_EQ(stalled.error().message(), "block read interrupted");

    // 1.2 s in all, more than twice the read limit, but never silent for long: it completes, and the
    // request's own (short) limit plays no part for a block download.
    ApiRequest steady = request_to(HttpMethod::Get, server.url("/v1/blocks/ns/steady"));
    steady.timeout = 200ms;
    auto completed = transport.send(steady);
    ASSERT_TRUE(completed) << completed.error().to_string();
    EXPECT_EQ(completed->status, 200);
    EXPECT_EQ(completed->body, std::string(12000, 'x'));
}

TEST(DesktopTransport, PacesBlockTransfersAndLimiterWaitsAreNotStalls)
{
    TestServer server;
    std::atomic<size_t> received { 0 };
    server.server.Put("/v1/blocks/ns/up", [&](httplib::Request const& request, httplib::Response& response) {
        received = request.body.size();
        response.status = 204;
    });
    server.server.Get("/v1/blocks/ns/down", [](auto const&, httplib::Response& response) {
        response.set_content(std::string(40000, 'd'), "application/octet-stream");
    });
    server.start();
    auto limiter = std::make_shared<Limiter>();
    // Grants of 4000 bytes, 100 ms apart: 40000 bytes take about 0.9 s, three times the
    // 300 ms read limit, all of it spent waiting for the limiter.
    ASSERT_TRUE(limiter->set_limits(40000, 40000));
    DesktopTransport transport = make_transport(limiter);

    auto started = SteadyClock::now();
    auto uploaded = transport.send(request_to(HttpMethod::Put, server.url("/v1/blocks/ns/up"), std::string(40000, 'u')));
    auto upload_time = SteadyClock::now() - started;
    ASSERT_TRUE(uploaded) << uploaded.error().to_string();
    EXPECT_EQ(uploaded->status, 204);
    EXPECT_EQ(received.load(), 40000u);
    EXPECT_EQ(limiter->totals("ns").upload, 40000u);
    EXPECT_GE(upload_time, 600ms); // a lower bound only: load can slow it, never speed it up

    started = SteadyClock::now();
    auto downloaded = transport.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/down")));
    auto download_time = SteadyClock::now() - started;
    ASSERT_TRUE(downloaded) << downloaded.error().to_string();
    EXPECT_EQ(downloaded->body.size(), 40000u);
    EXPECT_EQ(limiter->totals("ns").download, 40000u);
    EXPECT_GE(download_time, 600ms);
}

TEST(DesktopTransport, KeysShareALimitTurnByTurn)
{
    TestServer server;
    std::mutex arrived_mutex;
    std::condition_variable arrived_signal;
    int arrived = 0; // guarded by arrived_mutex
    server.server.Get(R"(/v1/blocks/(\w+)/h)", [&](auto const&, httplib::Response& response) {
        {
            // Both answers start together, so neither gets a head start.
            std::unique_lock lock(arrived_mutex);
            ++arrived;
            arrived_signal.notify_all();
            arrived_signal.wait_for(lock, 5s, [&] { return arrived >= 2; });
        }
        response.set_content(std::string(200000, 'f'), "application/octet-stream");
    });
    server.start();
    auto limiter = std::make_shared<Limiter>();
    ASSERT_TRUE(limiter->set_limits(0, 400000));
    DesktopTransport transport = make_transport(limiter);

    std::atomic<uint64_t> other_at_first_finish { 0 };
    std::atomic<bool> one_finished { false };
    auto fetch = [&](std::string key, std::string other) {
        auto result = transport.send(request_to(HttpMethod::Get, server.url("/v1/blocks/" + key + "/h")));
        if (!one_finished.exchange(true))
            other_at_first_finish = other == "a" ? limiter->totals("a").download : limiter->totals("b").download;
        return result;
    };
    auto a = std::async(std::launch::async, fetch, "a", "b");
    auto b = std::async(std::launch::async, fetch, "b", "a");
    auto a_result = a.get();
    auto b_result = b.get();
    ASSERT_TRUE(a_result && b_result);
    EXPECT_EQ(a_result->body.size(), 200000u);
    EXPECT_EQ(b_result->body.size(), 200000u);
    // Taking turns, the other key has nearly all of its bytes when the first one finishes.
    EXPECT_GE(other_at_first_finish.load(), 100000u);
}

TEST(DesktopTransport, PausesEndPacedTransfersWithTheirTexts)
{
    TestServer server;
    server.server.Get("/v1/blocks/ns/down", [](auto const&, httplib::Response& response) {
        response.set_content(std::string(400000, 'd'), "application/octet-stream");
    });
    server.server.Put("/v1/blocks/ns/up", [](auto const&, httplib::Response& response) { response.status = 204; });
    server.start();
    auto limiter = std::make_shared<Limiter>();
    ASSERT_TRUE(limiter->set_limits(40000, 40000)); // 10 s for the whole body: the pause comes first
    DesktopTransport transport = make_transport(limiter);

    auto wait_for_bytes = [&](Direction direction) {
        while ((direction == Direction::Upload ? limiter->totals("ns").upload : limiter->totals("ns").download) == 0)
            std::this_thread::sleep_for(5ms);
    };

    auto download = std::async(std::launch::async, [&] { return transport.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/down"))); });
    wait_for_bytes(Direction::Download);
    limiter->set_key_paused("ns", true);
    auto interrupted = download.get();
    ASSERT_FALSE(interrupted);
    EXPECT_TRUE(interrupted.error().is(CoreError::Kind::Offline));
    EXPECT_EQ(interrupted.error().message(), "block read interrupted");
    limiter->set_key_paused("ns", false);

    auto upload = std::async(std::launch::async, [&] {
        return transport.send(request_to(HttpMethod::Put, server.url("/v1/blocks/ns/up"), std::string(400000, 'u')));
    });
    wait_for_bytes(Direction::Upload);
    limiter->set_paused(true);
    auto stopped = upload.get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is(CoreError::Kind::Offline));
    EXPECT_EQ(stopped.error().message(), "sync paused");
}

TEST(DesktopTransport, BlockAnswersAreCappedOnlyWhenPacedAndSuccessful)
{
    TestServer server;
    server.server.Get("/v1/blocks/ns/huge", [](auto const&, httplib::Response& response) {
        response.set_content(std::string(5 << 20, 'h'), "application/octet-stream");
    });
    server.server.Get("/v1/blocks/ns/gone", [](auto const&, httplib::Response& response) {
        response.status = 404;
        response.set_content(std::string(5 << 20, 'e'), "application/json");
    });
    server.start();
    auto limiter = std::make_shared<Limiter>();
    DesktopTransport paced = make_transport(limiter);

    auto capped = paced.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/huge")));
    ASSERT_TRUE(capped) << capped.error().to_string();
    EXPECT_EQ(capped->status, 200);
    EXPECT_EQ(capped->body.size(), block_answer_limit);
    EXPECT_EQ(limiter->totals("ns").download, block_answer_limit);

    auto missing = paced.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/gone")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body.size(), 5u << 20);
    EXPECT_EQ(limiter->totals("ns").download, block_answer_limit); // unpaced

    // Without a limiter (the session store's transport) block URLs are plain requests.
    DesktopTransport plain = make_transport();
    auto whole = plain.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/huge")));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 5u << 20);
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
    EXPECT_EQ(transport.client().exchanges(), 45u);
    EXPECT_LE(transport.client().connections_opened(), 4u); // at most one per concurrent sender
}

TEST(DesktopTransport, BlockKeysAndUploadTimeLimits)
{
    struct Case {
        std::string_view url;
        std::optional<std::string_view> key;
    };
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
    EXPECT_EQ(first.use_count(), 1);
}

}
}
