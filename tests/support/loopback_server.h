#pragma once

// A loopback HTTP server and transport helpers shared by the transport tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/api/desktop_transport.h"

namespace drive::loopback {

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

// Serves `size` bytes of 'x' in slices of `slice` bytes, `gap` apart.
inline void serve_slowly(httplib::Response& response, TestServer& server, size_t size, size_t slice, std::chrono::milliseconds gap)
{
    response.set_content_provider(size, "application/octet-stream", [&server, size, slice, gap](size_t offset, size_t, httplib::DataSink& sink) {
        size_t const count = std::min(slice, size - offset);
        std::string const bytes(count, 'x');
        if (offset > 0)
            server.hold(gap);
        return sink.write(bytes.data(), bytes.size());
    });
}

inline TransportSettings short_settings(std::chrono::milliseconds block_read_timeout = 300ms)
{
    TransportSettings settings;
    settings.block_read_timeout = block_read_timeout;
    settings.block_timeout_base = 2s;
    return settings;
}

inline DesktopTransport make_transport(std::shared_ptr<Limiter> limiter = nullptr, TransportSettings const& settings = short_settings())
{
    auto transport = api_client(settings);
    EXPECT_TRUE(transport) << transport.error().to_string();
    return with_limiter(std::move(*transport), std::move(limiter));
}

// A request as the API client makes it: gateway URLs ("/v1/blocks/<key>/...") are paced block
// transfers under their key, uploads when they carry a body.
inline ApiRequest request_to(HttpMethod method, std::string url, std::optional<std::string> body = std::nullopt)
{
    ApiRequest request(method, std::move(url));
    if (auto key = block_key(request.url))
        request.pacing = Pacing { body ? Direction::Upload : Direction::Download, std::string(*key) };
    request.body = std::move(body);
    return request;
}

}
