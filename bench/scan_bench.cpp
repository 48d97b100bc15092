// A rescan of an unchanged tree of 100 000 files (DRIVE_SCAN_BENCH_FILES to change the count)
// against `find DIR -printf '%s %T@\n'` over the same tree in the same run (goal: at most 2x).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "bench/run_command.h"
#include "core/scan/local_tree_scanner.h"

namespace drive {
namespace {

// The tree and its first scan's index, built once and removed when the process ends.
class BenchTree {
public:
    static BenchTree& get()
    {
        static BenchTree tree;
        return tree;
    }
    ~BenchTree() { std::filesystem::remove_all(root.path); }

    LocalRoot root;
    Uuid root_id = new_id();
    ScanIndex index;
    size_t files = 100000;

private:
    BenchTree()
    {
        if (char const* count = std::getenv("DRIVE_SCAN_BENCH_FILES"))
            files = std::strtoull(count, nullptr, 10);
        char const* folder = std::getenv("DRIVE_BENCH_DIR");
        root.path = std::string(folder ? folder : "/tmp") + "/scan-bench-" + std::to_string(getpid());
        mkdir(root.path.c_str(), 0700);
        // Old enough not to count as being written.
        struct timespec times[2] = { { 0, UTIME_OMIT }, { time(nullptr) - 3600, 0 } };
        size_t per_folder = 1000;
        for (size_t i = 0; i < files; ++i) {
            auto folder_path = root.path + "/folder " + std::to_string(i / per_folder / 100) + "/sub " + std::to_string(i / per_folder);
            if (i % per_folder == 0)
                std::filesystem::create_directories(folder_path);
            auto path = folder_path + "/document " + std::to_string(i) + ".txt";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            auto content = "file number " + std::to_string(i);
            if (::write(fd, content.data(), content.size()) != ssize_t(content.size()))
                std::abort();
            futimens(fd, times);
            close(fd);
        }
        auto first = scan_local_tree(root, root_id, {});
        if (!first || first->hashed != files)
            std::abort();
        index = std::move(first->index);
    }
};

void run_rescan()
{
    auto& tree = BenchTree::get();
    auto result = scan_local_tree(tree.root, tree.root_id, tree.index);
    if (!result || result->hashed != 0 || result->index.size() != tree.index.size())
        std::abort();
    benchmark::DoNotOptimize(result->nodes.data());
}

void run_find()
{
    if (!bench::run_quietly({ "find", BenchTree::get().root.path, "-printf", "%s %T@\\n" }))
        std::abort();
}

void BM_Rescan(benchmark::State& state)
{
    BenchTree::get();
    for (auto _ : state)
        state.SetIterationTime(bench::seconds_of(run_rescan));
    state.counters["files"] = double(BenchTree::get().files);
}

void BM_Find(benchmark::State& state)
{
    BenchTree::get();
    for (auto _ : state)
        state.SetIterationTime(bench::seconds_of(run_find));
}

// Both in turn within each iteration; the counter is the rescan's time over find's.
void BM_RescanVsFind(benchmark::State& state)
{
    BenchTree::get();
    auto paired = bench::run_in_turn(state, run_find, run_rescan);
    state.counters["rescan_over_find"] = paired.subject / paired.baseline;
}

BENCHMARK(BM_Rescan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Find)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RescanVsFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}
}
