// The file-status refresh that every status publication of a drive runs: plan_states over the
// drive's whole local index, then Overlay::apply_plan comparing and swapping the tables. The
// baseline builds the same path table as a node-based std::unordered_map of strings, the plain way.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/overlay/overlay.h"
#include "core/overlay/plan_states.h"

namespace drive {

namespace {

constexpr int64_t now = 1'700'000'000'000;
// One queued upload per this many files outside the excluded folder.
constexpr int operation_every = 100;

// Stores n with its highest byte first in the last eight bytes, so different numbers give
// different ids: id_of(258) ends in the bytes 1 and 2. Fixed ids make the tree the same on every
// run and let code name a node by its place in the building order, as id_of(5) does below.
Uuid id_of(uint64_t n)
{
    Uuid id;
    for (int i = 0; i < 8; ++i)
        id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    id.bytes[0] = 0x01;
    return id;
}

// 10 top folders x 100 folders x 1000 files: 1 000 000 files and 1010 folders in the index, with
// 10 000 queued operations (some held), 50 problems, 20 reported conflicts, 100 conflict copies
// and one excluded folder.
struct Drive {
    Uuid root = id_of(0);
    NodeMap local;
    NodeMap synced;
    OverlayIndex index;
    std::vector<Uuid> excluded;
    std::vector<PendingOp> operations;
    PlanContext context;
    std::vector<std::string> file_paths;
    std::vector<Uuid> file_ids;

    Drive()
    {
        uint64_t next = 1;
        // Adds one node to both `index` and `local` under the next number. A folder must be added
        // before its children, which need the id and path returned here. Top folders pass an empty
        // parent path, so paths have no leading slash: "Projects 0", then "Projects 0/folder-3".
        auto add = [&](Uuid const& parent, std::string const& parent_path, std::string name, NodeKind kind) {
            NodeState node;
            node.id = id_of(next++);
            node.parent_id = parent;
            node.name = std::move(name);
            node.kind = kind;
            std::string path = parent_path.empty() ? node.name : parent_path + "/" + node.name;
            index.emplace(path, OverlayIndexEntry { path, node.id, kind, std::nullopt });
            local.emplace(node.id, node);
            return std::pair { node.id, path };
        };
        // The root is put into `local` alone: it has no path of its own, so `index` gets no entry
        // for it.
        NodeState root_node;
        root_node.id = root;
        root_node.kind = NodeKind::Folder;
        local.emplace(root, root_node);
        for (int top = 0; top < 10; ++top) {
            auto [top_id, top_path] = add(root, "", "Projects " + std::to_string(top), NodeKind::Folder);
            if (top == 9)
                excluded.push_back(top_id);
            for (int mid = 0; mid < 100; ++mid) {
                auto [mid_id, mid_path] = add(top_id, top_path, "folder-" + std::to_string(mid), NodeKind::Folder);
                for (int file = 0; file < 1000; ++file) {
                    auto [file_id, file_path]
                        = add(mid_id, mid_path, "document-" + std::to_string(file) + ".txt", NodeKind::File);
                    file_paths.push_back(file_path);
                    file_ids.push_back(file_id);
                    // Picks files 7, 107, ... 907, ten in each folder, and skips the last top
                    // folder because it is the excluded one: 9 x 100 x 10 = 9000 operations.
                    if (file % operation_every == 7 % operation_every && top < 9) {
                        PendingOp queued;
                        queued.id = new_id();
                        NodeState target = local.at(file_id);
                        queued.op = ops::Upload { target, std::nullopt };
                        // Files 7, 307, 607 and 907 of a folder are held for another minute; the
                        // other six are due exactly at `now`.
                        queued.next_attempt_at = file % 300 == 7 ? now + 60'000 : now;
                        operations.push_back(std::move(queued));
                    }
                }
            }
        }
        // The copies exist in `index` only, one in each folder of "Projects 0", and differ from
        // ordinary entries by their last field being set. They all carry id_of(5), which is
        // document-2 of the first folder: the numbers before it went to the top folder, folder-0,
        // document-0 and document-1.
        for (int i = 0; i < 100; ++i) {
            std::string path = "Projects 0/folder-" + std::to_string(i) + "/document-0 (conflicted copy).txt";
            index.emplace(path, OverlayIndexEntry { path, id_of(next++), NodeKind::File, id_of(5) });
        }
        // Files were appended folder by folder, 1000 at a time, so i * 1000 + 3 is document-3 of
        // folder-i in "Projects 0". The conflicts below take document-5 the same way, which keeps
        // both sets apart from each other and from the queued uploads.
        for (int i = 0; i < 50; ++i)
            context.problem_paths.insert(file_paths[i * 1000 + 3]);
        for (int i = 0; i < 20; ++i)
            context.conflict_ids.insert(file_ids[i * 1000 + 5]);
    }

