// Store::apply of a bootstrap-sized commit against a plain SQLite insert of the same rows, and
// Store::load of full trees with the memory each loaded node costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <malloc.h>
#include <random>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include "core/store/store.h"

namespace drive {
namespace {

std::filesystem::path bench_folder()
{
    static auto folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("store_bench_" + std::to_string(getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

StoreIdentity bench_identity()
{
    return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
        parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
}

Uuid random_id(std::mt19937_64& random)
{
    Uuid id;
    uint64_t a = random(), b = random();
    for (int i = 0; i < 8; ++i) {
        id.bytes[i] = uint8_t(a >> (8 * i));
        id.bytes[8 + i] = uint8_t(b >> (8 * i));
    }
    id.bytes[6] = uint8_t((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = uint8_t((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

// A drive of `count` nodes in random id order: one folder in a hundred, the rest files with a
// hash and a revision, names of typical length.
std::vector<NodeState> make_nodes(size_t count, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<NodeState> nodes;
    nodes.reserve(count);
    std::vector<Uuid> folders { bench_identity().namespace_id };
    for (size_t i = 0; i < count; ++i) {
        NodeState node;
        node.id = random_id(random);
        node.parent_id = folders[random() % folders.size()];
        node.version = int64_t(random() % 1000);
        if (i % 100 == 0) {
            node.kind = NodeKind::Folder;
            node.name = "Folder " + std::to_string(i);
            folders.push_back(node.id);
        } else {
            node.kind = NodeKind::File;
            node.name = "document-" + std::to_string(i) + ".pdf";
            ContentHash hash;
            for (auto& byte : hash.bytes)
                byte = uint8_t(random());
            node.content_hash = hash;
            node.revision_id = random_id(random);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::vector<NodeState> const& nodes_of(size_t count)
{
    static std::map<size_t, std::vector<NodeState>> cache;
    auto& nodes = cache[count];
    if (nodes.empty())
        nodes = make_nodes(count, 42);
    return nodes;
}

void remove_database(std::filesystem::path const& path)
{
    for (auto const* suffix : { "", "-wal", "-shm" }) {
        auto file = path;
        file += suffix;
        std::filesystem::remove(file);
    }
}

void BM_ApplyRemotePutNodes(benchmark::State& state)
{
    auto const& nodes = nodes_of(size_t(state.range(0)));
    auto path = bench_folder() / "apply.sqlite";
    for (auto _ : state) {
        state.PauseTiming();
        remove_database(path);
        auto store = Store::open(path, bench_identity()).value();
        StoreCommit commit { {}, 0 };
        commit.changes.reserve(nodes.size());
        for (auto const& node : nodes)
            commit.changes.push_back(changes::PutNode { Tree::Remote, node });
        state.ResumeTiming();
        auto result = store.apply(std::move(commit));
        if (!result)
            state.SkipWithError(result.error().to_string().c_str());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void check(int code, sqlite3* database, benchmark::State& state)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
        state.SkipWithError(sqlite3_errmsg(database));
}

// The same rows, bound as text the obvious way, in one transaction on a connection with the
// store's settings: what a hand-written bulk insert costs.
void BM_PlainSqliteInsert(benchmark::State& state)
{
    auto const& nodes = nodes_of(size_t(state.range(0)));
    auto path = bench_folder() / "plain.sqlite";
    for (auto _ : state) {
        state.PauseTiming();
        remove_database(path);
        { auto store = Store::open(path, bench_identity()).value(); }
        sqlite3* database = nullptr;
        sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_exec(database, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        check(sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr), database, state);
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(database, "INSERT INTO remote_nodes VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &insert, nullptr), database, state);
        for (auto const& node : nodes) {
            auto id = node.id.to_string();
            sqlite3_bind_text(insert, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
            auto parent = node.parent_id ? node.parent_id->to_string() : std::string();
            if (node.parent_id)
                sqlite3_bind_text(insert, 2, parent.c_str(), int(parent.size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, 2);
            sqlite3_bind_text(insert, 3, node.name.c_str(), int(node.name.size()), SQLITE_TRANSIENT);
            auto kind = node_kind_text(node.kind);
            sqlite3_bind_text(insert, 4, kind.data(), int(kind.size()), SQLITE_STATIC);
            auto hash = node.content_hash ? node.content_hash->to_hex() : std::string();
            if (node.content_hash)
                sqlite3_bind_text(insert, 5, hash.c_str(), int(hash.size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, 5);
            auto revision = node.revision_id ? node.revision_id->to_string() : std::string();
            if (node.revision_id)
                sqlite3_bind_text(insert, 6, revision.c_str(), int(revision.size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, 6);
            sqlite3_bind_int64(insert, 7, node.version);
            check(sqlite3_step(insert), database, state);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        check(sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr), database, state);
        state.PauseTiming();
        sqlite3_close_v2(database);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// A fully synced drive: the same nodes in all three trees, and one index entry per node when
// range(1) is set.
std::filesystem::path loaded_drive(size_t count, bool with_index)
{
    auto path = bench_folder() / ("load_" + std::to_string(count) + (with_index ? "_index" : "") + ".sqlite");
    if (std::filesystem::exists(path))
        return path;
    auto const& nodes = nodes_of(count);
    auto store = Store::open(path, bench_identity()).value();
    for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced }) {
        StoreCommit commit { {}, store.load(false).value().generation };
        for (auto const& node : nodes)
            commit.changes.push_back(changes::PutNode { tree, node });
        (void)store.apply(std::move(commit));
    }
    if (with_index) {
        StoreCommit commit { {}, store.load(false).value().generation };
        for (auto const& node : nodes) {
            auto entry = std::make_unique<LocalIndexEntry>();
            entry->path = "Folder/" + node.name;
            entry->id = node.id;
            entry->kind = node.kind;
            entry->size = 123456;
            entry->mtime_ns = 1'700'000'000'000'000'000;
            entry->inode = int64_t(node.version) * 7919;
            entry->content_hash = node.content_hash;
            commit.changes.push_back(changes::PutIndexEntry { std::move(entry) });
        }
        (void)store.apply(std::move(commit));
    }
    return path;
}

void BM_LoadFullTrees(benchmark::State& state)
{
    size_t count = size_t(state.range(0));
    bool with_index = state.range(1) != 0;
    auto path = loaded_drive(count, with_index);
    auto store = Store::open(path, bench_identity()).value();
    double bytes = 0;
    for (auto _ : state) {
        if (state.range(2)) malloc_trim(0);
        size_t before = mallinfo2().uordblks;
        auto snapshot = store.load(true);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().to_string().c_str());
            break;
        }
        bytes = double(mallinfo2().uordblks - before);
        benchmark::DoNotOptimize(snapshot);
        state.PauseTiming();
        snapshot = StoreSnapshot {}; // freed outside the timing
        state.ResumeTiming();
    }
    // Memory per node of one tree: the three trees (and the index) over 3 (or 4) times count.
    state.counters["bytes_per_node"] = bytes / double(count * (with_index ? 4 : 3));
    state.counters["nodes_per_tree"] = double(count);
}

// Every column of the three node tables read with plain SQLite calls: the least a load costs.
size_t plain_scan(sqlite3* database)
{
    size_t bytes = 0;
    for (auto const* table : { "remote_nodes", "local_nodes", "synced_nodes" }) {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(database, (std::string("SELECT id, parent_id, name, kind, content_hash, revision_id, version FROM ") + table).c_str(), -1, &select, nullptr);
        while (sqlite3_step(select) == SQLITE_ROW) {
            for (int column = 0; column < 6; ++column)
                bytes += size_t(sqlite3_column_bytes(select, column));
            bytes += size_t(sqlite3_column_int64(select, 6) & 1);
        }
        sqlite3_finalize(select);
    }
    return bytes;
}

sqlite3* open_plain(std::filesystem::path const& path)
{
    sqlite3* database = nullptr;
    sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The store's own page cache size; neither holds a whole tree, so both read through the
    // system's cache.
    sqlite3_exec(database, "PRAGMA cache_size = -8192", nullptr, nullptr, nullptr);
    return database;
}

// What SQLite alone costs for the same rows.
void BM_PlainSqliteScan(benchmark::State& state)
{
    auto path = loaded_drive(size_t(state.range(0)), false);
    sqlite3* database = open_plain(path);
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_scan(database));
    sqlite3_close_v2(database);
}

double process_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Frees a loaded snapshot and settles glibc's heap. The free leaves work for later: millions of
// small chunks wait in fast bins (of every arena the load allocated in) until a request of a
// large-bin size merges them, and whichever side of the benchmark made that request next would
// pay for it. malloc_trim merges them in every arena now, and gives the pages back, so each load
// pays for fresh pages as the first load in a process does.
void free_outside_timing(Result<StoreSnapshot>& snapshot)
{
    snapshot = StoreSnapshot {};
    malloc_trim(0);
}

// A load of the three trees and the plain scan of the same rows in turn within each iteration,
// so both see the same machine state; the counter is the load's time over the scan's (goal: at
// most 1.5). range(1) unset is the store's default: large trees are read and decoded on threads
// of their own while the loading thread makes the nodes, so the CPU time of the whole process for
// each side is given too; set reads every tree on the store's connection alone. The loaded
// snapshot is freed outside both timings.
void BM_LoadVsPlainScan(benchmark::State& state)
{
    auto path = loaded_drive(size_t(state.range(0)), false);
    auto store = Store::open(path, bench_identity()).value();
    if (state.range(1))
        store.set_side_load_rows(std::numeric_limits<int64_t>::max());
    sqlite3* database = open_plain(path);
    double scan_seconds = 0, load_seconds = 0, scan_cpu = 0, load_cpu = 0;
    for (auto _ : state) {
        double cpu_start = process_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain_scan(database));
        auto scanned = std::chrono::steady_clock::now();
        double cpu_scanned = process_cpu_seconds();
        auto snapshot = store.load(true);
        auto loaded = std::chrono::steady_clock::now();
        double cpu_loaded = process_cpu_seconds();
        if (!snapshot) {
            state.SkipWithError(snapshot.error().to_string().c_str());
            break;
        }
        scan_seconds += std::chrono::duration<double>(scanned - start).count();
        load_seconds += std::chrono::duration<double>(loaded - scanned).count();
        scan_cpu += cpu_scanned - cpu_start;
        load_cpu += cpu_loaded - cpu_scanned;
        state.SetIterationTime(std::chrono::duration<double>(loaded - start).count());
        free_outside_timing(snapshot);
    }
    sqlite3_close_v2(database);
    state.counters["load_vs_plain_scan"] = load_seconds / scan_seconds;
    state.counters["load_cpu_vs_plain_scan"] = load_cpu / scan_cpu;
    state.counters["load_s"] = load_seconds / double(state.iterations());
    state.counters["plain_scan_s"] = scan_seconds / double(state.iterations());
}

BENCHMARK(BM_ApplyRemotePutNodes)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainSqliteInsert)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainSqliteScan)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// range(2) set: the memory of the previous load goes back to the system first, so the load pays
// for fresh pages as the first one in a process does.
BENCHMARK(BM_LoadVsPlainScan)->Args({ 1'000'000, 0 })->Args({ 1'000'000, 1 })->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LoadFullTrees)->Args({ 1'000'000, 0, 1 })->Args({ 1'000'000, 0, 0 })->Args({ 1'000'000, 1, 0 })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct CleanUp {
    // Computed again here: the folder's own static may already be gone at exit.
    ~CleanUp() { std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("store_bench_" + std::to_string(getpid()))); }
} clean_up;

}
}
