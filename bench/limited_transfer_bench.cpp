// Block uploads and downloads on loopback through the desktop transport under a bandwidth limit,
// four at a time as the executor's workers send them: the rate achieved against the limit
// (ratio), with the same transfer unlimited in the same run as the baseline that shows the limit,
// not the machine, is what binds.
#include <algorithm>
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/paired_timing.h"
#include "core/api/desktop_transport.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t block_size = 1 << 20; // the chunker's average block
constexpr int workers = 4;             // the executor's transfer workers
constexpr double seconds_per_run = 4;
constexpr size_t most_blocks = 96; // keeps the fast limits, which fall short of their figure, short

class BlockGateway {
public:
    BlockGateway()
        : m_block(block_size, 'b')
    {
        for (char const* name : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
            unsetenv(name);
        m_server.set_keep_alive_max_count(100000);
        m_server.set_payload_max_length(8 << 20);
        m_server.new_task_queue = [] { return new httplib::ThreadPool(2 * workers); };
        m_server.Get(R"(/v1/blocks/(\w+)/(\w+))", [this](auto const&, httplib::Response& response) {
            response.set_content(m_block, "application/octet-stream");
        });
        m_server.Put(R"(/v1/blocks/(\w+)/(\w+))", [](httplib::Request const& request, httplib::Response& response) {
            response.status = request.body.size() == block_size ? 201 : 400;
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~BlockGateway()
    {
        m_server.stop();
        m_thread.join();
    }
    BlockGateway(BlockGateway const&) = delete;
    BlockGateway& operator=(BlockGateway const&) = delete;

    std::string url(size_t block) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/v1/blocks/drive/b" + std::to_string(block);
    }

private:
    std::string m_block;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// Moves `blocks` blocks with `workers` threads, each taking every workers-th block; counts the
// transfers that did not end with the whole block.
int transfer(drive::DesktopTransport& transport, BlockGateway const& gateway, bool upload, size_t blocks)
{
    std::string const body(block_size, 'u');
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int worker = 0; worker < workers; ++worker) {
        threads.emplace_back([&, worker] {
            for (size_t block = size_t(worker); block < blocks; block += workers) {
                drive::ApiRequest request(upload ? drive::HttpMethod::Put : drive::HttpMethod::Get, gateway.url(block));
                if (upload)
                    request.body = body;
                auto answer = transport.send(std::move(request));
                bool whole = answer && (upload ? answer->status == 201 : answer->status == 200 && answer->body.size() == block_size);
                if (!whole)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    return failures.load();
}

drive::DesktopTransport paced_transport(std::shared_ptr<drive::Limiter> limiter)
{
    auto built = drive::api_client();
    if (!built)
        std::abort();
    return drive::with_limiter(std::move(*built), std::move(limiter));
}

void BM_LimitedTransfer(benchmark::State& state)
{
    bool const upload = state.range(0) == 1;
    int64_t const limit = state.range(1);
    size_t const blocks = std::clamp<size_t>(size_t(double(limit) * seconds_per_run / double(block_size)), workers, most_blocks);
    BlockGateway gateway;
    int failures = 0;
    auto total = drive::bench::run_in_turn(
        state,
        [&] {
            // The baseline: the same transfer through a limiter with no limit.
            auto transport = paced_transport(std::make_shared<drive::Limiter>());
            failures += transfer(transport, gateway, upload, blocks);
        },
        [&] {
            auto limiter = std::make_shared<drive::Limiter>();
            (void)limiter->set_limits(upload ? limit : 0, upload ? 0 : limit);
            auto transport = paced_transport(limiter);
            failures += transfer(transport, gateway, upload, blocks);
        });
    double const bytes = double(blocks * block_size) * double(state.iterations());
    double const achieved = bytes / total.subject;
    state.counters["limit_Bps"] = double(limit);
    state.counters["achieved_Bps"] = achieved;
    state.counters["ratio"] = achieved / double(limit);
    state.counters["unlimited_Bps"] = bytes / total.baseline;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_LimitedTransfer)
    ->ArgNames({ "upload", "limit" })
    ->ArgsProduct({ { 1, 0 }, { 1'000'000, 10'000'000, 30'000'000, 100'000'000 } })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}
