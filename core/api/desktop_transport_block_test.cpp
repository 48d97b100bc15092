#include "core/api/desktop_transport.h"

#include <cstdio>
#include <functional>
#include <future>

#include "tests/support/loopback_server.h"

namespace drive {
namespace {

using namespace loopback;

TEST(DesktopTransport, BlockDownloadWaitLimitsCoverTheHeadAndEachRead)
{
    TestServer server;
    server.server.Get("/v1/blocks/ns/late-head", [&](auto const&, httplib::Response& response) {
        server.hold(10s);
        response.set_content("late", "text/plain");
    });
    server.server.Get("/v1/blocks/ns/stalls", [&](auto const&, httplib::Response& response) {
        serve_slowly(response, server, 20000, 10000, 30s);
    });
    server.server.Get("/v1/blocks/ns/steady", [&](auto const&, httplib::Response& response) {
        serve_slowly(response, server, 36 * 1000, 1000, 100ms);
    });
    server.start();
    auto limiter = std::make_shared<Limiter>();
    DesktopTransport hasty = make_transport(limiter, short_settings(500ms));
    // The head and the first bytes must come within the limit for a stall in the body to be one:
    // a loaded machine has taken more than 500 ms for them. Room enough also for the steady
    // body's 100 ms gaps.
    DesktopTransport patient = make_transport(limiter, short_settings(3s));

    auto late = hasty.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/late-head")));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(CoreError::Kind::Offline));
    EXPECT_NE(late.error().message(), "block read interrupted");

    auto stalled = patient.send(request_to(HttpMethod::Get, server.url("/v1/blocks/ns/stalls")));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().is(CoreError::Kind::Offline));
    EXPECT_EQ(stalled.error().message(), "block read interrupted");

    // 3.5 s in all, more than the read limit, but never silent for long: it completes, and the
    // request's own (short) limit plays no part for a block download.
    ApiRequest steady = request_to(HttpMethod::Get, server.url("/v1/blocks/ns/steady"));
    steady.timeout = 200ms;
    auto completed = patient.send(steady);
    ASSERT_TRUE(completed) << completed.error().to_string();
    EXPECT_EQ(completed->status, 200);
    EXPECT_EQ(completed->body, std::string(36000, 'x'));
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
    // Each answer's head waits for the other request, which a loaded machine may send well
    // after the first: that wait is no stall.
    DesktopTransport transport = make_transport(limiter, short_settings(30s));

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
    // The pause itself, not a network failure.
    EXPECT_TRUE(interrupted.error().is(CoreError::Kind::Cancelled)) << interrupted.error().to_string();
    EXPECT_TRUE(is_sync_paused(interrupted.error()));
    limiter->set_key_paused("ns", false);

    auto upload = std::async(std::launch::async, [&] {
        return transport.send(request_to(HttpMethod::Put, server.url("/v1/blocks/ns/up"), std::string(400000, 'u')));
    });
    wait_for_bytes(Direction::Upload);
    limiter->set_paused(true);
    auto stopped = upload.get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is(CoreError::Kind::Cancelled)) << stopped.error().to_string();
    EXPECT_TRUE(is_sync_paused(stopped.error()));
}

TEST(DesktopTransport, CancelEndsAnExchangeWhereverItWaits)
{
    TestServer server;
    server.server.Get("/v1/me", [&](auto const&, httplib::Response& response) {
        ++server.hits;
        server.hold(30s);
        response.set_content("{}", "application/json");
    });
    server.server.Get("/v1/slow", [&](auto const&, httplib::Response& response) {
        ++server.hits;
        serve_slowly(response, server, 20000, 1000, 30s);
    });
    server.server.Get("/v1/blocks/ns/down", [](auto const&, httplib::Response& response) {
        response.set_content(std::string(400000, 'd'), "application/octet-stream");
    });
    server.server.Put("/v1/blocks/ns/up", [](auto const&, httplib::Response& response) { response.status = 204; });
    server.start();
    auto limiter = std::make_shared<Limiter>();
    ASSERT_TRUE(limiter->set_limits(1000, 1000)); // 400 s for either block body
    DesktopTransport transport = make_transport(limiter, short_settings(60s));

    struct Case {
        char const* name;
        ApiRequest request;
        std::function<bool()> underway;
    };
    int hits_before = 0;
    auto hit = [&] { return server.hits.load() > hits_before; };
    Case cases[] = {
        { "waiting for the head", request_to(HttpMethod::Get, server.url("/v1/me")), hit },
        { "waiting for body bytes", request_to(HttpMethod::Get, server.url("/v1/slow")), hit },
        { "paced upload waiting for the limiter", request_to(HttpMethod::Put, server.url("/v1/blocks/ns/up"), std::string(400000, 'u')),
            [&] { return limiter->totals("ns").upload > 0 && !limiter->waiting_keys(Direction::Upload).empty(); } },
        { "paced download waiting for the limiter", request_to(HttpMethod::Get, server.url("/v1/blocks/ns/down")),
            [&] { return limiter->totals("ns").download > 0 && !limiter->waiting_keys(Direction::Download).empty(); } },
    };
    for (auto& [name, request, underway] : cases) {
        SCOPED_TRACE(name);
        hits_before = server.hits.load();
        std::stop_source stop;
        request.cancel = stop.get_token();
        auto sent = std::async(std::launch::async, [&] { return transport.send(request); });
        while (!underway())
            std::this_thread::sleep_for(2ms);
        auto asked = SteadyClock::now();
        stop.request_stop();
        auto result = sent.get();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
        std::printf("%s: ended %lld ms after the cancel\n", name, static_cast<long long>(took.count()));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(CoreError::Kind::Cancelled)) << result.error().to_string();
        // Far below the 30 s the answer would take; an upper bound only.
        EXPECT_LT(took, 5s);
    }

    // A token that fired before the call sends nothing.
    std::stop_source fired;
    fired.request_stop();
    ApiRequest late = request_to(HttpMethod::Get, server.url("/v1/me"));
    late.cancel = fired.get_token();
    int const hits = server.hits.load();
    auto refused = transport.send(late);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Cancelled));
    EXPECT_EQ(server.hits.load(), hits);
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

