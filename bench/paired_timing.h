#pragma once

// How every benchmark here compares a subject with its baseline: repetitions are pairs, the
// pairs alternate which side runs first (so neither side always finds the page cache and the
// CPU caches warmed by the other), and the result is the min and median ratio over the pairs.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace drive::bench {

inline double seconds_of(auto&& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pairs a comparing benchmark runs when it chooses its own count: DRIVE_BENCH_PAIRS, else
// `fallback`. Fewer than three give no meaningful median; trial runs may still ask for one.
inline size_t pair_count(size_t fallback = 3)
{
    char const* text = std::getenv("DRIVE_BENCH_PAIRS");
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    auto value = std::strtoull(text, &end, 10);
    return (end && *end == '\0' && value > 0) ? size_t(value) : fallback;
}

// Pair `index` runs its baseline first when even, its subject first when odd.
inline bool baseline_first(size_t index) { return index % 2 == 0; }

struct PairedSeconds {
    double baseline = 0; // totals over the pairs
    double subject = 0;
    std::vector<double> baseline_runs; // one entry per pair
    std::vector<double> subject_runs;

    void add(double baseline_seconds, double subject_seconds)
    {
        baseline += baseline_seconds;
        subject += subject_seconds;
        baseline_runs.push_back(baseline_seconds);
        subject_runs.push_back(subject_seconds);
    }
    size_t pairs() const { return baseline_runs.size(); }
    // Per pair, the baseline's time over the subject's: the subject's speed as a multiple of the
    // baseline's (above 1: the subject is faster).
    std::vector<double> speed_ratios() const
    {
        std::vector<double> ratios;
        for (size_t index = 0; index < pairs(); ++index)
            ratios.push_back(subject_runs[index] > 0 ? baseline_runs[index] / subject_runs[index] : 0);
        return ratios;
    }
    // Per pair, the subject's time over the baseline's (above 1: the subject is slower).
    std::vector<double> time_ratios() const
    {
        std::vector<double> ratios;
        for (size_t index = 0; index < pairs(); ++index)
            ratios.push_back(baseline_runs[index] > 0 ? subject_runs[index] / baseline_runs[index] : 0);
        return ratios;
    }
};

// One pair, in the order `index` gives. Each side returns the seconds it measured itself, so
// that what it prepares (a fresh folder, a fresh service) stays out of the timing.
inline std::pair<double, double> run_pair(size_t index, auto&& baseline, auto&& subject)
{
    double baseline_seconds = 0;
    double subject_seconds = 0;
    if (baseline_first(index)) {
        baseline_seconds = baseline();
        subject_seconds = subject();
    } else {
        subject_seconds = subject();
        baseline_seconds = baseline();
    }
    return { baseline_seconds, subject_seconds };
}

// Each iteration is one pair of the two bodies, timed whole (use with UseManualTime); the
// iteration's time is the pair's.
inline PairedSeconds run_in_turn(benchmark::State& state, auto&& baseline, auto&& subject)
{
    PairedSeconds total;
    size_t index = 0;
    for (auto _ : state) {
        auto [first, second] = run_pair(
            index++, [&] { return seconds_of(baseline); }, [&] { return seconds_of(subject); });
        total.add(first, second);
        state.SetIterationTime(first + second);
    }
    return total;
}

struct RatioSummary {
    double min = 0;
    double median = 0;
    size_t pairs = 0;
};

inline RatioSummary summarize(std::vector<double> ratios)
{
    RatioSummary summary;
    summary.pairs = ratios.size();
    if (ratios.empty())
        return summary;
    std::sort(ratios.begin(), ratios.end());
    summary.min = ratios.front();
    size_t middle = ratios.size() / 2;
    summary.median = ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
    return summary;
}

// The comparison's line, "ratio <name> min <x> median <y> pairs <n>", which `scripts/bench
// --ratios` collects, and the same as counters.
inline RatioSummary report_ratio(benchmark::State& state, std::string const& name, std::vector<double> const& ratios)
{
    auto summary = summarize(ratios);
    std::printf("ratio %s min %.3f median %.3f pairs %zu\n", name.c_str(), summary.min, summary.median, summary.pairs);
    std::fflush(stdout);
    state.counters[name + "_min"] = summary.min;
    state.counters[name + "_median"] = summary.median;
    return summary;
}

// A measured figure that is not a comparison: "figure <name> <x>".
inline void report_figure(benchmark::State& state, std::string const& name, double value)
{
    std::printf("figure %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
    state.counters[name] = value;
}

// CPU seconds (user + system) another process has used so far, from its /proc stat file; 0 when
// it cannot be read.
inline double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Time on the CPU of another process's running threads so far, in seconds, to the nanosecond
// (schedstat) where process_cpu_seconds counts clock ticks: for figures of a few milliseconds per
// second. Threads that ended no longer count, so take both readings of one window while the
// same threads run.
inline double running_threads_cpu_seconds(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long on_cpu_ns = 0;
        if (schedstat >> on_cpu_ns)
            total += double(on_cpu_ns) / 1e9;
    }
    return total;
}

}
