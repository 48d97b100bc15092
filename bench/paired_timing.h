#pragma once

#include <benchmark/benchmark.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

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

}