// A service that stops answering must not hold a request for its whole time limit: every request,
// plain or block, paced or not, gives up once the head or the next body bytes are overdue.
TEST(DesktopTransport, EveryRequestGivesUpOnAStalledHeadOrBody)
{
    TestServer server;
    for (char const* path : { "/v1/namespaces/ns/manifest", "/v1/blocks/ns/late-head" }) {
        server.server.Get(path, [&](auto const&, httplib::Response& response) {
            server.hold(30s);
            response.set_content("late", "text/plain");
        });
    }
    server.server.Get("/v1/namespaces/ns/changes/wait", [&](auto const&, httplib::Response& response) {
        server.hold(1500ms);
        response.set_content("{}", "application/json");
    });
    for (char const* path : { "/v1/namespaces/ns/snapshot", "/v1/blocks/ns/stalls" }) {
        server.server.Get(path, [&](auto const&, httplib::Response& response) {
            serve_slowly(response, server, 20000, 10000, 30s);
        });
    }
    server.start();
    auto limiter = std::make_shared<Limiter>();
    auto settings = short_settings(500ms);
    settings.read_timeout = 500ms;
    DesktopTransport plain = make_transport(nullptr, settings);
    DesktopTransport paced = make_transport(limiter, settings);

    struct Case {
        char const* path;
        DesktopTransport* transport;
        char const* message; // how the message starts
    };
    for (auto const& [path, transport, message] : {
             Case { "/v1/namespaces/ns/manifest", &plain, "no answer within 500 ms" },
             Case { "/v1/namespaces/ns/manifest", &paced, "no answer within 500 ms" },
             Case { "/v1/blocks/ns/late-head", &plain, "no answer within 500 ms" },
             Case { "/v1/namespaces/ns/snapshot", &plain, "no answer bytes within 500 ms" },
             Case { "/v1/namespaces/ns/snapshot", &paced, "no answer bytes within 500 ms" },
             Case { "/v1/blocks/ns/stalls", &plain, "no answer bytes within 500 ms" },
             Case { "/v1/blocks/ns/stalls", &paced, "block read interrupted" },
         }) {
        SCOPED_TRACE(std::string(path) + (transport == &paced ? " with a limiter" : " without a limiter"));
        // The whole exchange may take two minutes; the stall, not that limit, must end it.
        auto result = transport->send(request_to(HttpMethod::Get, server.url(path)));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(CoreError::Kind::Offline)) << result.error().to_string();
        EXPECT_TRUE(result.error().message().starts_with(message)) << result.error().message();
    }

    // A long poll's answer is held back on purpose: its wait extends the one for the head.
    ApiRequest poll = request_to(HttpMethod::Get, server.url("/v1/namespaces/ns/changes/wait"));
    poll.answer_hold = 20s;
    auto answered = plain.send(poll);
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(answered->body, "{}");
}

// An answer that never ends (or is simply too large to be any page the service sends) is refused
// once it passes the cap, before it can exhaust memory.
TEST(DesktopTransport, AnswersReadWholeAreCapped)
{
    TestServer server;
    server.server.Get("/v1/namespaces/ns/snapshot", [](auto const&, httplib::Response& response) {
        // Whitespace without end, as a broken or hostile service might send.
        response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            std::string const spaces(64 * 1024, ' ');
            return sink.write(spaces.data(), spaces.size());
        });
    });
    server.server.Get("/v1/namespaces/ns/page", [](auto const&, httplib::Response& response) {
        response.set_content(std::string(1 << 20, ' ') + "{}", "application/json");
    });
    server.server.Get("/v1/namespaces/ns/problem", [](auto const&, httplib::Response& response) {
        response.status = 500;
        response.set_content(std::string(3 << 20, ' '), "application/json");
    });
    server.start();
    auto settings = short_settings(10s);
    settings.answer_limit = 2 << 20;
    DesktopTransport transport = make_transport(nullptr, settings);

    for (char const* path : { "/v1/namespaces/ns/snapshot", "/v1/namespaces/ns/problem" }) {
        SCOPED_TRACE(path);
        auto refused = transport.send(request_to(HttpMethod::Get, server.url(path)));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(CoreError::Kind::Protocol)) << refused.error().to_string();
        EXPECT_EQ(refused.error().message(), "answer longer than 2097152 bytes");
    }
    auto page = transport.send(request_to(HttpMethod::Get, server.url("/v1/namespaces/ns/page")));
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->body.size(), (1u << 20) + 2);
    EXPECT_EQ(TransportSettings {}.answer_limit, 64u << 20);
}

}
}
