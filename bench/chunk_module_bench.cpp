// The web client's chunk module (the core's chunker compiled to WebAssembly, run by V8 in Node.js
// as the worker runs it in Chromium) against the native manifest of the same 256 MiB file in the
// same run: the one-thread manifest (the same code natively, with the library's SIMD BLAKE3) and
// the threaded pipeline. The module's BLAKE3 is the portable C while the native library picks the
// processor's SIMD code, so the ratio to the one-thread manifest is the chunker's and hashing's
// cost in WebAssembly against the best this machine does.
// Needs the built module (scripts/web wasm; DRIVE_CORE_WASM names another) and Node.js 22
// (DRIVE_NODE, else build/tools/node/bin/node, else node).
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/paired_timing.h"
#include "bench/random_file.h"
#include "core/manifest/content_manifest.h"
#include "core/manifest/local_file.h"
#include "core/manifest/sequential_manifest.h"
#include "core/util/json.h"

namespace drive {
namespace {

constexpr size_t file_size = size_t(256) << 20;
std::string const source_dir = DRIVE_SOURCE_DIR;

std::string environment_or(char const* name, std::string fallback)
{
    char const* value = std::getenv(name);
    return value && *value ? value : fallback;
}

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
        m_path = bench::bench_file_path("chunk-module-bench");
        bench::write_random_file(m_path, file_size);
    }
    std::string m_path;
};

ContentManifest native_manifest(bool threaded)
{
    auto file = *open_regular_file_at(AT_FDCWD, BenchFile::get().path());
    FileSource source(file.get());
    auto manifest = threaded ? content_manifest(source, chunk_min_size, chunk_avg_size, chunk_max_size)
                             : sequential_content_manifest(source, chunk_min_size, chunk_avg_size, chunk_max_size);
    if (!manifest)
        std::abort();
    return *manifest;
}

struct ModuleRun {
    double seconds = 0;
    std::string content_hash;
};

// One run of the module in a Node.js process; its own timing leaves out start-up and compiling.
std::optional<ModuleRun> module_run()
{
    std::string node = environment_or("DRIVE_NODE", "");
    if (node.empty())
        node = std::filesystem::exists(source_dir + "/build/tools/node/bin/node") ? source_dir + "/build/tools/node/bin/node" : "node";
    std::string command = "'" + node + "' --experimental-strip-types --no-warnings '" + source_dir + "/bench/chunk_module_runner.mjs' '"
        + source_dir + "/desktop/web/src/upload/chunkModule.ts' '"
        + environment_or("DRIVE_CORE_WASM", source_dir + "/build/core-wasm/drive-core.wasm") + "' '" + BenchFile::get().path() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    while (size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    if (pclose(pipe) != 0)
        return std::nullopt;
    auto parsed = parse_json(output);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return ModuleRun { (*parsed)["seconds"].get<double>(), (*parsed)["contentHash"].get<std::string>() };
}

void compare(benchmark::State& state, bool threaded)
{
    BenchFile::get();
    (void)native_manifest(false); // into the page cache
    double native_seconds = 0;
    double module_seconds = 0;
    for (auto _ : state) {
        ContentManifest native;
        native_seconds += bench::seconds_of([&] { native = native_manifest(threaded); });
        auto run = module_run();
        if (!run) {
            state.SkipWithError("the chunk module did not run; build it with scripts/web wasm");
            return;
        }
        if (run->content_hash != native.content_hash.to_hex()) {
            state.SkipWithError("the chunk module's digest differs from the native one");
            return;
        }
        module_seconds += run->seconds;
        state.SetIterationTime(run->seconds);
    }
    double bytes = double(state.iterations() * file_size);
    state.counters["module_MBps"] = bytes / module_seconds / 1e6;
    state.counters["native_MBps"] = bytes / native_seconds / 1e6;
    state.counters["module_vs_native"] = native_seconds / module_seconds;
}

void BM_ModuleVsOneThreadManifest(benchmark::State& state) { compare(state, false); }
void BM_ModuleVsThreadedManifest(benchmark::State& state) { compare(state, true); }

BENCHMARK(BM_ModuleVsOneThreadManifest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ModuleVsThreadedManifest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}
}
