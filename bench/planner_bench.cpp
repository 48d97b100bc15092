// The three-way planner on large drives: everything in sync, and 1% changed on either side.
// The figure to watch is the time of one plan for 1M nodes in sync (goal: at most 1.5 s), and
// how it grows from 100k to 1M nodes (goal: O(n log n), so about 10-12x).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <tuple>

#include "core/planner/planner.h"

namespace {

using namespace drive;

Uuid make_id(std::mt19937_64& random)
{
    Uuid id;
    for (size_t i = 0; i < 16; i += 8) {
        uint64_t bits = random();
        for (size_t j = 0; j < 8; ++j)
            id.bytes[i + j] = static_cast<uint8_t>(bits >> (8 * j));
    }
    return id;
}

ContentHash make_hash(uint64_t n)
{
    ContentHash hash;
    for (size_t j = 0; j < 8; ++j)
        hash.bytes[j] = static_cast<uint8_t>(n >> (8 * j));
    return hash;
}

struct Drive {
    Uuid root;
    NodeMap remote;
    NodeMap local;
    NodeMap synced;
};

// A drive of `count` nodes: folders of up to 16 folders and 48 files, about 4 levels deep for
// 1M nodes, with every name unique in its folder.
std::unique_ptr<Drive> build_drive(size_t count, double changed_share)
{
    std::mt19937_64 random(count);
    auto drive = std::make_unique<Drive>();
    drive->root = make_id(random);
    NodeState root { drive->root, std::nullopt, "", NodeKind::Folder, std::nullopt, std::nullopt, 1 };
    drive->synced.emplace(root.id, root);
    std::vector<Uuid> folders { root.id };
    std::vector<size_t> children { 0 };
    size_t next_folder = 0;
    for (size_t i = 0; i < count; ++i) {
        while (children[next_folder] >= 64)
            ++next_folder;
        Uuid parent = folders[next_folder];
        bool is_folder = children[next_folder] < 16;
        std::string name = (is_folder ? "folder " : "file ") + std::to_string(children[next_folder]++) + (is_folder ? "" : ".txt");
        NodeState node { make_id(random), parent, name, is_folder ? NodeKind::Folder : NodeKind::File,
            is_folder ? std::nullopt : std::optional(make_hash(i)), is_folder ? std::nullopt : std::optional(make_id(random)),
            static_cast<int64_t>(i + 2) };
        if (is_folder) {
            folders.push_back(node.id);
            children.push_back(0);
        }
        drive->synced.emplace(node.id, node);
    }
    drive->remote = drive->synced;
    for (auto const& [id, node] : drive->synced) {
        NodeState local = node;
        local.revision_id.reset();
        local.version = 0;
        drive->local.emplace(id, local);
    }

    // Changes: local edits, remote edits, local renames, new remote files, local deletions.
    auto changes = static_cast<size_t>(static_cast<double>(count) * changed_share);
    std::vector<Uuid> files;
    for (auto const& [id, node] : drive->synced) {
        if (node.kind == NodeKind::File)
            files.push_back(id);
    }
    std::shuffle(files.begin(), files.end(), random);
    for (size_t i = 0; i < changes && i < files.size(); ++i) {
        Uuid id = files[i];
        switch (i % 5) {
        case 0:
            drive->local[id].content_hash = make_hash(count + i);
            break;
        case 1:
            drive->remote[id].content_hash = make_hash(count + i);
            drive->remote[id].revision_id = make_id(random);
            drive->remote[id].version += 1'000'000'000;
            break;
        case 2:
            drive->local[id].name += " renamed";
            break;
        case 3: {
            NodeState fresh = drive->remote[id];
            fresh.id = make_id(random);
            fresh.name += " new";
            drive->remote.emplace(fresh.id, fresh);
            break;
        }
        case 4:
            drive->local.erase(id);
            break;
        }
    }
    return drive;
}

// A tree as a load from the store builds it: rows arrive in id order, so the map's nodes lie in
// memory in the order a pass visits them.
NodeMap loaded_in_id_order(NodeMap const& tree)
{
    std::vector<std::pair<Uuid, NodeState>> rows(tree.begin(), tree.end());
    return NodeMap(rows.begin(), rows.end());
}

Drive const& cached_drive(size_t count, bool changed, bool scattered = false)
{
    static std::map<std::tuple<size_t, bool, bool>, std::unique_ptr<Drive>> drives;
    auto& slot = drives[{ count, changed, scattered }];
    if (!slot) {
        slot = build_drive(count, changed ? 0.01 : 0.0);
        if (!scattered) {
            slot->remote = loaded_in_id_order(slot->remote);
            slot->local = loaded_in_id_order(slot->local);
            slot->synced = loaded_in_id_order(slot->synced);
        }
    }
    return *slot;
}

void run_plan(benchmark::State& state, bool changed, bool scattered = false)
{
    Drive const& drive = cached_drive(static_cast<size_t>(state.range(0)), changed, scattered);
    ConflictNameContext const context { "Bench", "2024-03-05" };
    size_t ops = 0;
    for (auto _ : state) {
        auto result = plan(context, PlanInput { drive.remote, drive.local, drive.synced, drive.root });
        ops = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["ops"] = static_cast<double>(ops);
    state.SetComplexityN(state.range(0));
}

// The baseline: one pass over each of the three trees, the least any three-way comparison
// costs. The planner's figures are best read as a multiple of this one.
void walk_trees_baseline(benchmark::State& state)
{
    Drive const& drive = cached_drive(static_cast<size_t>(state.range(0)), false);
    for (auto _ : state) {
        size_t bytes = 0;
        for (NodeMap const* tree : { &drive.remote, &drive.local, &drive.synced }) {
            for (auto const& [id, node] : *tree)
                bytes += node.name.size() + id.bytes[0];
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetComplexityN(state.range(0));
}

void plan_in_sync(benchmark::State& state) { run_plan(state, false); }
void plan_one_percent_changed(benchmark::State& state) { run_plan(state, true); }
// The same trees with their nodes scattered in memory (built in random id order): the worst
// case for every pass over a map.
void plan_in_sync_scattered(benchmark::State& state) { run_plan(state, false, true); }

}

BENCHMARK(walk_trees_baseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(plan_in_sync)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3)->Complexity(benchmark::oNLogN);
BENCHMARK(plan_one_percent_changed)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3)->Complexity(benchmark::oNLogN);
BENCHMARK(plan_in_sync_scattered)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
