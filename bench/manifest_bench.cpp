// Content manifests of a 1 GiB file in the page cache, against one single-threaded BLAKE3 pass over
// the same bytes with the same library (goal: at least 0.5x its throughput) and against
// b3sum --num-threads 1, both in the same run, with the chunker and BLAKE3 alone.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "bench/random_file.h"
#include "bench/run_command.h"
#include "core/manifest/content_manifest.h"
#include "core/manifest/fastcdc.h"
#include "core/manifest/local_file.h"

namespace drive {
namespace {

constexpr size_t file_size = size_t(1) << 30;

// One pseudo-random file for the whole run, removed when the process ends.
class BenchFile {
public:
    static BenchFile& get()
    {
        static BenchFile file;
        return file;
    }
    std::string const& path() const { return m_path; }
    ~BenchFile() { std::remove(m_path.c_str()); }

private:
    BenchFile()
    {
        m_path = bench::bench_file_path("manifest-bench");
        bench::write_random_file(m_path, file_size);
        // Read once so every run finds it in the page cache.
        auto warm = chunk_and_hash_file(m_path);
        if (!warm)
            std::abort();
    }
    std::string m_path;
};

void run_b3sum()
{
    if (!bench::run_quietly({ "b3sum", "--num-threads", "1", BenchFile::get().path() }))
        std::abort();
}

void run_manifest()
{
    auto manifest = chunk_and_hash_file(BenchFile::get().path());
    if (!manifest || manifest->size != file_size)
        std::abort();
    benchmark::DoNotOptimize(manifest->content_hash);
}

// Reading and cutting only, with the same window handling as content_manifest.
void run_chunker()
{
    auto chunker = *FastCdc::create(chunk_min_size, chunk_avg_size, chunk_max_size);
    auto file = *open_regular_file_at(AT_FDCWD, BenchFile::get().path());
    size_t capacity = 2 * chunk_max_size;
    std::unique_ptr<uint8_t[]> window(new uint8_t[capacity]);
    size_t start = 0, end = 0, blocks = 0;
    bool ended = false;
    while (true) {
        while (!ended && end - start < chunk_max_size) {
            if (end == capacity) {
                std::memmove(window.get(), window.get() + start, end - start);
                end -= start;
                start = 0;
            }
            size_t count = *read_some(file.get(), { window.get() + end, capacity - end });
            ended = count == 0;
            end += count;
        }
        if (start == end)
            break;
        start += chunker.cut({ window.get() + start, std::min<size_t>(end - start, chunk_max_size) });
        ++blocks;
    }
    benchmark::DoNotOptimize(blocks);
}

void run_blake3()
{
    auto file = *open_regular_file_at(AT_FDCWD, BenchFile::get().path());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk_max_size]);
    Blake3Hasher hasher;
    while (size_t count = *read_some(file.get(), { buffer.get(), chunk_max_size }))
        hasher.update(std::span<uint8_t const>(buffer.get(), count));
    benchmark::DoNotOptimize(hasher.finish());
}

// Cut points alone over bytes already in memory (no reads, no hashing).
void BM_CutInMemory(benchmark::State& state)
{
    auto chunker = *FastCdc::create(chunk_min_size, chunk_avg_size, chunk_max_size);
    std::vector<uint8_t> bytes(256 << 20);
    uint64_t value = 1;
    for (auto& byte : bytes) {
        value = value * 6364136223846793005 + 1442695040888963407;
        byte = uint8_t(value >> 56);
    }
    for (auto _ : state) {
        size_t blocks = 0;
        for (size_t offset = 0; offset < bytes.size(); ++blocks)
            offset += chunker.cut(std::span(bytes).subspan(offset, std::min<size_t>(bytes.size() - offset, chunk_max_size)));
        benchmark::DoNotOptimize(blocks);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CutInMemory)->Unit(benchmark::kMillisecond);

void timed(benchmark::State& state, void (*body)())
{
    BenchFile::get();
    for (auto _ : state)
        state.SetIterationTime(bench::seconds_of(body));
    state.SetBytesProcessed(int64_t(state.iterations() * file_size));
}

void BM_B3sumOneThread(benchmark::State& state) { timed(state, run_b3sum); }
void BM_ContentManifest(benchmark::State& state) { timed(state, run_manifest); }
void BM_ChunkerOnly(benchmark::State& state) { timed(state, run_chunker); }
void BM_Blake3Only(benchmark::State& state) { timed(state, run_blake3); }

// Both in turn within each iteration, alternating which goes first; the ratio is the manifest's
// throughput as a fraction of b3sum's.
void BM_ManifestVsB3sum(benchmark::State& state)
{
    BenchFile::get();
    auto paired = bench::run_in_turn(state, run_b3sum, run_manifest);
    auto [b3sum_seconds, manifest_seconds] = std::pair(paired.baseline, paired.subject);
    bench::report_ratio(state, "manifest-vs-b3sum", paired.speed_ratios());
    state.counters["b3sum_GBps"] = double(state.iterations() * file_size) / b3sum_seconds / 1e9;
    state.counters["manifest_GBps"] = double(state.iterations() * file_size) / manifest_seconds / 1e9;
}

// The same with the library's own single-threaded pass (the file read through one block-sized
// buffer) as the yardstick: what the manifest adds to hashing the bytes once.
void BM_ManifestVsBlake3(benchmark::State& state)
{
    BenchFile::get();
    auto paired = bench::run_in_turn(state, run_blake3, run_manifest);
    auto [blake3_seconds, manifest_seconds] = std::pair(paired.baseline, paired.subject);
    bench::report_ratio(state, "manifest-vs-blake3", paired.speed_ratios());
    state.counters["blake3_GBps"] = double(state.iterations() * file_size) / blake3_seconds / 1e9;
    state.counters["manifest_GBps"] = double(state.iterations() * file_size) / manifest_seconds / 1e9;
}

BENCHMARK(BM_B3sumOneThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ContentManifest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChunkerOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Blake3Only)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ManifestVsB3sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ManifestVsBlake3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}
}
