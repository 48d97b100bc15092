// The embedded web client: answering a request against decoding the same file in one call, and a
// table lookup against a hash map of the same keys. Each pair runs in turn within an iteration
// (paired_timing.h) and reports subject / baseline as "ratio".
#include <memory>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include "bench/paired_timing.h"
#include "desktop/context/answer_request.h"
#include "desktop/context/embedded_file_table.h"

namespace {

using drive::EmbeddedEntry;
using drive::EmbeddedFileTable;

constexpr std::string_view policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";

// The path of the main module: the entry page's one module script.
std::string main_module(EmbeddedFileTable const& table)
{
    auto page = table.get("/index.html");
    if (!page)
        return {};
    std::string text(page->begin(), page->end());
    std::string marker = "<script type=\"module\" crossorigin src=\"";
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return {};
    at += marker.size();
    return text.substr(at, text.find('"', at) - at);
}

// The largest script module: what the main module is once the web client's screens are in it.
std::string largest_script(EmbeddedFileTable const& table)
{
    std::string path;
    size_t largest = 0;
    for (auto const& entry : table.iter()) {
        if (entry.path.starts_with("/assets/") && entry.path.ends_with(".js") && entry.stored.size() > largest) {
            largest = entry.stored.size();
            path = entry.path;
        }
    }
    return path;
}

void report_sizes(benchmark::State& state, EmbeddedFileTable const& table)
{
    double stored = 0;
    double decoded = 0;
    for (auto const& entry : table.iter()) {
        stored += static_cast<double>(entry.stored.size());
        decoded += static_cast<double>(table.get(entry.path)->size());
    }
    state.counters["files"] = static_cast<double>(table.iter().size());
    state.counters["stored_MB"] = stored / 1e6;
    state.counters["decoded_MB"] = decoded / 1e6;
}

// Answering the main module decodes it per request in 4096-byte steps into a growing buffer; the
// baseline decodes the same stored bytes with one BrotliDecoderDecompress call into a buffer of
// the right size, allocated per call as well.
void BM_AnswerMainModule(benchmark::State& state)
{
    auto const& table = drive::embedded_web_files();
    std::string path = state.range(0) == 0 ? main_module(table) : largest_script(table);
    auto entry = table.find(path);
    if (!entry) {
        state.SkipWithError("the table has no main module");
        return;
    }
    size_t decoded_size = table.get(path)->size();
    auto totals = drive::bench::run_in_turn(
        state,
        [&] {
            std::unique_ptr<uint8_t[]> decoded(new uint8_t[decoded_size]);
            size_t size = decoded_size;
            auto result = BrotliDecoderDecompress(entry->stored.size(), entry->stored.data(), &size, decoded.get());
            benchmark::DoNotOptimize(result);
            benchmark::DoNotOptimize(decoded.get());
        },
        [&] {
            auto answer = drive::answer_request(table, policy, path);
            benchmark::DoNotOptimize(answer->body.data());
        });
    state.counters["ratio"] = totals.subject / totals.baseline;
    state.counters["stored_KB"] = static_cast<double>(entry->stored.size()) / 1e3;
    state.counters["decoded_KB"] = static_cast<double>(decoded_size) / 1e3;
    report_sizes(state, table);
}
BENCHMARK(BM_AnswerMainModule)->ArgName("largest")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Every path of the table looked up once per turn, by keys held apart from the table's own.
void BM_Lookup(benchmark::State& state)
{
    auto const& table = drive::embedded_web_files();
    std::unordered_map<std::string_view, EmbeddedEntry const*> map;
    for (auto const& entry : table.iter())
        map.emplace(entry.path, &entry);
    std::vector<std::string> keys;
    for (auto const& entry : table.iter())
        keys.emplace_back(entry.path);
    auto totals = drive::bench::run_in_turn(
        state,
        [&] {
            for (auto const& key : keys) {
                auto found = map.find(key);
                benchmark::DoNotOptimize(found->second);
            }
        },
        [&] {
            for (auto const& key : keys) {
                auto found = table.find(key);
                benchmark::DoNotOptimize(found->stored.data());
            }
        });
    state.counters["ratio"] = totals.subject / totals.baseline;
    state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_Lookup)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Routes of the web client name no file: each misses in both.
void BM_LookupMiss(benchmark::State& state)
{
    auto const& table = drive::embedded_web_files();
    std::unordered_map<std::string_view, EmbeddedEntry const*> map;
    for (auto const& entry : table.iter())
        map.emplace(entry.path, &entry);
    std::vector<std::string> keys;
    for (auto const& entry : table.iter())
        keys.push_back(std::string(entry.path) + "/missing");
    auto totals = drive::bench::run_in_turn(
        state,
        [&] {
            for (auto const& key : keys)
                benchmark::DoNotOptimize(map.find(key) == map.end());
        },
        [&] {
            for (auto const& key : keys)
                benchmark::DoNotOptimize(table.find(key).has_value());
        });
    state.counters["ratio"] = totals.subject / totals.baseline;
}
BENCHMARK(BM_LookupMiss)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
