// The web client's commands through the dispatcher:
// - 100 000 sync_bandwidth calls through invoke_handler against calling SyncService::bandwidth
//   and writing its JSON directly, in the same run (goal: at most 3x);
// - drop_read of a 1 GiB file: the process's peak resident size grows by at most the file's
//   size plus 64 MiB (the counter peak_over_file_mib);
// - a main command's round trip (sync_bandwidth, from the page to the main thread and back)
//   while 64 cache_report tasks walk a web view cache of 100 000 files, against the same round
//   trip with nothing else running, in the same run (goal: at most 2x at p50 and at p99; the
//   counters ratio_p50 and ratio_p99).
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "desktop/cache/cache_report.h"
#include "desktop/shell/app.h"
#include "desktop/shell/command_table.h"
#include "desktop/shell/drops.h"
#include "desktop/platform/overlay_socket.h"
#include "desktop/shell/overlay_server.h"
#include "desktop/shell/task_pool.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/fake_host.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

struct BenchClient {
    BenchClient()
    {
        char const* base = std::getenv("DRIVE_BENCH_DIR");
        folder = fs::path(base ? base : "/tmp") / ("command-bench-" + std::to_string(getpid()));
        fs::create_directories(folder / "home");
        ::setenv("HOME", (folder / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
        ::setenv("DRIVE_API_URL", "http://127.0.0.1:9", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        settings.arguments = { "tarvik-drive", "--hidden" };
        settings.core.updater.public_key.clear();
        configure_host(host, settings.arguments);
        if (!setup_app(host, settings))
            std::abort();
    }
    ~BenchClient()
    {
        auto state = host.states().find<CoreState>();
        if (state->overlay_socket)
            state->overlay_socket->stop();
        state->overlay_server->stop();
        state->updater->stop();
        fs::remove_all(folder);
    }
    static BenchClient& get()
    {
        static BenchClient client;
        return client;
    }

    fs::path folder;
    RunSettings settings;
    test::FakeHost host;
};

void BM_BandwidthThroughTheDispatcher(benchmark::State& state)
{
    auto& client = BenchClient::get();
    auto core = client.host.states().find<CoreState>();
    constexpr int calls = 100'000;
    std::string last;
    HostCall call { "sync_bandwidth", HostCall::BodyKind::Json, "{}" };
    auto total = bench::run_in_turn(
        state,
        [&] {
            for (int i = 0; i < calls; ++i) {
                last = write_json(limits_json(core->sync->controls().bandwidth()));
                benchmark::DoNotOptimize(last.data());
            }
        },
        [&] {
            for (int i = 0; i < calls; ++i) {
                auto reply = std::make_shared<CallReply>([&](CallAnswer answer) { last = std::move(answer.text); });
                invoke_handler(client.host, call, reply);
                benchmark::DoNotOptimize(last.data());
            }
        });
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["direct_ns_per_call"] = total.baseline / state.iterations() / calls * 1e9;
    state.counters["dispatched_ns_per_call"] = total.subject / state.iterations() / calls * 1e9;
}
BENCHMARK(BM_BandwidthThroughTheDispatcher)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

long peak_resident_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_DropReadOfOneGiB(benchmark::State& state)
{
    auto& client = BenchClient::get();
    auto path = client.folder / "one-gib.bin";
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(1 << 20, 'd');
        for (int i = 0; i < 1024; ++i) {
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size()))
                std::abort();
        }
        ::close(fd);
    }
    auto drops = client.host.states().find<Drops>();
    auto pool = client.host.states().find<TaskPool>();
    long before = peak_resident_kib();
    for (auto _ : state) {
        accept_dropped_paths(client.host, *drops, { path.string() });
        auto items = drops->take();
        size_t received = 0;
        {
            auto reply = std::make_shared<CallReply>([&](CallAnswer answer) { received = answer.text.size(); });
            invoke_handler(client.host, HostCall { "drop_read", HostCall::BodyKind::Json, "{\"id\":\"" + items.at(0).id + "\"}" }, reply);
        }
        pool->wait_idle();
        if (received != size_t(1) << 30)
            state.SkipWithError("the file was not read whole");
    }
    long grown_mib = (peak_resident_kib() - before) / 1024;
    state.counters["peak_growth_mib"] = double(grown_mib);
    state.counters["peak_over_file_mib"] = double(grown_mib - 1024);
    fs::remove(path);
}
BENCHMARK(BM_DropReadOfOneGiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The host's main thread as a loop: calls are posted to it and it wakes to dispatch them, as a
// window's message loop does.
class MainLoop {
public:
    explicit MainLoop(AppHost& host)
        : m_host(host)
        , m_thread([this] { run(); })
    {
    }
    ~MainLoop()
    {
        {
            std::lock_guard guard(m_lock);
            m_closing = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void deliver(HostCall call, std::shared_ptr<CallReply> reply)
    {
        run([this, call = std::move(call), reply = std::move(reply)]() mutable { invoke_handler(m_host, call, std::move(reply)); });
    }
    void run(std::function<void()> job)
    {
        {
            std::lock_guard guard(m_lock);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

private:
    void run()
    {
        std::unique_lock guard(m_lock);
        while (true) {
            m_wake.wait(guard, [&] { return m_closing || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            guard.unlock();
            job();
            guard.lock();
        }
    }

    AppHost& m_host;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs; // guarded by m_lock
    bool m_closing = false;                   // guarded by m_lock
    std::thread m_thread;
};

// What the page waits for: one answer.
struct Answer {
    std::mutex lock;
    std::condition_variable arrived;
    bool done = false; // guarded by lock
};

// One round trip of sync_bandwidth as the page sees it, in microseconds.
double round_trip_us(MainLoop& loop)
{
    static HostCall const call { "sync_bandwidth", HostCall::BodyKind::Json, "{}" };
    auto answer = std::make_shared<Answer>();
    auto started = std::chrono::steady_clock::now();
    loop.deliver(call, std::make_shared<CallReply>([answer](CallAnswer) {
        std::lock_guard guard(answer->lock);
        answer->done = true;
        answer->arrived.notify_one();
    }));
    std::unique_lock guard(answer->lock);
    answer->arrived.wait(guard, [&] { return answer->done; });
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// 100 000 files of 1 KiB in 100 folders of the web view's cache, made once.
void make_large_cache(fs::path const& webview)
{
    auto cache = webview / "cache";
    if (fs::exists(cache / "99" / "999"))
        return;
    std::string kib(1024, 'c');
    for (int folder = 0; folder < 100; ++folder) {
        auto path = cache / std::to_string(folder);
        fs::create_directories(path);
        for (int file = 0; file < 1000; ++file) {
            int fd = ::open((path / std::to_string(file)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, kib.data(), kib.size()) != ssize_t(kib.size()))
                std::abort();
            ::close(fd);
        }
    }
}

void BM_MainCommandWhileReportsWalk(benchmark::State& state)
{
    auto& client = BenchClient::get();
    auto core = client.host.states().find<CoreState>();
    auto pool = client.host.states().find<TaskPool>();
    make_large_cache(core->webview_data_dir.value());
    constexpr int in_flight = 64;
    constexpr int samples = 2000;
    // The page asks about as often as a busy window would.
    constexpr auto pause = std::chrono::microseconds(500);
    MainLoop loop(client.host);
    std::vector<double> idle;
    std::vector<double> busy;
    std::atomic<int> finished = 0;
    std::atomic<int> partial = 0;
    int started = 0;
    HostCall const report { "cache_report", HostCall::BodyKind::Json, "{}" };
    // 1: the command as the page sends it. 0: for comparison, every report a walk of its own on
    // the task pool.
    bool through_command = state.range(0) == 1;
    CacheLocations locations { .stores_folder = core->data_dir / "stores" };
    locations.webview_folder = core->webview_data_dir;
    auto start_report = [&] {
        ++started;
        auto reply = std::make_shared<CallReply>([&](CallAnswer answer) {
            if (answer.text.find("\"partial\":true") != std::string::npos)
                partial++;
            finished++;
        });
        if (through_command) {
            loop.deliver(report, std::move(reply));
        } else {
            loop.run([&, reply = std::move(reply)]() mutable {
                run_task(client.host, "cache_report", std::move(reply),
                    [&]() -> CommandReply { return cache_report_json(cache_report_entries(locations)); });
            });
        }
    };
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            idle.push_back(round_trip_us(loop));
            std::this_thread::sleep_for(pause);
        }
        for (int i = 0; i < in_flight; ++i)
            start_report();
        for (int i = 0; i < samples; ++i) {
            busy.push_back(round_trip_us(loop));
            // Every report that ended is followed by another: 64 walk all the time.
            while (started - finished.load() < in_flight)
                start_report();
            std::this_thread::sleep_for(pause);
        }
        while (finished.load() < started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pool->wait_idle();
    }
    double idle_p50 = percentile(idle, 0.5), idle_p99 = percentile(idle, 0.99);
    double busy_p50 = percentile(busy, 0.5), busy_p99 = percentile(busy, 0.99);
    state.counters["idle_p50_us"] = idle_p50;
    state.counters["idle_p99_us"] = idle_p99;
    state.counters["busy_p50_us"] = busy_p50;
    state.counters["busy_p99_us"] = busy_p99;
    state.counters["ratio_p50"] = busy_p50 / idle_p50;
    state.counters["ratio_p99"] = busy_p99 / idle_p99;
    state.counters["reports"] = double(finished.load());
    state.counters["partial_reports"] = double(partial.load());
}
BENCHMARK(BM_MainCommandWhileReportsWalk)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}
}
