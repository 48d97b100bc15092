// The engine's per-op queue cost with 1k to 100k queued ops (claim with defer, failure or
// completion, each step one store transaction), and planning into the queue on a 100k-node drive.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

#include "core/engine/engine.h"

namespace drive {
namespace {

std::filesystem::path bench_path(std::string const& name)
{
    static auto folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("engine_bench_" + std::to_string(getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }();
    auto path = folder / (name + ".sqlite");
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    return path;
}

StoreIdentity bench_identity()
{
    return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
        parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
}

constexpr int64_t far_future = int64_t { 1 } << 50;

NodeState file_node(Uuid id, Uuid parent, std::string name)
{
    NodeState node;
    node.id = id;
    node.parent_id = parent;
    node.name = std::move(name);
    node.kind = NodeKind::File;
    node.version = 1;
    return node;
}

PendingOp queued_op(Op op, int64_t at)
{
    PendingOp entry;
    entry.id = new_id();
    entry.op = std::move(op);
    entry.next_attempt_at = at;
    entry.created_at = at;
    return entry;
}

// An engine over a store holding `background` ops that are not due, plus one due op.
Engine queue_engine(std::string const& name, size_t background)
{
    auto store = Store::open(bench_path(name), bench_identity()).value();
    Uuid root = bench_identity().namespace_id;
    StoreCommit commit;
    commit.generation = store.load(false).value().generation;
    for (size_t i = 0; i < background; ++i) {
        auto entry = queued_op(ops::Download { file_node(new_id(), root, "f" + std::to_string(i)) }, far_future);
        commit.changes.emplace_back(changes::PutPendingOp { std::make_unique<PendingOp>(std::move(entry)) });
    }
    auto due = queued_op(ops::Download { file_node(new_id(), root, "due") }, 0);
    commit.changes.emplace_back(changes::PutPendingOp { std::make_unique<PendingOp>(std::move(due)) });
    if (!store.apply(std::move(commit)))
        std::abort();
    Engine engine(std::move(store), nullptr, ConflictNameContext { "Bench", "2026-01-01" });
    // The first load of a run reads the whole queue once; the steps measured come after it.
    if (!engine.list_pending_ops())
        std::abort();
    return engine;
}

void report(benchmark::State& state, int steps)
{
    state.SetItemsProcessed(state.iterations() * steps);
    state.counters["queued"] = double(state.range(0));
}

// Claim the due op, defer it to now: two transactions per round.
void BM_ClaimDefer(benchmark::State& state)
{
    auto engine = queue_engine("claim_defer", size_t(state.range(0)));
    for (auto _ : state) {
        auto claimed = engine.claim_due_ops(1000, 256).value();
        if (claimed.size() != 1 || !engine.defer_op(claimed[0].id, 0, "later"))
            state.SkipWithError("queue step failed");
    }
    report(state, 2);
}

// Claim, record a failure that leaves it due again: two transactions per round.
void BM_ClaimFail(benchmark::State& state)
{
    auto engine = queue_engine("claim_fail", size_t(state.range(0)));
    for (auto _ : state) {
        auto claimed = engine.claim_due_ops(far_future - 1, 256).value();
        if (claimed.size() != 1 || !engine.record_op_failure(claimed[0].id, "boom", 0))
            state.SkipWithError("queue step failed");
    }
    report(state, 2);
}

// Claim, record the result, queue the next op: three transactions per round.
void BM_ClaimRecordRequeue(benchmark::State& state)
{
    auto engine = queue_engine("claim_record", size_t(state.range(0)));
    Uuid root = bench_identity().namespace_id;
    for (auto _ : state) {
        auto claimed = engine.claim_due_ops(1000, 256).value();
        if (claimed.size() != 1 || !engine.record_op_result(claimed[0].id, WriteSet {})) {
            state.SkipWithError("queue step failed");
            break;
        }
        auto queued = engine.transact(false, [&](EngineScope& scope) -> Result<void> {
            scope_queue_op(scope, ops::Download { file_node(new_id(), root, "next") }, 0);
            return {};
        });
        if (!queued)
            state.SkipWithError("queue step failed");
    }
    report(state, 3);
}

// The baseline the kept queue avoids: one load that reads and parses every queued op.
void BM_FullQueueLoad(benchmark::State& state)
{
    auto engine = queue_engine("full_load", size_t(state.range(0)));
    for (auto _ : state) {
        auto snapshot = engine.store().load(false);
        if (!snapshot)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(snapshot);
    }
    report(state, 1);
}

BENCHMARK(BM_FullQueueLoad)->Arg(1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClaimDefer)->Arg(1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClaimFail)->Arg(1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClaimRecordRequeue)->Arg(1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A drive of `count` nodes: folders of a hundred files each under the root.
std::vector<NodeState> drive_nodes(size_t count)
{
    Uuid root = bench_identity().namespace_id;
    std::vector<NodeState> nodes;
    Uuid folder = root;
    for (size_t i = 0; i < count; ++i) {
        if (i % 100 == 0) {
            NodeState node = file_node(new_id(), root, "folder" + std::to_string(i));
            node.kind = NodeKind::Folder;
            folder = node.id;
            nodes.push_back(node);
            continue;
        }
        nodes.push_back(file_node(new_id(), folder, "file" + std::to_string(i) + ".txt"));
    }
    return nodes;
}

Engine drive_engine(std::string const& name, std::vector<NodeState> const& nodes, bool in_sync)
{
    auto store = Store::open(bench_path(name), bench_identity()).value();
    StoreCommit commit;
    commit.generation = store.load(false).value().generation;
    for (auto const& node : nodes) {
        commit.changes.emplace_back(changes::PutNode { Tree::Remote, node });
        if (in_sync) {
            commit.changes.emplace_back(changes::PutNode { Tree::Local, node });
            commit.changes.emplace_back(changes::PutNode { Tree::Synced, node });
        }
    }
    if (!store.apply(std::move(commit)))
        std::abort();
    return Engine(std::move(store), nullptr, ConflictNameContext { "Bench", "2026-01-01" });
}

// A drive in sync: the plan is empty and nothing is written.
void BM_PlanInSync(benchmark::State& state)
{
    auto engine = drive_engine("plan_in_sync", drive_nodes(size_t(state.range(0))), true);
    for (auto _ : state) {
        if (!engine.plan_and_queue(1000))
            state.SkipWithError("plan failed");
    }
    state.counters["nodes"] = double(state.range(0));
}

// Right after a bootstrap: the remote tree only, so every node is queued for creation here.
// The first pass queues them all; the passes after it find the same plan queued already.
void BM_PlanAfterBootstrap(benchmark::State& state)
{
    auto nodes = drive_nodes(size_t(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = drive_engine("plan_bootstrap", nodes, false);
        state.ResumeTiming();
        auto first = engine.plan_and_queue(1000);
        if (!first || *first == 0)
            state.SkipWithError("plan failed");
    }
    state.counters["nodes"] = double(state.range(0));
}

void BM_PlanQueuedAlready(benchmark::State& state)
{
    auto engine = drive_engine("plan_queued", drive_nodes(size_t(state.range(0))), false);
    if (!engine.plan_and_queue(1000))
        state.SkipWithError("plan failed");
    for (auto _ : state) {
        if (!engine.plan_and_queue(1000))
            state.SkipWithError("plan failed");
    }
    state.counters["nodes"] = double(state.range(0));
}

BENCHMARK(BM_PlanInSync)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanAfterBootstrap)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlanQueuedAlready)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}
}
