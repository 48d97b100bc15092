// The session store's token path: answering from memory under contention, and a storm of
// callers at expiry that must cost one refresh.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "core/api/desktop_transport.h"
#include "desktop/session/session_store.h"
#include "devservice/dev_service_fixture.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/recording_transport.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace drive;

// Runs `body(thread index)` on `count` threads started once, every time run() is called, and
// returns when all have finished. Start and finish are atomics the threads wait on together, so
// the crew itself adds no queue on a lock to what is measured.
class ThreadCrew {
public:
    ThreadCrew(int count, std::function<void(int)> body)
        : m_body(std::move(body))
    {
        for (int index = 0; index < count; ++index)
            m_threads.emplace_back([this, index] { work(index); });
    }

    ~ThreadCrew()
    {
        m_stopping.store(true);
        m_round.fetch_add(1);
        m_round.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    void run()
    {
        m_running.store(int(m_threads.size()));
        m_round.fetch_add(1);
        m_round.notify_all();
        for (int running = m_running.load(); running != 0; running = m_running.load())
            m_running.wait(running);
    }

private:
    void work(int index)
    {
        uint32_t seen = 0;
        for (;;) {
            m_round.wait(seen);
            seen = m_round.load();
            if (m_stopping.load())
                return;
            m_body(index);
            if (m_running.fetch_sub(1) == 1)
                m_running.notify_one();
        }
    }

    std::function<void(int)> m_body;
    std::atomic<uint32_t> m_round { 0 };
    std::atomic<int> m_running { 0 };
    std::atomic<bool> m_stopping { false };
    std::vector<std::thread> m_threads;
};

// Never used by the memory benchmark: a token that is still valid needs no request.
class NoTransport final : public HttpTransport {
public:
    Result<ApiResponse> send(ApiRequest) override { return std::unexpected(CoreError::offline("no network in this benchmark")); }
};

std::unique_ptr<SessionStore> make_store(std::filesystem::path const& folder, std::string const& base,
    std::shared_ptr<HttpTransport> transport, std::function<int64_t()> clock)
{
    auto secrets = std::make_unique<SecretStore>(folder / "session.json", std::make_shared<test::FakeKeychain>());
    return std::make_unique<SessionStore>(std::move(secrets), folder, base, "0.1.0", std::move(transport), std::move(clock));
}

constexpr int memory_threads = 8;
constexpr int calls_per_thread = 20'000;

// 8 threads taking a valid token from memory, against 8 threads copying a text of the same
// length under one mutex. ratio = token time / baseline time.
void BM_TokenFromMemory(benchmark::State& state)
{
    test::TemporaryFolder folder;
    auto store = make_store(folder.path(), "https://api.example", std::make_shared<NoTransport>(), now_ms);
    std::string const token(43, 'a'); // the length of a 256-bit token in base64url
    if (!store->store(WebSession { token, "refresh", 3600, "device", WebUser { "user" } })) {
        state.SkipWithError("could not store the session");
        return;
    }

    std::mutex baseline_lock;
    std::string const baseline_text = token;
    std::atomic<size_t> sink { 0 };
    ThreadCrew baseline(memory_threads, [&](int) {
        size_t length = 0;
        for (int call = 0; call < calls_per_thread; ++call) {
            std::string copy;
            {
                std::lock_guard lock(baseline_lock);
                copy = baseline_text;
            }
            length += copy.size();
        }
        sink += length;
    });
    ThreadCrew subject(memory_threads, [&](int) {
        size_t length = 0;
        for (int call = 0; call < calls_per_thread; ++call)
            length += store->token()->size();
        sink += length;
    });

    auto total = bench::run_in_turn(state, [&] { baseline.run(); }, [&] { subject.run(); });
    benchmark::DoNotOptimize(sink.load());
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["ns_per_token"] = total.subject * 1e9 / (double(state.iterations()) * memory_threads * calls_per_thread);
}
BENCHMARK(BM_TokenFromMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

constexpr int storm_threads = 64;

// 64 threads asking for a token at the moment it expires, against one refresh_session call
// timed in the same iteration (on a second device, so both keep rotating their own tokens).
// ratio = storm time / single refresh time; refreshes_per_storm must be 1. The argument is a
// latency in ms the development service adds to every refresh, as a network would: on
// loopback a refresh takes well under a millisecond, about what waking 63 waiting threads
// costs, and BM_StormHarness measures that part alone.
void BM_RefreshStorm(benchmark::State& state)
{
    auto service = dev::DevServiceFixture::start();
    if (!service) {
        state.SkipWithError(service.error().to_string().c_str());
        return;
    }
    auto alice = (*service)->sign_in("alice");
    auto bob = (*service)->sign_in("bob");
    auto transport = api_client();
    if (!alice || !bob || !transport) {
        state.SkipWithError("could not sign in");
        return;
    }
    if (state.range(0) > 0) {
        dev::Fault latency;
        latency.method = "POST";
        latency.path = "/v1/auth/refresh";
        latency.latency_ms = state.range(0);
        if (!(*service)->add_fault(latency)) {
            state.SkipWithError("could not add the latency");
            return;
        }
    }
    auto desktop = std::make_shared<DesktopTransport>(std::move(*transport));
    auto wire = std::make_shared<test::RecordingTransport>(desktop);
    std::string const base = (*service)->base_url();

    test::TemporaryFolder folder;
    std::atomic<int64_t> wall { now_ms() };
    auto store = make_store(folder.path(), base, wire, [&] { return wall.load(); });
    WebSession signed_in { alice->access_token, alice->refresh_token, 3600, alice->device_id.to_string(),
        WebUser { alice->user_id.to_string() } };
    if (!store->store(signed_in)) {
        state.SkipWithError("could not store the session");
        return;
    }

    std::atomic<int> failures { 0 };
    ThreadCrew storm(storm_threads, [&](int) {
        if (!store->token())
            ++failures;
    });
    std::string bob_refresh = bob->refresh_token;

    auto total = bench::run_in_turn(
        state,
        [&] {
            auto answer = refresh_session(*desktop, base, bob_refresh, std::string("0.1.0"));
            if (answer)
                bob_refresh = answer->refresh_token;
            else
                ++failures;
        },
        [&] {
            wall += 2 * 3600 * 1000; // every token held has expired
            storm.run();
        });

    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["refreshes_per_storm"] = double(wire->count(HttpMethod::Post, "/v1/auth/refresh")) / double(state.iterations());
    state.counters["failures"] = failures.load();
}
BENCHMARK(BM_RefreshStorm)->ArgName("latency_ms")->Arg(0)->Arg(5)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(3)->ReportAggregatesOnly(true);

// Only waking the 64 threads and collecting them: the storm's fixed cost on this machine.
void BM_StormHarness(benchmark::State& state)
{
    ThreadCrew crew(storm_threads, [](int) { });
    for (auto _ : state)
        crew.run();
}
BENCHMARK(BM_StormHarness)->UseRealTime()->Unit(benchmark::kMicrosecond);

}
