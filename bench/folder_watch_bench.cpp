// The full-sync drive's folder watcher: watching a tree of 10 000 folders against a plain
// recursive walk of the same tree in the same run (goal: at most 2x); wake-ups of its thread
// while nothing changes (goal: none); commands sent for 10 000 new files (goal: one per read
// batch, at most 100). DRIVE_BENCH_DIR picks the disk (default /tmp).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "desktop/sync/local_watch.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 100 folders of 100 folders each, made once, removed when the process ends.
struct BenchTree {
    BenchTree()
    {
        char const* base = std::getenv("DRIVE_BENCH_DIR");
        root = fs::path(base ? base : "/tmp") / ("folder-watch-bench-" + std::to_string(getpid()));
        for (int i = 0; i < 100; ++i) {
            for (int j = 0; j < 100; ++j)
                fs::create_directories(root / ("folder " + std::to_string(i)) / ("sub " + std::to_string(j)));
        }
    }
    ~BenchTree() { fs::remove_all(root); }
    fs::path root;
    static BenchTree& get()
    {
        static BenchTree tree;
        return tree;
    }
};

size_t plain_walk(fs::path const& root)
{
    size_t folders = 1;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        folders += it->is_directory() && !it->is_symlink();
    return folders;
}

void BM_WatchTenThousandFolders(benchmark::State& state)
{
    auto const& root = BenchTree::get().root;
    size_t walked = 0;
    size_t watched = 0;
    auto baseline = [&] { walked = plain_walk(root); };
    auto subject = [&] {
        auto watcher = FsWatcher::create("fs-watch-bench", [](auto const&) { }).value();
        if (!watcher->watch(root))
            std::abort();
        watched = watcher->watch_count();
    };
    auto total = bench::run_in_turn(state, baseline, subject);
    if (walked != watched)
        state.SkipWithError("the watcher missed folders");
    state.counters["folders"] = double(watched);
    state.counters["ratio"] = total.subject / total.baseline;
}
BENCHMARK(BM_WatchTenThousandFolders)->UseManualTime()->Unit(benchmark::kMillisecond);

// Voluntary context switches of the thread named `name`, or -1.
long switches_of(std::string const& name)
{
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:"))
                return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

void BM_IdleWakeUps(benchmark::State& state)
{
    auto const& root = BenchTree::get().root;
    auto watcher = FsWatcher::create("fs-watch-idle", [](auto const&) { }).value();
    if (!watcher->watch(root))
        std::abort();
    std::this_thread::sleep_for(100ms);
    long before = switches_of("fs-watch-idle");
    for (auto _ : state)
        std::this_thread::sleep_for(2s);
    state.counters["idle_wakeups"] = double(switches_of("fs-watch-idle") - before);
}
BENCHMARK(BM_IdleWakeUps)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TenThousandNewFiles(benchmark::State& state)
{
    auto root = BenchTree::get().root / "burst";
    double commands = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(root);
        auto [sender, receiver] = command_channel();
        auto watcher = watch_binding_folder(sender, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();
        if (!watcher->watch(root))
            std::abort();
        state.ResumeTiming();
        for (int i = 0; i < 10000; ++i) {
            auto path = root / ("new file " + std::to_string(i) + ".txt");
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, "content", 7) != 7)
                std::abort();
            ::close(fd);
        }
        // Everything is read once the watcher has been quiet for a while.
        for (;;) {
            auto received = receiver.receive(500ms);
            if (received.status != ReceiveStatus::Command)
                break;
            ++commands;
        }
    }
    state.counters["commands"] = commands / double(state.iterations());
}
BENCHMARK(BM_TenThousandNewFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

}
}
