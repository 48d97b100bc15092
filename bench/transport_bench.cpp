// Concurrent 4 MiB block downloads on loopback through the desktop transport: throughput paced
// (limiter attached, no limit) against unpaced, and how many connections they open.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "core/api/desktop_transport.h"

namespace {

using namespace std::chrono_literals;

// Starts eight threads per iteration, each fetching one block from an HTTP server in the same
// process, and reads the client's counters at the end. The server answers from one buffer in
// memory, so no disk is involved. One transport serves all iterations, which lets connections be
// reused between rounds. The benchmark's argument decides whether a limiter is attached and, with
// it, which client's counters are read.
constexpr size_t block_size = 4 << 20;
constexpr int senders = 8;

class BlockServer {
public:
    BlockServer()
        : m_block(block_size, 'b')
    {
        // libcurl takes proxies from these variables, and a proxy would come between the client
        // and the loopback server.
        for (char const* name : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
            unsetenv(name);
        // The server closes a connection after this many requests, so a high bound leaves reuse to
        // the client.
        m_server.set_keep_alive_max_count(100000);
        // A worker stays with its connection while that is kept alive; 16 workers allow two
        // connections per sender. The server takes ownership of the pool.
        m_server.new_task_queue = [] { return new httplib::ThreadPool(2 * senders); };
        m_server.Get(R"(/v1/blocks/(\w+)/(\w+))", [this](auto const&, httplib::Response& response) {
            response.set_content(m_block, "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~BlockServer()
    {
        // Stopping makes the listening call return; without it the join would wait forever.
        m_server.stop();
        m_thread.join();
    }
    std::string url(int sender) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/v1/blocks/ns" + std::to_string(sender % 2) + "/h" + std::to_string(sender);
    }

private:
    std::string m_block;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

void BM_ConcurrentBlockGets(benchmark::State& state)
{
    bool const paced = state.range(0) == 1;
    BlockServer server;
    auto built = drive::api_client();
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    drive::DesktopTransport transport = paced ? drive::with_limiter(std::move(*built), std::make_shared<drive::Limiter>()) : std::move(*built);

    std::atomic<int> failures { 0 };
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int sender = 0; sender < senders; ++sender) {
            threads.emplace_back([&, sender] {
                auto answer = transport.send(drive::ApiRequest(drive::HttpMethod::Get, server.url(sender)));
                if (!answer || answer->status != 200 || answer->body.size() != block_size)
                    ++failures;
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    drive::CurlClient const& client = paced ? transport.block_read_client() : transport.client();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * senders * block_size));
    state.counters["requests"] = static_cast<double>(client.exchanges());
    state.counters["connections"] = static_cast<double>(client.connections_opened());
    state.counters["failures"] = failures.load();
}
// Real time is used because the transfers run on other threads, whose CPU time the main thread's
// clock does not show.
BENCHMARK(BM_ConcurrentBlockGets)->ArgName("paced")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}
