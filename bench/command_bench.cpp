// The web client's commands through the dispatcher:
// - 100 000 sync_bandwidth calls through invoke_handler against calling SyncService::bandwidth
//   and writing its JSON directly, in the same run (goal: at most 3x);
// - drop_read of a 1 GiB file: the process's peak resident size grows by at most the file's
//   size plus 64 MiB (the counter peak_over_file_mib).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "desktop/shell/app.h"
#include "desktop/shell/command_table.h"
#include "desktop/shell/drops.h"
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
                last = write_json(limits_json(core->sync->bandwidth()));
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

}
}
