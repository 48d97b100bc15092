// Projecting an on-demand drive into its folder on the simulated platform: the first full
// projection (read the store, plan, create every placeholder) against creating the same tree of
// sparse files with one extended attribute each, in the same run; and one changed item at the
// largest size against that full projection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "bench/paired_timing.h"
#include "core/store/store_identity.h"
#include "core/stream/change_token.h"
#include "core/stream/stream_store.h"
#include "desktop/cloudfiles/apply.h"
#include "desktop/cloudfiles/cloud_files.h"
#include "desktop/cloudfiles/file_identity.h"
#include "desktop/platform/cloudfiles/sim_cloud_files.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// Under DRIVE_BENCH_DIR (default /tmp), which picks the disk. Removed when the process ends:
// deleting millions of files takes about as long as making them, and the figures are printed
// only once a benchmark returns.
struct BenchFolder {
    // The process id in the name keeps parallel runs apart. Whatever an earlier process with the
    // same id left there is deleted first, so each run starts from an empty folder.
    BenchFolder()
    {
        char const* base = std::getenv("DRIVE_BENCH_DIR");
        path = fs::path(base ? base : "/tmp") / ("cloudfiles_bench_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    // The overload with an error code reports a failed deletion through its argument, so a
    // leftover file can't throw out of a destructor while the process is ending.
    ~BenchFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The folder is made by the first call and shared by all later ones, so a run whose filter skips
// these benchmarks creates nothing on disk.
fs::path bench_folder()
{
    static BenchFolder folder;
    return folder.path;
}

// make_drive writes the store under this identity and project_fully opens it again with the same
// one. Its namespace id is also the parent of the top folders, so both trees treat that id as
// their root.
StoreIdentity bench_identity()
{
    return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
        parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
}

// abort runs no static destructors, so the bench folder stays on disk after a failure.
[[noreturn]] void give_up(std::string const& what)
{
    fprintf(stderr, "cloudfiles_bench: %s\n", what.c_str());
    std::abort();
}

// Unwraps a result or ends the process with its error, as a half-built drive would give
// meaningless figures. The constexpr test lets it accept Result<void> too, where there is nothing
// to move out.
template<typename T>
T must(Result<T> result)
{
    if (!result)
        give_up(result.error().to_string());
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Builds the same id for the same pair each time, so parents can be named by number without a
// lookup. The kind in byte 0 keeps folders, files and revisions with equal n distinct. Bytes 6 and
// 8 carry the version 7 and variant bits of a UUID, and n is stored big-endian at the end: 258
// ends in 00 00 01 02.
Uuid numbered(uint32_t n, uint8_t kind)
{
    Uuid id;
    id.bytes[0] = kind;
    id.bytes[6] = 0x70;
    id.bytes[8] = 0x80;
    id.bytes[12] = uint8_t(n >> 24);
    id.bytes[13] = uint8_t(n >> 16);
    id.bytes[14] = uint8_t(n >> 8);
    id.bytes[15] = uint8_t(n);
    return id;
}

// A drive of about `count` items: top folders of 100 folders of 100 files each.
struct Drive {
    std::vector<StreamItem> items; // parents before children
    fs::path database;
};

Drive make_drive(size_t count)
{
    Drive drive;
    auto root = bench_identity().namespace_id;
    // Of every 101 items about 100 are files and one is their folder; the top folders come on top.
    // A count of 100 000 gives 99 009 files, 991 folders and 10 top folders, 100 010 items in all.
    // Both divisions below round up, so a partly filled folder still gets its parent.
    size_t files = count * 100 / 101;
    size_t leaves = (files + 99) / 100;
    size_t tops = (leaves + 99) / 100;
    for (size_t t = 0; t < tops; ++t) {
        StreamItem top;
        top.id = numbered(uint32_t(t), 0x10);
        top.parent_id = root;
        top.name = "top " + std::to_string(t);
        top.kind = NodeKind::Folder;
        top.version = 1;
        drive.items.push_back(top);
    }
    for (size_t l = 0; l < leaves; ++l) {
        StreamItem leaf;
        leaf.id = numbered(uint32_t(l), 0x20);
        // Integer division assigns the parent: folder 250 goes under top folder 2, and file 250
        // below goes into folder 2 in the same way.
        leaf.parent_id = numbered(uint32_t(l / 100), 0x10);
        leaf.name = "folder " + std::to_string(l);
        leaf.kind = NodeKind::Folder;
        leaf.version = 1;
        drive.items.push_back(leaf);
    }
    for (size_t f = 0; f < files; ++f) {
        StreamItem file;
        file.id = numbered(uint32_t(f), 0x30);
        file.parent_id = numbered(uint32_t(f / 100), 0x20);
        file.name = "file " + std::to_string(f) + ".txt";
        file.kind = NodeKind::File;
        // Sizes cycle from 1000 to 5999 bytes. No content is stored for them; the plain tree only
        // sets the length.
        file.size = int64_t(1000 + f % 5000);
        file.revision_id = numbered(uint32_t(f), 0x40);
        file.version = 1;
        file.modified_ms = 1'700'000'000'000;
        drive.items.push_back(file);
    }
    fs::create_directories(bench_folder());
    drive.database = bench_folder() / ("drive-" + std::to_string(count) + ".stream.sqlite");
    fs::remove(drive.database);
    auto store = must(open_stream_store(drive.database, bench_identity(), nullptr, ConflictNameContext { "Bench", "2024-01-01" }));
    auto db = store->lock_stream_db();
    auto transaction = must(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    // The whole drive is written under one change value in one transaction, which spares a commit
    // for each item.
    auto change = must(next_change(*db));
    for (auto const& item : drive.items)
        must(upsert_item(*db, item, change));
    must(transaction.commit());
    return drive;
}

// The same tree made directly: folders, then each file sparse at its size with its identity.
void make_plain_tree(Drive const& drive, fs::path const& folder)
{
    fs::create_directories(folder);
    // Holds the paths of folders only, since files are nobody's parent. The lookup with at()
    // throws if a child comes before its parent, so this depends on the order of drive.items.
    std::unordered_map<Uuid, std::string> paths;
    paths.reserve(drive.items.size());
    auto root = bench_identity().namespace_id;
    for (auto const& item : drive.items) {
        auto parent = *item.parent_id == root ? folder.native() : paths.at(*item.parent_id);
        auto path = parent + "/" + item.name;
        if (item.kind == NodeKind::Folder) {
            if (::mkdir(path.c_str(), 0755) != 0)
                give_up("mkdir " + path);
            paths.emplace(item.id, std::move(path));
            continue;
        }
        // O_EXCL makes an existing file an error, so each round needs a folder of its own.
        // ftruncate then sets the size without writing any data.
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, *item.size) != 0)
            give_up("create " + path);
        auto identity = format_file_identity(FileIdentity { item.id, item.revision_id, false });
        if (::fsetxattr(fd, "user.tarvik.identity", identity.data(), identity.size(), 0) != 0)
            give_up("xattr " + path);
        ::close(fd);
    }
}

// Carries what must outlive project_fully: the caller still changes the store, looks up the
// connected root by key and detaches it.
struct Projected {
    std::shared_ptr<CloudFiles> cloud;
    std::shared_ptr<StreamStore> store;
    std::string key;
};

// Attaches a root over an empty folder and waits for its first (full) projection.
Projected project_fully(Drive const& drive, fs::path const& base)
{
    Projected projected;
    projected.store = must(open_stream_store(drive.database, bench_identity(), nullptr, ConflictNameContext { "Bench", "2024-01-01" }));
    CloudFiles::Options options;
    options.platform = std::make_shared<SimCloudFiles>();
    projected.cloud = CloudFiles::create(std::move(options));
    projected.key = store_id(bench_identity());
    must(projected.cloud->attach_sync_root(projected.key, "Drive", projected.store, base / "Drive", base / "temp"));
    // Attaching alone does not end the measured work; this wait puts the projection itself inside
    // the timed call. The limit is generous because the larger drive has over a million items.
    projected.cloud->wait_for_jobs(std::chrono::hours(2));
    return projected;
}

void detach(Projected& projected)
{
    (void)projected.cloud->detach_sync_root(projected.key);
    projected.cloud->wait_for_jobs();
}

void BM_FullProjection(benchmark::State& state)
{
    auto count = size_t(state.range(0));
    auto drive = make_drive(count);
    int round = 0;
    std::optional<Projected> projected;
    auto times = bench::run_in_turn(
        state,
        [&] { make_plain_tree(drive, bench_folder() / ("plain-" + std::to_string(round))); },
        [&] {
            // On the first call there is nothing to detach, so no detaching time enters that
            // round's figure. A later round would detach the previous root before replacing it.
            if (projected)
                detach(*projected);
            projected = project_fully(drive, bench_folder() / ("projected-" + std::to_string(round)));
            round++;
        });
    // One changed item, projected from the token the full projection left.
    StreamItem changed = drive.items.back();
    changed.name = "renamed.txt";
    {
        // The inner block gives the database lock back before apply_projection runs. Id and parent
        // stay the same, so the change is a pure rename.
        auto db = projected->store->lock_stream_db();
        must(upsert_item(*db, changed, must(next_change(*db))));
    }
    auto root = must(projected->cloud->connected_root(projected->key));
    // Called directly on this thread, so the figure leaves out any wait for the job queue.
    double change_seconds = bench::seconds_of([&] { apply_projection(*projected->cloud, *root); });
    // Checks the result as well as the time: without it, a projection that skipped the change
    // would look very fast.
    auto known = root->known.find(changed.id);
    if (!known || !known->path.ends_with("/renamed.txt"))
        give_up("the change was not projected");
    detach(*projected);
    state.counters["ratio_to_plain_tree"] = times.subject / times.baseline;
    // The single change is set against the mean of one full projection: 2 ms against 20 s gives
    // 0.0001.
    state.counters["one_change_share"] = change_seconds / (times.subject / double(round));
    state.counters["one_change_ms"] = change_seconds * 1000;
    state.counters["plain_tree_s"] = times.baseline / double(round);
    state.counters["items"] = double(drive.items.size());
}
BENCHMARK(BM_FullProjection)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}
}
