// Randomized convergence of the planner against a model server, disk and executor. Every
// failure prints its seed; a single seed reruns with PLANNER_SEED=<n>, a longer run with
// PLANNER_SEEDS=<count> (and PLANNER_FIRST_SEED=<n>).

#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/convergence_sim.h"

namespace drive::sim {

namespace {

// Reads a decimal number from the environment. An unset or empty variable gives the fallback, but
// text that does not start with a number gives 0, because strtoull reports no digits that way;
// PLANNER_SEEDS=abc therefore counts as 0, not as an error.
uint64_t env_number(char const* name, uint64_t fallback)
{
    char const* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Derives the size of a simulation from the seed alone, so a printed seed is enough to repeat a
// run. Seed 557 gives 23 base nodes, 9 remote changes and 8 local ones. Changing a formula here
// changes what the seeds listed in ConvergenceRegressions run.
SimOptions options_for(uint64_t seed)
{
    SimOptions options;
    // Small and medium trees, with few and with many changes.
    options.base_nodes = 6 + seed % 30;
    options.remote_changes = 1 + seed % 9;
    // Dividing by 9 first makes this count step only once the remote count has gone through its
    // whole cycle, so 81 consecutive seeds meet each pairing of 1 to 9 remote with 1 to 9 local
    // changes. With plain seed % 9 the two counts would always be equal.
    options.local_changes = 1 + (seed / 9) % 9;
    return options;
}

// Runs the seeds from first up to, but not including, first + count.
void run_range(uint64_t first, uint64_t count)
{
    size_t failures = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        SimResult result = run_simulation(seed, options_for(seed));
        if (!result.ok) {
            // ADD_FAILURE does not end the test, so later seeds still run and one run can report
            // several failing seeds.
            ADD_FAILURE() << result.failure;
            // The third failure ends the range, which keeps a broad breakage from flooding the
            // output; the seeds after it have not been tried.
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
    // With PLANNER_SEED set and not empty, the slice number is ignored: each instance that runs
    // repeats the same single seed, so a test filter for one instance is enough.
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
    // Slice 0 covers seeds 0 to 299 and slice 7 covers 2100 to 2399, without gaps or overlap.
    run_range(static_cast<uint64_t>(GetParam()) * slice, slice);
}

// The end of Range is exclusive, so the parameters are 0 to 7. A higher end adds seeds from 2400
// upwards and leaves the existing slices as they are.
INSTANTIATE_TEST_SUITE_P(Slices, ConvergenceSeeds, ::testing::Range(0, 8));

// Seeds that once failed, each with the fault it found. They reproduce only with this
// generator; the hand-written cases in planner_test.cpp keep the faults themselves pinned.
TEST(ConvergenceRegressions, SeedsThatOnceFailed)
{
    struct Regression {
        uint64_t seed;
        char const* fault;
    };
    Regression const regressions[] = {
        { 3, "names swapped on both sides' copies waited on each other for ever" },
        { 26, "folders moved into each other on the two sides: both moves refused for good" },
        { 132, "a node moved out of a folder deleted on the server lost its synced row" },
        { 557, "a server move into a folder with an ignored name waited for ever for that folder here" },
        { 609, "junk under ignored names was counted as synced content" },
        { 631, "a folder deleted here was deleted on the server with a node moved out of it here" },
        { 633, "a server move into a folder deleted here: the folder's deletion took the node along" },
        { 863, "a restore into a name taken on the server" },
        { 901, "a server move into a folder deleted here lost the moved file" },
        { 2293, "a restore beside a new server node of the same name" },
        { 1000721, "an item hidden here under an ignored name kept its id" },
        { 1001129, "a deletion on the server took along a node hidden there but moved out here" },
        { 1002751, "a node held the place of the missing folder it was to move into" },
        { 1004924, "a folder deleted here waited for a node the server had placed in it" },
        { 1006780, "a server deletion dropped the synced row of a node moved out of the folder here" },
        { 1014431, "a local move into a folder the server moved below the node, with a name clash" },
        { 1021444, "moves on disk waiting on each other through a folder's own subtree" },
        { 1021651, "a local move into a new folder whose name the node itself held on the server" },
        { 1023835, "a node created on the server inside a folder hidden there, then deleted here" },
        { 1029221, "a move into a missing folder whose place was held by a node waiting for this one" },
        { 2005685, "adoption of an id held by an item hidden here" },
        { 3036111, "contents of a folder re-identified here were planned against its old id" },
        { 3049477, "a restore into a folder that was being deleted on the server" },
        { 3063064, "a move onto the name of a server folder whose deletion waited for that very move" },
        { 3070020, "a deletion beside a restore took the restored node along" },
        { 10030508, "a move on disk waiting for its target folder to leave the node's own subtree" },
        { 10203240, "a move on disk waiting for its target folder to leave the node's own subtree" },
        { 10247326, "a folder deleted here took along a node the server had moved out of it" },
        { 10401128, "a move on disk waiting for its target folder to leave the node's own subtree" },
        { 20032770, "a move onto the name of a folder whose deletion here waited for that very move" },
        { 20107771, "a move onto the name of a folder whose deletion here waited for that very move" },
        { 40342920, "a folder whose deletion here waited held the place of a folder the server made" },
        { 40812188, "a folder whose deletion here waited held the place of a folder the server made" },
        { 41601995, "a folder whose deletion here waited held the place of a folder the server made" },
        { 41852292, "a file created here in a folder restored on the server under an ignored name" },
        { 71454453, "nodes moved here into a folder restored on the server into a hidden folder" },
    };
    // Unlike run_range, this loop has no failure limit: the whole list runs even when several
    // seeds fail.
    for (auto const& regression : regressions) {
        SimResult result = run_simulation(regression.seed, options_for(regression.seed));
        // The fault text tells what the seed found earlier; a new failure of the same seed may
        // have another cause, which result.failure describes.
        EXPECT_TRUE(result.ok) << regression.fault << "\n" << result.failure;
    }
}

// Skipped unless PLANNER_SEEDS gives a count above 0. The default start lies beyond the 2,400
// fixed seeds, so a long run tries other ones: a count of 5000 covers 1,000,000 to 1,004,999.
TEST(ConvergenceLong, RunsTheSeedCountFromTheEnvironment)
{
    uint64_t count = env_number("PLANNER_SEEDS", 0);
    if (count == 0)
        GTEST_SKIP() << "set PLANNER_SEEDS=<count> for a long run";
    run_range(env_number("PLANNER_FIRST_SEED", 1'000'000), count);
}

}