    // Passes the fixed `now` rather than the clock, so the same operations are held in every call
    // and repeated plans work on equal input.
    PathStates plan() const { return plan_states(root, local, synced, index, excluded, operations, context, now); }
};

// Built on the first call and shared by the benchmarks that follow. They call it before their
// timing loop, so building a million nodes is not measured, and take it as const, since a change
// would alter the input of the next one.
Drive& drive()
{
    static Drive instance;
    return instance;
}

Uuid const namespace_id = id_of(0);
// Written by BM_IndexHashBaseline and read by report(). It stays 0 when a filter leaves the
// baseline out.
double baseline_ms = 0;

double mean_ms(benchmark::State const& state, std::chrono::steady_clock::duration total)
{
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
}

// Call after the timing loop, when the iteration count is final. With a baseline of 200 ms and a
// mean of 300 ms the counter is 1.5, so higher is slower; without a baseline the counter is left
// out instead of dividing by 0.
void report(benchmark::State& state, std::chrono::steady_clock::duration total)
{
    if (baseline_ms > 0)
        state.counters["x_baseline"] = mean_ms(state, total) / baseline_ms;
}

void BM_IndexHashBaseline(benchmark::State& state)
{
    auto const& input = drive();
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        PathMap<KnownPath> known;
        known.reserve(input.index.size());
        for (auto const& [path, entry] : input.index)
            known.emplace(path, KnownPath { entry.id, entry.kind });
        benchmark::DoNotOptimize(known);
        // Emptied before the clock is read, so freeing the nodes counts as part of the cost.
        // BM_PlanStates does the same with its table, which keeps the two figures comparable.
        known = {};
        total += std::chrono::steady_clock::now() - start;
    }
    baseline_ms = mean_ms(state, total);
}

void BM_PlanStates(benchmark::State& state)
{
    auto const& input = drive();
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto table = input.plan();
        state.counters["operations"] = static_cast<double>(input.operations.size());
        benchmark::DoNotOptimize(table);
        table = {};
        total += std::chrono::steady_clock::now() - start;
    }
    report(state, total);
}

// Every publication after the first: the model already holds the previous table.
void BM_PlanAndApplySteady(benchmark::State& state)
{
    auto const& input = drive();
    auto overlay = std::make_unique<Overlay>();
    overlay->add_root(namespace_id, "/home/user/Tarvik Drive/Personal");
    // Applied once outside the loop, so that each timed call compares a new table with an equal
    // one already in the model.
    overlay->apply_plan(namespace_id, input.plan());
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        overlay->apply_plan(namespace_id, input.plan());
        total += std::chrono::steady_clock::now() - start;
    }
    report(state, total);
}

// The first publication after the runner registered its folder: every path is new.
void BM_PlanAndApplyFirst(benchmark::State& state)
{
    auto const& input = drive();
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        auto overlay = std::make_unique<Overlay>();
        overlay->add_root(namespace_id, "/home/user/Tarvik Drive/Personal");
        // The clock starts after the model is made and its root added, so x_baseline covers
        // planning and applying alone. The pause further down keeps freeing the large table out of
        // the library's own time as well.
        auto start = std::chrono::steady_clock::now();
        overlay->apply_plan(namespace_id, input.plan());
        total += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        overlay.reset();
        state.ResumeTiming();
    }
    report(state, total);
}

// One relay query against the 1M-path table, for a file three folders down.
void BM_StateOf(benchmark::State& state)
{
    auto const& input = drive();
    Overlay overlay;
    overlay.add_root(namespace_id, "/home/user/Tarvik Drive/Personal");
    overlay.apply_plan(namespace_id, input.plan());
    std::vector<std::string> queries;
    // The stride spreads the queries over the whole table and gives each a different document
    // number. The largest index is 999 * 997 = 996003, within the million files; from i = 903 on
    // the files lie in the excluded folder.
    for (size_t i = 0; i < 1000; ++i)
        queries.push_back("/home/user/Tarvik Drive/Personal/" + input.file_paths[i * 997]);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(overlay.state_of(queries[next]));
        next = (next + 1) % queries.size();
    }
}

// A relay query for a file `depth` folders down: the cost grows with the depth, not the table.
void BM_StateOfDepth(benchmark::State& state)
{
    auto depth = static_cast<size_t>(state.range(0));
    PathStates table;
    std::string path;
    // Each pass extends `path` by one level and records it, so every ancestor of the queried file
    // is in the table. At depth 4 the loop ends with "level-0/level-1/level-2/level-3", which then
    // gets the Error state.
    for (size_t level = 0; level < depth; ++level) {
        path += (level ? "/level-" : "level-") + std::to_string(level);
        table.known().insert_or_assign(path, KnownPath {});
    }
    table.set_state(path, OverlayState::Error);
    // An ancestor of the queried path at each registered depth, the smallest being 4.
    table.excluded_folders().insert("level-0/level-1");
    Overlay overlay;
    overlay.add_root(namespace_id, "/home/user/Tarvik Drive/Personal");
    overlay.apply_plan(namespace_id, std::move(table));
    std::string query = "/home/user/Tarvik Drive/Personal/" + path;
    for (auto _ : state)
        benchmark::DoNotOptimize(overlay.state_of(query));
}

}

// Must stay first: benchmarks run in the order they are registered, and the next three divide by
// the mean this one leaves behind.
BENCHMARK(BM_IndexHashBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlanStates)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlanAndApplySteady)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlanAndApplyFirst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// No fixed iteration count, as one query is far too short to time. The library may call the
// function several times with growing counts, and the whole setup above the loop is repeated each
// time, untimed.
BENCHMARK(BM_StateOf)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_StateOfDepth)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kNanosecond);

}
