// The on-demand drive store as the file manager uses it: pages of the listing and of the change
// feed against a bare indexed query of the same file, their growth from 10^5 to 10^6 items,
// local creates against one-row insert transactions, how long a read waits while a large file is
// taken in, and pages below a deep pinned folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "core/stream/change_token.h"
#include "core/stream/local_ops.h"

namespace drive {
namespace {

// Under DRIVE_BENCH_DIR (default /tmp), which picks the disk.
std::filesystem::path bench_folder_path()
{
    char const* base = std::getenv("DRIVE_BENCH_DIR");
    return std::filesystem::path(base ? base : "/tmp") / ("stream_bench_" + std::to_string(getpid()));
}

std::filesystem::path bench_folder()
{
    static auto folder = [] {
        auto path = bench_folder_path();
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

std::shared_ptr<StreamStore> open_store(std::filesystem::path const& path)
{
    return open_stream_store(path, bench_identity(), nullptr, ConflictNameContext { "Bench", "2024-01-01" }).value();
}

[[noreturn]] void give_up(CoreError const& error)
{
    fprintf(stderr, "stream_bench: %s\n", error.to_string().c_str());
    std::abort();
}

template<typename T>
T must(Result<T> result)
{
    if (!result)
        give_up(result.error());
    return std::move(*result);
}

void must(Result<void> result)
{
    if (!result)
        give_up(result.error());
}

// A bootstrapped drive of `count` items in random id order: one folder in a hundred, the rest
// files with a revision, hash and size; a thousand items per change number, as a full listing
// written page by page leaves them; and a hundred queued writes.
struct Drive {
    std::shared_ptr<StreamStore> store;
    std::filesystem::path path;
    std::vector<Uuid> ids; // in id order
    int64_t last_change = 0;
};

Drive& drive_of(size_t count)
{
    static std::map<size_t, Drive> drives;
    auto& drive = drives[count];
    if (drive.store)
        return drive;
    drive.path = bench_folder() / ("drive_" + std::to_string(count) + ".stream.sqlite");
    drive.store = open_store(drive.path);
    std::mt19937_64 random(count);
    std::vector<Uuid> folders { bench_identity().namespace_id };
    {
        auto db = drive.store->lock_stream_db();
        auto transaction = must(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
        int64_t change = 0;
        for (size_t i = 0; i < count; ++i) {
            if (i % 1000 == 0)
                change = must(next_change(*db));
            StreamItem item;
            item.id = random_id(random);
            item.parent_id = folders[random() % folders.size()];
            item.version = int64_t(random() % 100 + 1);
            item.modified_ms = 1'700'000'000'000 + int64_t(i);
            if (i % 100 == 0) {
                item.kind = NodeKind::Folder;
                item.name = "Folder " + std::to_string(i);
                folders.push_back(item.id);
            } else {
                item.kind = NodeKind::File;
                item.name = "document-" + std::to_string(i) + ".pdf";
                item.size = int64_t(random() % 10'000'000);
                item.revision_id = random_id(random);
                ContentHash hash;
                for (auto& byte : hash.bytes)
                    byte = uint8_t(random());
                item.content_hash = hash;
            }
            must(upsert_item(*db, item, change));
            drive.ids.push_back(item.id);
        }
        for (size_t i = 0; i < 100; ++i)
            must(enqueue_write(*db, drive.ids[random() % drive.ids.size()], writes::Trash {}, 0));
        must(transaction.commit());
        drive.last_change = change;
    }
    std::sort(drive.ids.begin(), drive.ids.end(), [](Uuid const& a, Uuid const& b) { return a.to_string() < b.to_string(); });
    return drive;
}

// A bare query of the same rows on its own connection: every column of each row looked at.
class BareQuery {
public:
    BareQuery(std::filesystem::path const& path, char const* sql)
    {
        sqlite3_open_v2(path.c_str(), &m_database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_prepare_v3(m_database, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr);
    }
    ~BareQuery()
    {
        sqlite3_finalize(m_statement);
        sqlite3_close_v2(m_database);
    }
    size_t run(auto&& bind)
    {
        bind(m_statement);
        size_t bytes = 0;
        while (sqlite3_step(m_statement) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(m_statement); ++column)
                bytes += size_t(sqlite3_column_bytes(m_statement, column));
        }
        sqlite3_reset(m_statement);
        return bytes;
    }

private:
    sqlite3* m_database = nullptr;
    sqlite3_stmt* m_statement = nullptr;
};

constexpr char bare_listing[] = "SELECT id, parent_id, name, kind, size, revision_id, content_hash, version, modified_ms, removed"
                                " FROM items WHERE removed = 0 AND id > ?1 ORDER BY id LIMIT 1001";
constexpr char bare_changes[] = "SELECT id, parent_id, name, kind, size, revision_id, content_hash, version, modified_ms, removed, change"
                                " FROM items WHERE change > ?1 ORDER BY change, id LIMIT 1001";

void bind_text(sqlite3_stmt* statement, std::string const& text)
{
    sqlite3_bind_text(statement, 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
}

// list_page(1000) from a random place against the bare indexed query of the same page.
void BM_ListPage(benchmark::State& state)
{
    auto& drive = drive_of(size_t(state.range(0)));
    BareQuery bare(drive.path, bare_listing);
    std::mt19937_64 random(7);
    std::string after;
    size_t entries = 0;
    auto total = bench::run_in_turn(
        state,
        [&] {
            after = drive.ids[random() % (drive.ids.size() - 2000)].to_string();
            benchmark::DoNotOptimize(bare.run([&](sqlite3_stmt* statement) { bind_text(statement, after); }));
        },
        [&] { entries += must(list_page(*drive.store, after, 1000)).entries.size(); });
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["entries"] = double(entries) / double(state.iterations());
}

// changes_since(…, 1000) from a random change number against the bare indexed query.
void BM_ChangesSince(benchmark::State& state)
{
    auto& drive = drive_of(size_t(state.range(0)));
    BareQuery bare(drive.path, bare_changes);
    std::mt19937_64 random(7);
    int64_t change = 0;
    size_t entries = 0;
    auto total = bench::run_in_turn(
        state,
        [&] {
            change = int64_t(random() % uint64_t(drive.last_change - 2));
            benchmark::DoNotOptimize(bare.run([&](sqlite3_stmt* statement) { sqlite3_bind_int64(statement, 1, change); }));
        },
        [&] {
            auto answer = must(changes_since(*drive.store, ChangeToken { 1, change, std::nullopt }.to_string(), 1000));
            entries += answer ? answer->entries.size() : 0;
        });
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["entries"] = double(entries) / double(state.iterations());
}

// The same reads on 10^6 items against 10^5: how a page's cost grows with the drive.
void BM_PageGrowth(benchmark::State& state)
{
    auto& small = drive_of(100'000);
    auto& large = drive_of(1'000'000);
    std::mt19937_64 random(11);
    bool changes = state.range(0) != 0;
    auto read = [&](Drive& drive) {
        if (changes) {
            auto change = int64_t(random() % uint64_t(drive.last_change - 2));
            benchmark::DoNotOptimize(must(changes_since(*drive.store, ChangeToken { 1, change, std::nullopt }.to_string(), 1000)));
        } else {
            auto after = drive.ids[random() % (drive.ids.size() - 2000)].to_string();
            benchmark::DoNotOptimize(must(list_page(*drive.store, after, 1000)));
        }
    };
    auto total = bench::run_in_turn(state, [&] { read(small); }, [&] { read(large); });
    state.counters["ratio"] = total.subject / total.baseline;
}

// 1000 create_item calls of small files against 1000 one-row BEGIN IMMEDIATE insert
// transactions on the same file.
void BM_CreateItems(benchmark::State& state)
{
    auto path = bench_folder() / "creates.stream.sqlite";
    auto store = open_store(path);
    auto sources = bench_folder() / "sources";
    std::filesystem::create_directories(sources);
    std::mt19937_64 random(3);
    int round = 0;
    bench::PairedSeconds total;
    for (auto _ : state) {
        std::vector<std::filesystem::path> files;
        for (int i = 0; i < 1000; ++i) {
            files.push_back(sources / ("file-" + std::to_string(round) + "-" + std::to_string(i)));
            std::ofstream(files.back(), std::ios::binary) << "small file " << i;
        }
        double baseline = bench::seconds_of([&] {
            for (int i = 0; i < 1000; ++i) {
                auto db = store->lock_stream_db();
                auto transaction = must(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
                auto* insert = must(db->cached("INSERT INTO items (id, parent_id, name, name_key, kind, version, change)"
                                               " VALUES (?1, ?2, ?3, ?3, 'file', 0, 0)"));
                must(insert->bind(1, std::string_view(random_id(random).to_string())));
                must(insert->bind(2, std::string_view(bench_identity().namespace_id.to_string())));
                must(insert->bind(3, std::string_view("baseline " + std::to_string(i))));
                must(insert->run());
                must(transaction.commit());
            }
        });
        double subject = bench::seconds_of([&] {
            for (int i = 0; i < 1000; ++i)
                must(create_item(*store, { "created " + std::to_string(i), NodeKind::File, bench_identity().namespace_id, files[size_t(i)] }));
        });
        total.baseline += baseline;
        total.subject += subject;
        state.SetIterationTime(baseline + subject);
        ++round;
    }
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["create_ms"] = total.subject / double(state.iterations());
}

// The longest wait of entry_for calls on another thread while create_item takes in a 1 GiB
// file from /dev/shm (another file system, so the contents are copied), against the longest
// wait during the create of a 4 KiB file the same way: that one holds the lock for the same
// transaction and its commit's flush, so the difference is what the size costs the readers.
void BM_EntryDuringLargeCreate(benchmark::State& state)
{
    if (!std::filesystem::is_directory("/dev/shm")) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    auto path = bench_folder() / "large.stream.sqlite";
    auto store = open_store(path);
    auto root = bench_identity().namespace_id;
    auto folder = must(create_item(*store, { "Folder", NodeKind::Folder, root, std::nullopt }));
    auto source = std::filesystem::path("/dev/shm") / ("stream_bench_" + std::to_string(getpid()));
    std::string block(1 << 20, 'b');
    size_t reads = 0;
    // Returns the longest wait of entry_for while `source` (of `megabytes`, 0 for 4 KiB) is
    // created and deleted again.
    auto worst_wait_during_create = [&](int megabytes) {
        {
            std::ofstream file(source, std::ios::binary);
            if (megabytes == 0)
                file.write(block.data(), 4096);
            for (int i = 0; i < megabytes; ++i)
                file.write(block.data(), std::streamsize(block.size()));
        }
        // Earlier work (the last round's deleted gigabyte included) reaches the disk first, so
        // the commit's flush waits for this create's own writes only.
        ::sync();
        std::atomic<bool> done = false;
        double worst = 0;
        std::thread reader([&] {
            while (!done.load()) {
                double waited = bench::seconds_of([&] { benchmark::DoNotOptimize(must(entry_for(*store, folder.id))); });
                worst = std::max(worst, waited);
                ++reads;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto created = create_item(*store, { "file.bin", NodeKind::File, root, source });
        done = true;
        reader.join();
        if (!created)
            state.SkipWithError(created.error().to_string().c_str());
        else
            must(delete_item(*store, created->id));
        return worst;
    };
    double small = 0, large = 0;
    for (auto _ : state) {
        small = std::max(small, worst_wait_during_create(0));
        large = std::max(large, worst_wait_during_create(1024));
    }
    std::filesystem::remove(source);
    state.counters["worst_wait_ms"] = large * 1000;
    state.counters["small_file_worst_wait_ms"] = small * 1000;
    state.counters["reads"] = double(reads);
}

// A page of 1000 files below a pinned folder 64 levels deep against the same page of the same
// drive without the pin.
void BM_PinnedPage(benchmark::State& state)
{
    auto root = bench_identity().namespace_id;
    auto build = [&](char const* name, bool pin) {
        auto store = open_store(bench_folder() / name);
        std::mt19937_64 random(5);
        auto db = store->lock_stream_db();
        auto transaction = must(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
        int64_t change = must(next_change(*db));
        Uuid parent = root;
        Uuid top;
        for (int level = 0; level < 64; ++level) {
            StreamItem folder { random_id(random), parent, "Level " + std::to_string(level), NodeKind::Folder };
            folder.version = 1;
            must(upsert_item(*db, folder, change));
            if (level == 0)
                top = folder.id;
            parent = folder.id;
        }
        for (int i = 0; i < 20'000; ++i) {
            StreamItem file { random_id(random), parent, "file-" + std::to_string(i), NodeKind::File, 1000, random_id(random) };
            file.version = 1;
            must(upsert_item(*db, file, change));
        }
        if (pin)
            must(db->exec("INSERT INTO pins VALUES ('" + top.to_string() + "', 0)"));
        must(transaction.commit());
        return store;
    };
    // Unlocked: build() returns after its lock guard is gone.
    auto plain = build("plain.stream.sqlite", false);
    auto pinned = build("pinned.stream.sqlite", true);
    std::mt19937_64 random(9);
    std::string after;
    bool all_pinned = true;
    auto total = bench::run_in_turn(
        state,
        [&] {
            after = std::string(1, "0123456789abcdef"[random() % 15]);
            benchmark::DoNotOptimize(must(list_page(*plain, after, 1000)));
        },
        [&] {
            auto page = must(list_page(*pinned, after, 1000));
            for (auto const& entry : page.entries)
                all_pinned &= entry.pinned;
        });
    if (!all_pinned)
        state.SkipWithError("an entry below the pin was not pinned");
    state.counters["ratio"] = total.subject / total.baseline;
}

BENCHMARK(BM_ListPage)->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_ChangesSince)->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_PageGrowth)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_CreateItems)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EntryDuringLargeCreate)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PinnedPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

struct CleanUp {
    ~CleanUp() { std::filesystem::remove_all(bench_folder_path()); }
} clean_up;

}
}
