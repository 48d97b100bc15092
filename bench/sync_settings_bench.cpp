// Loading and saving sync.json with 1000 bindings against reading and writing the same text
// with the general JSON reader and writer in the same run (goal: at most 3x). The save is
// durable (file and folder flushed); DRIVE_BENCH_DIR picks the disk (default /tmp).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "core/util/json.h"
#include "desktop/sync/sync_config.h"

namespace drive {
namespace {

// Times a settings round trip on a thousand generated bindings. One benchmark loads and saves the
// file on disk, the other parses and writes text in memory, and both alternate with the general
// JSON code on the same text. That text comes from sync_config_text, so the baseline handles
// exactly what the settings writer produces. The file must be saved once before the timed part,
// because each turn loads it before writing it again.
SyncConfig thousand_bindings()
{
    SyncConfig config;
    for (int i = 0; i < 1000; ++i) {
        Binding binding;
        binding.server = "https://api.tarvik.example";
        binding.account = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
        char ns[40];
        std::snprintf(ns, sizeof ns, "0190a1b2-c3d4-7e5f-8a9b-%012d", i);
        binding.namespace_id = ns;
        binding.organization_id = "0190a1b2-c3d4-7e5f-8a9b-222222222222";
        binding.kind = i == 0 ? "personal" : "team";
        // Binding 0 is the personal one and keeps its drive name unset.
        if (i != 0)
            binding.drive_name = "Team drive " + std::to_string(i);
        binding.folder = "/home/someone/Tarvik Drive/Acme \u2013 Team drive " + std::to_string(i);
        // The flags follow the index so that both values occur: 143 bindings have a notice and 334
        // are disabled.
        binding.notice = i % 7 == 0;
        binding.enabled = i % 3 != 0;
        config.bindings.push_back(std::move(binding));
    }
    config.mark_set_up("https://api.tarvik.example", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    config.stream_cache_bytes = int64_t(1) << 34;
    return config;
}

// Made on first use, removed when the process ends.
struct BenchFolder {
    BenchFolder()
    {
        char const* base = std::getenv("DRIVE_BENCH_DIR");
        path = std::filesystem::path(base ? base : "/tmp") / ("sync-settings-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
    }
    ~BenchFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

std::filesystem::path const& bench_folder()
{
    static BenchFolder folder;
    return folder.path;
}

void BM_LoadAndSaveThousandBindings(benchmark::State& state)
{
    auto config = thousand_bindings();
    auto text = sync_config_text(config).value();
    auto path = bench_folder() / "sync.json";
    if (!save_sync_config(config, path))
        std::abort();
    // This side works on text already in memory, while the subject also reads and writes the file,
    // so the ratio includes the cost of the disk.
    auto baseline = [&] {
        auto parsed = parse_json(text);
        if (!parsed)
            std::abort();
        auto written = write_json(OrderedJson(*parsed));
        benchmark::DoNotOptimize(written.data());
    };
    auto subject = [&] {
        auto loaded = load_sync_config(path);
        // The count is checked as well as the problem, so a load that yields fewer bindings stops
        // the run instead of looking fast.
        if (loaded.problem || loaded.config.bindings.size() != 1000)
            std::abort();
        if (!save_sync_config(loaded.config, path))
            std::abort();
    };
    auto total = bench::run_in_turn(state, baseline, subject);
    state.counters["ratio"] = total.subject / total.baseline;
    // Seconds over all iterations become milliseconds for one: 0.5 s over 100 iterations is 5 ms.
    state.counters["baseline_ms"] = total.baseline * 1e3 / double(state.iterations());
    state.counters["subject_ms"] = total.subject * 1e3 / double(state.iterations());
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_LoadAndSaveThousandBindings)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same without the disk: the strict reader and the pretty writer alone.
void BM_ParseAndWriteThousandBindings(benchmark::State& state)
{
    auto text = sync_config_text(thousand_bindings()).value();
    auto baseline = [&] {
        auto written = write_json(OrderedJson(parse_json(text).value()));
        benchmark::DoNotOptimize(written.data());
    };
    auto subject = [&] {
        // value() throws on an error, so a text the strict reader refuses ends the run instead of
        // being timed.
        auto parsed = parse_sync_config(text).value();
        auto written = sync_config_text(parsed).value();
        benchmark::DoNotOptimize(written.data());
    };
    auto total = bench::run_in_turn(state, baseline, subject);
    state.counters["ratio"] = total.subject / total.baseline;
}
BENCHMARK(BM_ParseAndWriteThousandBindings)->UseManualTime()->Unit(benchmark::kMillisecond);

}
}
