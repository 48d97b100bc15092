// Limiter throughput without a limit, pacing accuracy and sharing between keys.
#include <atomic>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/bandwidth/limiter.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using drive::Direction;
using drive::Limiter;

// Every acquire in this file asks for this many bytes, and the baseline copies the same amount, so
// the unlimited figures compare directly.
constexpr size_t grant_size = 8192;

// The same copy work with no limiter at all: the baseline of the unlimited runs.
void BM_BaselineCopy(benchmark::State& state)
{
    std::vector<char> source(grant_size, 's');
    std::vector<char> target(grant_size);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), grant_size);
        // Makes the copied bytes count as used; otherwise the optimizer could drop the memcpy and
        // the loop would time nothing.
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * grant_size));
}
BENCHMARK(BM_BaselineCopy)->Threads(8)->UseRealTime();

// The benchmark library runs the body once in each of the 8 threads, so a limiter local to the
// body would never be contended. The static gives them one instance, and its initialization is
// thread-safe.
Limiter& shared_limiter()
{
    static Limiter limiter;
    return limiter;
}

// 8 threads pulling 8192-byte grants through acquire and record, no limit set.
void BM_UnlimitedPull(benchmark::State& state)
{
    // Argument 0 puts all threads on the key "shared"; argument 1 gives each its own, such as
    // "key-3" for thread 3, which separates contention on one key from the cost of the limiter as
    // a whole.
    bool const own_keys = state.range(0) == 1;
    std::string const key = own_keys ? "key-" + std::to_string(state.thread_index()) : "shared";
    std::vector<char> source(grant_size, 's');
    std::vector<char> target(grant_size);
    Limiter& limiter = shared_limiter();
    for (auto _ : state) {
        size_t const grant = *limiter.acquire(key, Direction::Download, grant_size);
        std::memcpy(target.data(), source.data(), grant);
        benchmark::DoNotOptimize(target.data());
        limiter.record(key, Direction::Download, grant);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * grant_size));
}
BENCHMARK(BM_UnlimitedPull)->ArgName("own_keys")->Arg(0)->Arg(1)->Threads(8)->UseRealTime();

// Pulls as fast as allowed under `limit` with `readers` threads of one key for `duration`;
// the rate counts from the first grant, so the one free grant of an idle lane is left out.
double measured_rate(int64_t limit, int readers, std::chrono::milliseconds duration)
{
    // A fresh limiter for each call, so no earlier run affects the pacing. The limit goes in the
    // second, download position, matching the direction the readers acquire.
    Limiter limiter;
    (void)limiter.set_limits(0, limit);
    std::atomic<uint64_t> bytes { 0 };
    std::atomic<bool> stop { false };
    auto const start = SteadyClock::now();
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto grant = limiter.acquire("drive", Direction::Download, grant_size);
                if (!grant)
                    return;
                bytes += *grant;
                limiter.record("drive", Direction::Download, *grant);
            }
        });
    }
    std::this_thread::sleep_for(duration);
    // The count and the clock are read before the readers are told to stop, so bytes granted
    // during shutdown and the time spent joining stay out of the rate.
    uint64_t const moved = bytes.load();
    auto const elapsed = SteadyClock::now() - start;
    stop = true;
    // A reader may be waiting inside acquire, where it cannot see the stop flag. Pausing comes
    // before the joins, and a reader that gets no grant returns. The joins must finish before the
    // locals captured by reference go away.
    limiter.set_paused(true);
    for (auto& thread : threads)
        thread.join();
    // The amount left out is a tenth of the limit, at least 1 byte and at most grant_size: a limit
    // of 100,000 gives 10,000, capped to 8192, while 50,000 would give 5000.
    uint64_t const first_grant = std::min<uint64_t>(grant_size, static_cast<uint64_t>(std::max<int64_t>(limit / 10, 1)));
    double const seconds = std::chrono::duration<double>(elapsed).count();
    // The inner min keeps the unsigned subtraction from wrapping when less than the first grant
    // was moved. For example, 308,192 bytes in 3 seconds gives (308,192 - 8192) / 3 = 100,000
    // bytes per second.
    return static_cast<double>(moved - std::min(moved, first_grant)) / seconds;
}

// A ratio of 1 means the readers together got exactly the limit; below 1 they were held back more
// than it asks.
void BM_Accuracy(benchmark::State& state)
{
    int64_t const limit = state.range(0);
    int const readers = static_cast<int>(state.range(1));
    double rate = 0;
    for (auto _ : state)
        rate = measured_rate(limit, readers, 3s);
    state.counters["limit_Bps"] = static_cast<double>(limit);
    state.counters["measured_Bps"] = rate;
    state.counters["ratio"] = rate / static_cast<double>(limit);
}
// One iteration is enough because each already runs for 3 seconds. Real time is used since the
// main thread mostly sleeps and its CPU time would say little.
BENCHMARK(BM_Accuracy)
    ->ArgNames({ "limit", "readers" })
    ->Args({ 100'000, 1 })
    ->Args({ 100'000, 4 })
    ->Args({ 10'000'000, 1 })
    ->Args({ 10'000'000, 4 })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two keys, two readers each, under one limit: each should get half.
void BM_TwoKeysShare(benchmark::State& state)
{
    int64_t const limit = state.range(0);
    std::array<std::atomic<uint64_t>, 2> bytes {};
    for (auto _ : state) {
        Limiter limiter;
        (void)limiter.set_limits(limit, 0);
        std::atomic<bool> stop { false };
        std::vector<std::thread> threads;
        for (int reader = 0; reader < 4; ++reader) {
            threads.emplace_back([&, reader] {
                // Readers 0 and 2 pull for "a", 1 and 3 for "b"; the same parity picks the byte
                // counter below.
                std::string const key = reader % 2 == 0 ? "a" : "b";
                while (!stop.load()) {
                    auto grant = limiter.acquire(key, Direction::Upload, grant_size);
                    if (!grant)
                        return;
                    bytes[reader % 2] += *grant;
                }
            });
        }
        std::this_thread::sleep_for(2s);
        stop = true;
        limiter.set_paused(true);
        for (auto& thread : threads)
            thread.join();
    }
    // Read after the joins, so the totals are final and include grants that arrived while
    // stopping. An even split gives a_to_b close to 1.
    double const a = static_cast<double>(bytes[0].load());
    double const b = static_cast<double>(bytes[1].load());
    state.counters["key_a_bytes"] = a;
    state.counters["key_b_bytes"] = b;
    state.counters["a_to_b"] = a / b;
}
BENCHMARK(BM_TwoKeysShare)->ArgName("limit")->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}
