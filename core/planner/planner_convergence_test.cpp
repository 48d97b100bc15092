// Randomized convergence of the planner against a model server, disk and executor. Every
// failure prints its seed; a single seed reruns with PLANNER_SEED=<n>, a longer run with
// PLANNER_SEEDS=<count> (and PLANNER_FIRST_SEED=<n>).

#include <cstdlib>
#include <gtest/gtest.h>

#include "core/planner/convergence_sim.h"

namespace drive::sim {

namespace {

uint64_t env_number(char const* name, uint64_t fallback)
{
    char const* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

SimOptions options_for(uint64_t seed)
{
    SimOptions options;
    // Small and medium trees, with few and with many changes.
    options.base_nodes = 6 + seed % 30;
    options.remote_changes = 1 + seed % 9;
    options.local_changes = 1 + (seed / 9) % 9;
    return options;
}

void run_range(uint64_t first, uint64_t count)
{
    size_t failures = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        SimResult result = run_simulation(seed, options_for(seed));
        if (!result.ok) {
            ADD_FAILURE() << result.failure;
            if (++failures >= 3)
                return;
        }
    }
}

}

// 2,400 fixed seeds in eight slices so ctest can run them side by side.
class ConvergenceSeeds : public ::testing::TestWithParam<int> { };

TEST_P(ConvergenceSeeds, ReachesAnEmptyPlanWithBothSidesEqual)
{
    if (char const* one = std::getenv("PLANNER_SEED"); one && *one) {
        uint64_t seed = env_number("PLANNER_SEED", 0);
        SimResult result = run_simulation(seed, options_for(seed));
        EXPECT_TRUE(result.ok) << result.failure;
        if (result.ok)
            std::printf("seed %llu: %zu rounds, %zu ops applied\n", static_cast<unsigned long long>(seed), result.rounds,
                result.ops_applied);
        return;
    }
    uint64_t const slice = 300;
    run_range(static_cast<uint64_t>(GetParam()) * slice, slice);
}

INSTANTIATE_TEST_SUITE_P(Slices, ConvergenceSeeds, ::testing::Range(0, 8));

TEST(ConvergenceLong, RunsTheSeedCountFromTheEnvironment)
{
    uint64_t count = env_number("PLANNER_SEEDS", 0);
    if (count == 0)
        GTEST_SKIP() << "set PLANNER_SEEDS=<count> for a long run";
    run_range(env_number("PLANNER_FIRST_SEED", 1'000'000), count);
}

}
