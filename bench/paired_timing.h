#pragma once

#include <benchmark/benchmark.h>
#include <chrono>

namespace drive::bench {

inline double seconds_of(auto&& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct PairedSeconds {
    double baseline = 0;
    double subject = 0;
};

// Runs the baseline and then the subject within each iteration (use with UseManualTime), so
// both see the same machine state; returns their total times for a ratio counter.
inline PairedSeconds run_in_turn(benchmark::State& state, auto&& baseline, auto&& subject)
{
    PairedSeconds total;
    for (auto _ : state) {
        double first = seconds_of(baseline);
        double second = seconds_of(subject);
        total.baseline += first;
        total.subject += second;
        state.SetIterationTime(first + second);
    }
    return total;
}

}
