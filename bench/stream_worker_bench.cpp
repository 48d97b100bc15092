// The on-demand drive's worker: hydration and upload of a 256 MiB file through the development
// service against the full-sync download and upload of the same size over the same transport;
// the merge of a 1000-change page into a 10^5-item mirror against a bare upsert transaction;
// re-listings of 10^5 and 10^6 items from scripted pages against a raw bulk insert, with their
// peak memory; how long entry_for waits while the worker pulls 10^5 changes; trim_cache over
// 10^5 hydrated files against its bare candidate query; and a streamed read of a never-downloaded
// 1 GiB file: its first byte against one block's fetch, its full read against the whole-file path.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "core/api/desktop_transport.h"
#include "core/executor/download.h"
#include "core/executor/local_ops.h"
#include "core/executor/upload.h"
#include "core/fs/unique_fd.h"
#include "core/stream/hydrate.h"
#include "core/stream/local_ops.h"
#include "core/stream/stream_merge.h"
#include "core/stream/stream_worker.h"
#include "core/stream/write_exec.h"
#include "core/util/time.h"
#include "devservice/dev_service_fixture.h"

namespace drive {
namespace {

// Under DRIVE_BENCH_DIR (default /tmp), which picks the disk; removed at exit.
std::filesystem::path const& bench_folder()
{
    struct Folder {
        Folder()
        {
            char const* base = std::getenv("DRIVE_BENCH_DIR");
            path = std::filesystem::path(base ? base : "/tmp") / ("stream_worker_bench_" + std::to_string(getpid()));
            std::filesystem::remove_all(path);
            std::filesystem::create_directories(path);
        }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::path path;
    };
    static Folder folder;
    return folder.path;
}

[[noreturn]] void give_up(CoreError const& error)
{
    fprintf(stderr, "stream_worker_bench: %s\n", error.to_string().c_str());
    std::abort();
}

template<typename T>
T must(Result<T> result)
{
    if (!result)
        give_up(result.error());
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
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

int64_t status_kib(char const* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + std::strlen(field));
    }
    return -1;
}

// As bench::run_in_turn, with an untimed `prepare` before each pair.
bench::PairedSeconds prepared_in_turn(benchmark::State& state, auto&& prepare, auto&& baseline, auto&& subject)
{
    bench::PairedSeconds total;
    for (auto _ : state) {
        prepare();
        double first = bench::seconds_of(baseline);
        double second = bench::seconds_of(subject);
        total.baseline += first;
        total.subject += second;
        state.SetIterationTime(first + second);
    }
    return total;
}

// As prepared_in_turn, but the subject goes first in every other pair: whichever side runs
// second finds what the first left behind (the service still storing its blocks, its dirty
// pages), so a fixed order would charge that to one side only. Use an even iteration count.
bench::PairedSeconds prepared_alternating(benchmark::State& state, auto&& prepare, auto&& baseline, auto&& subject)
{
    bench::PairedSeconds total;
    bool subject_first = false;
    for (auto _ : state) {
        prepare();
        double baseline_seconds = 0, subject_seconds = 0;
        if (subject_first) {
            subject_seconds = bench::seconds_of(subject);
            baseline_seconds = bench::seconds_of(baseline);
        } else {
            baseline_seconds = bench::seconds_of(baseline);
            subject_seconds = bench::seconds_of(subject);
        }
        subject_first = !subject_first;
        total.baseline += baseline_seconds;
        total.subject += subject_seconds;
        state.SetIterationTime(baseline_seconds + subject_seconds);
    }
    return total;
}

StoreIdentity scripted_identity()
{
    return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
        parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
}

// ---------------------------------------------------------------------------------------------
// Transfers through the development service.

class NoRefresh final : public TokenSource {
public:
    explicit NoRefresh(std::string token)
        : m_token(std::move(token))
    {
    }
    Result<std::string> access_token() override { return m_token; }
    Result<std::string> refresh(std::string const&) override { return fail(CoreError::signed_out("refresh_failed")); }

private:
    std::string m_token;
};

struct ServiceDrive {
    std::unique_ptr<dev::DevServiceFixture> service;
    std::shared_ptr<ApiClient> api;
    Uuid ns;
    std::shared_ptr<StreamStore> store;
    LocalRoot root;
};

ServiceDrive& service_drive()
{
    static ServiceDrive drive = [] {
        ServiceDrive made;
        made.service = must(dev::DevServiceFixture::start());
        auto session = must(made.service->sign_in("bench", 24 * 3600));
        made.ns = must(made.service->personal_namespace("bench"));
        auto transport = std::make_shared<DesktopTransport>(must(api_client()));
        made.api = ApiClient::create(made.service->base_url(), transport, std::make_shared<NoRefresh>(session.access_token));
        auto identity = StoreIdentity { made.service->base_url(), session.user_id, made.ns };
        made.store = must(open_stream_store(bench_folder() / "service.stream.sqlite", identity, made.api,
            ConflictNameContext { "Bench", "2024-01-01" }));
        made.root.path = (bench_folder() / "full").string();
        std::filesystem::create_directories(made.root.path);
        return made;
    }();
    return drive;
}

constexpr size_t transfer_size = 256u << 20;

void write_random_file(std::filesystem::path const& path, uint64_t seed, size_t size = transfer_size)
{
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> chunk(1 << 17);
    for (size_t written = 0; written < size; written += chunk.size() * 8) {
        for (auto& word : chunk)
            word = random();
        out.write(reinterpret_cast<char const*>(chunk.data()), std::streamsize(chunk.size() * 8));
    }
}

// Forces a file just written to the disk, so that its write-back is not charged to what runs next.
void flush_file(std::filesystem::path const& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::fdatasync(fd.get()) != 0)
        give_up(CoreError::from_errno(errno));
}

// Forces every file the development service has written to the disk. The service stands in for
// a remote one, but here it stores each upload's blocks on this machine's disk: left dirty, they
// are written back in the middle of a later upload, and whichever side then flushes something
// of its own (the on-demand result's commit) waits behind them.
void flush_service_files(std::filesystem::path const& folder)
{
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink())
            continue;
        // A file the service removed since the listing has nothing left to flush.
        UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid() && errno == ENOENT)
            continue;
        if (!fd.valid() || ::fdatasync(fd.get()) != 0)
            give_up(CoreError::from_errno(errno));
    }
}

// The full-sync upload of a new 256 MiB file against the on-demand upload of another one of the
// same size (fresh random content for both, so every block is sent). Both files are on the disk
// and in the page cache before the clock starts: the on-demand one is staged as the file manager
// leaves it (taking it in flushes it), the full-sync one flushed to match, so each side times its
// upload alone. Neither side may pay for or profit from what the other leaves behind:
// - the sides take turns going first, and the first pair of the process (the service opening
//   its packs, the transport its connections) is not timed;
// - the service's stored blocks are flushed before each pair (see flush_service_files);
// - the on-demand upload deletes its staged copy as it ends, and on a virtual machine that hands
//   idle free memory back to its host, the 256 MiB that frees are the cheapest memory the next
//   upload can get: a second name keeps the copy's data until the next pair is prepared, where
//   it is freed with the full-sync file.
void BM_Upload256MiB(benchmark::State& state)
{
    auto& drive = service_drive();
    // Kept across repetitions: each file needs a name of its own on the service.
    static uint64_t seed = 1;
    static bool warmed = false;
    std::string name;
    NodeState node;
    QueuedWrite write;
    auto const kept_staged = bench_folder() / "staged-kept";
    auto remove_previous = [&] {
        drive.store->discards().wait_idle(); // the staged copy's own name goes on a thread of its own
        std::filesystem::remove(kept_staged);
        if (!name.empty())
            std::filesystem::remove(std::filesystem::path(drive.root.path) / name);
    };
    auto prepare = [&] {
        remove_previous();
        name = "full-" + std::to_string(seed) + ".bin";
        write_random_file(std::filesystem::path(drive.root.path) / name, seed++);
        flush_file(std::filesystem::path(drive.root.path) / name);
        node = NodeState {};
        node.id = new_id();
        node.parent_id = drive.ns;
        node.name = name;
        node.content_hash = must(hash_local_file(drive.root, name)).content_hash;
        auto source = bench_folder() / ("stream-" + std::to_string(seed));
        write_random_file(source, seed++);
        auto entry = must(create_item(*drive.store, CreateRequest { source.filename().string(), NodeKind::File, drive.ns, source }));
        {
            auto db = drive.store->lock_stream_db();
            write = must(writes_of_node(*db, entry.id)).at(0);
        }
        std::filesystem::create_hard_link(staged_path(*drive.store, write.id), kept_staged);
        flush_service_files(drive.service->data_folder());
    };
    auto full_sync = [&] {
        // execute_upload cuts and hashes the file again, as the on-demand upload does.
        ExecContext ctx { *drive.api, drive.root, drive.ns, 4, nullptr, nullptr };
        auto uploaded = execute_upload(ctx, UploadRequest { new_id(), name, node, drive.ns, std::nullopt, std::nullopt });
        if (!uploaded)
            state.SkipWithError("full-sync upload failed");
    };
    auto on_demand = [&] {
        auto outcome = execute_write(*drive.store, write);
        if (!outcome || !std::holds_alternative<WriteDone>(*outcome))
            state.SkipWithError("on-demand upload failed");
    };
    if (!warmed) {
        prepare();
        full_sync();
        on_demand();
        warmed = true;
    }
    auto total = prepared_alternating(state, prepare, full_sync, on_demand);
    remove_previous();
    state.counters["full_sync_ms"] = 1000 * total.baseline / double(state.iterations());
    state.counters["on_demand_ms"] = 1000 * total.subject / double(state.iterations());
    state.counters["ratio_speed"] = total.baseline / total.subject; // goal >= 0.9
}

// The full-sync download of a 256 MiB file against its hydration.
void BM_Hydrate256MiB(benchmark::State& state)
{
    auto& drive = service_drive();
    auto source = bench_folder() / "hydrate-source.bin";
    write_random_file(source, 4242);
    auto entry = must(create_item(*drive.store, CreateRequest { "hydrate.bin", NodeKind::File, drive.ns, source }));
    {
        QueuedWrite write;
        {
            auto db = drive.store->lock_stream_db();
            write = must(writes_of_node(*db, entry.id)).at(0);
        }
        must(execute_write(*drive.store, write));
    }
    auto item = must(refetch_node(*drive.store, entry.id));
    auto temp = bench_folder() / "hydrate-temp";
    auto total = bench::run_in_turn(
        state,
        [&] {
            ExecContext ctx { *drive.api, drive.root, drive.ns, 4, nullptr, nullptr };
            auto op = new_id();
            auto downloaded = execute_download(ctx, DownloadRequest { op, "hydrate.bin", item->node, std::nullopt });
            if (!downloaded)
                state.SkipWithError("full-sync download failed");
            else
                std::filesystem::remove(std::filesystem::path(drive.root.path) / *downloaded);
        },
        [&] {
            auto hydrated = hydrate_item(*drive.store, entry.id, temp);
            if (!hydrated)
                state.SkipWithError(hydrated.error().to_string().c_str());
            else
                std::filesystem::remove(hydrated->path);
        });
    state.counters["ratio_speed"] = total.baseline / total.subject; // goal >= 0.9
}

// ---------------------------------------------------------------------------------------------
// Streamed reads of a never-downloaded 1 GiB file.

constexpr size_t streamed_size = 1u << 30;

// The 1 GiB file on the service, uploaded once per process; its item id.
Uuid streamed_file()
{
    static Uuid id = [] {
        auto& drive = service_drive();
        auto source = bench_folder() / "streamed-source.bin";
        write_random_file(source, 1038, streamed_size);
        auto entry = must(create_item(*drive.store, CreateRequest { "streamed.bin", NodeKind::File, drive.ns, source }));
        QueuedWrite write;
        {
            auto db = drive.store->lock_stream_db();
            write = must(writes_of_node(*db, entry.id)).at(0);
        }
        must(execute_write(*drive.store, write));
        must(refetch_node(*drive.store, entry.id));
        std::filesystem::remove(source);
        flush_service_files(drive.service->data_folder());
        return entry.id;
    }();
    return id;
}

// Each pair's ratio (subject over baseline, or baseline over subject for speeds), with the side
// that runs first alternating; reported as a "ratio" line.
struct PairRatios {
    std::vector<double> ratios;

    void report(benchmark::State& state, char const* name)
    {
        if (!ratios.empty())
            bench::report_ratio(state, name, ratios);
    }
};

// `before_each` readies the drive before either side, outside the side's own timing.
bench::PairedSeconds alternated_pairs(benchmark::State& state, auto&& before_each, auto&& baseline, auto&& subject,
    auto&& record)
{
    bench::PairedSeconds total;
    size_t index = 0;
    for (auto _ : state) {
        auto [baseline_seconds, subject_seconds] = bench::run_pair(
            index++, [&] { before_each(); return baseline(); }, [&] { before_each(); return subject(); });
        total.add(baseline_seconds, subject_seconds);
        record(baseline_seconds, subject_seconds);
        state.SetIterationTime(baseline_seconds + subject_seconds);
    }
    return total;
}

// Forgets that the file was ever read here, so that each side reads a file never downloaded.
void forget_streamed(StreamStore& store)
{
    auto db = store.lock_stream_db();
    (void)db->exec("DELETE FROM materialized");
}

// Time to the first byte of a streamed read of the whole file against the least a first byte can
// cost: the manifest and one block fetched by hand. Goal: ratio_min <= 2.
void BM_StreamFirstByte1GiB(benchmark::State& state)
{
    auto& drive = service_drive();
    auto id = streamed_file();
    auto revision = must(entry_for(*drive.store, id)).value().revision_id.value();
    auto temp = bench_folder() / "first-byte-temp";
    PairRatios pairs;
    auto one_block = [&] {
        return bench::seconds_of([&] {
            auto manifest = must(drive.api->get_manifest(drive.ns, revision, id));
            auto bytes = must(drive.api->get_block(manifest.gateway_url, manifest.transfer_token, drive.ns, manifest.blocks.at(0).hash));
            benchmark::DoNotOptimize(bytes.data());
        });
    };
    auto first_byte = [&] {
        auto start = std::chrono::steady_clock::now();
        double seconds = 0;
        StreamRead read;
        read.deliver = [&](uint64_t, std::string_view) -> Result<void> {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return fail(CoreError::cancelled("first byte served"));
        };
        auto streamed = stream_item(*drive.store, id, temp, std::nullopt, read);
        if (streamed || seconds == 0)
            state.SkipWithError("the streamed read did not stop after its first block");
        return seconds;
    };
    alternated_pairs(state, [&] { forget_streamed(*drive.store); }, one_block, first_byte,
        [&](double baseline, double subject) { pairs.ratios.push_back(subject / baseline); });
    pairs.report(state, "ondemand-first-byte");
}

// The first full read of the file streamed into a destination file (as the mount's backing file
// takes it) against the whole-file path it replaces: the complete download into a temporary file,
// then copied to the destination in 1 MiB pieces. Goal: ratio_min >= 1 (a speed).
void BM_StreamFirstFullRead1GiB(benchmark::State& state)
{
    auto& drive = service_drive();
    auto id = streamed_file();
    auto temp = bench_folder() / "full-read-temp";
    auto destination = bench_folder() / "full-read-destination.bin";
    PairRatios pairs;
    auto open_destination = [&] {
        UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.valid())
            give_up(CoreError::from_errno(errno));
        return fd;
    };
    auto write_at = [](int fd, uint64_t offset, std::string_view bytes) {
        while (!bytes.empty()) {
            auto written = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
            if (written <= 0)
                give_up(CoreError::from_errno(errno));
            bytes.remove_prefix(size_t(written));
            offset += uint64_t(written);
        }
    };
    auto whole_file = [&] {
        return bench::seconds_of([&] {
            auto fd = open_destination();
            auto hydrated = must(hydrate_item(*drive.store, id, temp));
            UniqueFd source(::open(hydrated.path.c_str(), O_RDONLY | O_CLOEXEC));
            std::string buffer(1 << 20, '\0');
            uint64_t offset = 0;
            for (;;) {
                auto got = ::read(source.get(), buffer.data(), buffer.size());
                if (got <= 0)
                    break;
                write_at(fd.get(), offset, std::string_view(buffer.data(), size_t(got)));
                offset += uint64_t(got);
            }
            std::filesystem::remove(hydrated.path);
        });
    };
    auto streamed = [&] {
        return bench::seconds_of([&] {
            auto fd = open_destination();
            StreamRead read;
            read.deliver = [&](uint64_t offset, std::string_view bytes) -> Result<void> {
                write_at(fd.get(), offset, bytes);
                return {};
            };
            must(stream_item(*drive.store, id, temp, std::nullopt, read));
        });
    };
    auto between = [&] {
        forget_streamed(*drive.store);
        std::filesystem::remove(destination);
        flush_service_files(drive.service->data_folder());
    };
    alternated_pairs(state, between, whole_file, streamed,
        [&](double baseline, double subject) { pairs.ratios.push_back(baseline / subject); });
    std::filesystem::remove(destination);
    pairs.report(state, "ondemand-first-full-read-vs-whole-file");
}

// ---------------------------------------------------------------------------------------------
// Scripted service answers: snapshot pages and change pages made up on the fly.

std::string node_json(Uuid id, Uuid parent, size_t n, int64_t version)
{
    bool folder = n % 100 == 0;
    std::string json = "{\"id\":\"" + id.to_string() + "\",\"parentId\":\"" + parent.to_string() + "\",\"kind\":\""
        + (folder ? "folder" : "file") + "\",\"name\":\"" + (folder ? "Folder " : "document-") + std::to_string(n)
        + (folder ? "" : ".pdf") + "\",\"version\":" + std::to_string(version);
    if (!folder) {
        std::mt19937_64 random(n * 7 + uint64_t(version));
        ContentHash hash;
        for (auto& byte : hash.bytes)
            byte = uint8_t(random());
        json += ",\"revision\":{\"id\":\"" + random_id(random).to_string() + "\",\"size\":" + std::to_string(random() % 10'000'000)
            + ",\"contentHash\":\"" + hash.to_hex() + "\",\"mimeType\":\"application/pdf\",\"createdAt\":\"2024-01-02T03:04:05.000Z\"}";
    }
    json += ",\"trashedAt\":null,\"updatedAt\":\"2024-01-02T03:04:05.000Z\"}";
    return json;
}

// The ids of a scripted drive of `count` items in id order: item n's id and its parent (one
// folder in a hundred, each child under one of the folders made before it).
struct ScriptedTree {
    std::vector<Uuid> ids;
    std::vector<Uuid> parents;

    explicit ScriptedTree(size_t count)
    {
        // The service pages its listing in id order.
        std::mt19937_64 random(count);
        ids.reserve(count);
        for (size_t n = 0; n < count; ++n)
            ids.push_back(random_id(random));
        std::sort(ids.begin(), ids.end(), [](Uuid const& a, Uuid const& b) { return a.to_string() < b.to_string(); });
        std::vector<Uuid> folders { scripted_identity().namespace_id };
        parents.reserve(count);
        for (size_t n = 0; n < count; ++n) {
            parents.push_back(folders[random() % folders.size()]);
            if (n % 100 == 0)
                folders.push_back(ids[n]);
        }
    }
};

// Answers snapshot requests with pages of 1000 of `tree`, and change requests with pages of 1000
// changes that rename items of it, `change_pages` pages in all.
class ScriptedService final : public HttpTransport {
public:
    ScriptedService(ScriptedTree const& tree, size_t change_pages)
        : m_tree(tree)
        , m_change_pages(change_pages)
    {
    }

    Result<ApiResponse> send(ApiRequest request) override
    {
        if (request.url.find("/snapshot?") != std::string::npos) {
            size_t page = 0;
            if (auto at = request.url.find("pageToken="); at != std::string::npos)
                page = size_t(std::stoull(request.url.substr(at + 10)));
            size_t first = page * 1000, last = std::min(m_tree.ids.size(), first + 1000);
            std::string body = "{\"items\":[";
            for (size_t n = first; n < last; ++n) {
                if (n > first)
                    body += ',';
                body += node_json(m_tree.ids[n], m_tree.parents[n], n, 1);
            }
            body += "],\"cursor\":1,\"nextPageToken\":";
            body += last < m_tree.ids.size() ? "\"" + std::to_string(page + 1) + "\"" : std::string("null");
            body += "}";
            return ApiResponse { 200, std::move(body) };
        }
        if (request.url.find("/changes?") != std::string::npos) {
            auto at = request.url.find("cursor=");
            int64_t cursor = std::stoll(request.url.substr(at + 7));
            size_t page = size_t(cursor - 1);
            std::string body = "{\"changes\":[";
            for (size_t i = 0; i < 1000 && page < m_change_pages; ++i) {
                size_t n = (page * 1000 + i) * 7919 % m_tree.ids.size();
                if (i > 0)
                    body += ',';
                body += "{\"seq\":" + std::to_string(page * 1000 + i + 2) + ",\"op\":\"update\",\"node\":"
                    + node_json(m_tree.ids[n], m_tree.parents[n], n, int64_t(page) + 2) + ",\"deviceId\":null}";
            }
            bool more = page + 1 < m_change_pages;
            body += "],\"cursor\":" + std::to_string(page < m_change_pages ? cursor + 1 : cursor)
                + ",\"hasMore\":" + (more ? "true" : "false") + "}";
            return ApiResponse { 200, std::move(body) };
        }
        return ApiResponse { 404, "{\"code\":\"not_found\"}" };
    }

private:
    ScriptedTree const& m_tree;
    size_t const m_change_pages;
};

class FixedToken final : public TokenSource {
public:
    Result<std::string> access_token() override { return std::string("token"); }
    Result<std::string> refresh(std::string const&) override { return std::string("token"); }
};

std::shared_ptr<StreamStore> scripted_store(std::filesystem::path const& path, std::shared_ptr<HttpTransport> transport)
{
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    auto api = ApiClient::create("https://api.example.test", std::move(transport), std::make_shared<FixedToken>());
    return must(open_stream_store(path, scripted_identity(), api, ConflictNameContext { "Bench", "2024-01-01" }));
}

// The rows of `tree` inserted into a new store's items table in one transaction with one
// prepared statement: the floor for writing a listing of this size into this schema.
void raw_bulk_insert(std::filesystem::path const& path, ScriptedTree const& tree)
{
    auto store = scripted_store(path, nullptr);
    auto db = store->lock_stream_db();
    auto transaction = must(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    auto* insert = must(db->cached(
        "INSERT INTO items (id, parent_id, name, name_key, kind, size, revision_id, content_hash, version, modified_ms, change)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    for (size_t n = 0; n < tree.ids.size(); ++n) {
        bool folder = n % 100 == 0;
        std::mt19937_64 random(n * 7 + 1);
        ContentHash hash;
        for (auto& byte : hash.bytes)
            byte = uint8_t(random());
        auto name = (folder ? "Folder " : "document-") + std::to_string(n) + (folder ? "" : ".pdf");
        auto id = tree.ids[n].to_string();
        auto parent = tree.parents[n].to_string();
        auto revision = random_id(random).to_string();
        auto hex = hash.to_hex();
        sqlite3_stmt* statement = insert->handle();
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 4, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 5, folder ? "folder" : "file", -1, SQLITE_STATIC);
        if (folder) {
            sqlite3_bind_null(statement, 6);
            sqlite3_bind_null(statement, 7);
            sqlite3_bind_null(statement, 8);
        } else {
            sqlite3_bind_int64(statement, 6, int64_t(random() % 10'000'000));
            sqlite3_bind_text(statement, 7, revision.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 8, hex.c_str(), -1, SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(statement, 9, 1);
        sqlite3_bind_int64(statement, 10, 1'704'164'645'000);
        sqlite3_bind_int64(statement, 11, 1);
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }
    must(transaction.commit());
}

// A re-listing of `count` items from scripted pages against the raw bulk insert of the same
// rows, each into a new file; and the re-listing's peak memory above what the process held
// before it.
void BM_Bootstrap(benchmark::State& state)
{
    size_t count = size_t(state.range(0));
    ScriptedTree tree(count);
    auto service = std::make_shared<ScriptedService>(tree, 0);
    int64_t worst_extra_kib = 0;
    std::shared_ptr<StreamStore> store;
    int64_t before = 0;
    auto total = prepared_in_turn(
        state,
        [&] {
            store.reset();
            store = scripted_store(bench_folder() / "bootstrap.stream.sqlite", service);
        },
        [&] { raw_bulk_insert(bench_folder() / "raw.stream.sqlite", tree); },
        [&] {
            std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak to the present size
            before = status_kib("VmRSS:");
            must(bootstrap_stream(*store));
            worst_extra_kib = std::max(worst_extra_kib, status_kib("VmHWM:") - before);
        });
    if (must(current_state(*store)).epoch != 2)
        state.SkipWithError("the listing was not swapped in");
    state.counters["ratio"] = total.subject / total.baseline;           // goal <= 2
    state.counters["extra_peak_MiB"] = double(worst_extra_kib) / 1024.0; // goal <= 100 at 10^6
}

// A mirror of `tree` as a re-listing leaves it.
std::shared_ptr<StreamStore> listed_store(std::filesystem::path const& path, ScriptedTree const& tree, size_t change_pages)
{
    auto service = std::make_shared<ScriptedService>(tree, change_pages);
    auto store = scripted_store(path, service);
    must(bootstrap_stream(*store));
    return store;
}

// One page of 1000 changes merged into a 10^5-item mirror against a bare transaction of 1000
// upserts of the same rows on the same file.
void BM_MergePage(benchmark::State& state)
{
    ScriptedTree tree(100'000);
    auto store = listed_store(bench_folder() / "merge.stream.sqlite", tree, 0);
    std::mt19937_64 random(17);
    int64_t version = 2;
    RemoteChangePage page;
    auto total = prepared_in_turn(
        state,
        [&] {
            page.changes.clear();
            for (int i = 0; i < 1000; ++i) {
                size_t n = random() % tree.ids.size();
                auto node = must(remote_node_from_json(Json::parse(node_json(tree.ids[n], tree.parents[n], n, version))));
                page.changes.push_back(RemoteChange { version, ChangeOp::Update, std::nullopt, std::move(node) });
            }
            page.cursor = version;
            ++version;
        },
        [&] {
            auto db = store->lock_stream_db();
            auto transaction = must(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
            auto* upsert = must(db->cached(
                "INSERT INTO items (id, parent_id, name, name_key, kind, size, revision_id, content_hash, version, modified_ms, change, removed)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0)\n"
                "ON CONFLICT(id) DO UPDATE SET parent_id = ?2, name = ?3, name_key = ?4, kind = ?5, size = ?6,\n"
                "revision_id = ?7, content_hash = ?8, version = ?9, modified_ms = ?10, change = ?11, removed = 0"));
            for (auto const& change : page.changes) {
                auto const& node = change.node;
                auto id = node.node.id.to_string();
                auto parent = node.node.parent_id->to_string();
                auto revision = node.node.revision_id ? node.node.revision_id->to_string() : std::string();
                auto hash = node.node.content_hash ? node.node.content_hash->to_hex() : std::string();
                sqlite3_stmt* statement = upsert->handle();
                sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(statement, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(statement, 3, node.node.name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(statement, 4, node.node.name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(statement, 5, node_kind_text(node.node.kind).data(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(statement, 6, node.size.value_or(0));
                sqlite3_bind_text(statement, 7, revision.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(statement, 8, hash.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(statement, 9, node.node.version);
                sqlite3_bind_int64(statement, 10, node.modified_at.value_or(0));
                sqlite3_bind_int64(statement, 11, 1);
                sqlite3_step(statement);
                sqlite3_reset(statement);
            }
            must(transaction.commit());
        },
        [&] { must(apply_change_page(*store, page)); });
    state.counters["ratio"] = total.subject / total.baseline; // goal <= 3
}

// The worst wait of entry_for calls on another thread while 100 pages of 1000 changes are pulled
// into a 10^5-item mirror the way the worker's cycle pulls them (the state read, the request
// without the lock, the page in one transaction), against the longest page transaction of that
// same pull; then the same wait during a whole cycle of the worker.
void BM_EntryWhilePulling(benchmark::State& state)
{
    ScriptedTree tree(100'000);
    double worst_wait = 0, longest_page = 0, worst_cycle_wait = 0;
    size_t reads = 0;
    auto probe = tree.ids[12345];
    // Reads the probe's entry until `done`, recording the longest wait into `worst`.
    auto read_while = [&](StreamStore& store, std::atomic<bool> const& done, double& worst) {
        return std::thread([&store, &done, &worst, &reads, probe] {
            while (!done.load()) {
                double waited = bench::seconds_of([&] { benchmark::DoNotOptimize(must(entry_for(store, probe))); });
                worst = std::max(worst, waited);
                ++reads;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    };
    for (auto _ : state) {
        {
            auto store = listed_store(bench_folder() / "pages.stream.sqlite", tree, 100);
            auto const& api = *store->api();
            std::atomic<bool> done = false;
            auto reader = read_while(*store, done, worst_wait);
            for (;;) {
                auto cursor = must(current_state(*store)).cursor;
                auto page = must(api.list_changes(store->root_id(), cursor, 1000));
                longest_page = std::max(longest_page, bench::seconds_of([&] { must(apply_change_page(*store, page)); }));
                if (!page.has_more)
                    break;
            }
            done = true;
            reader.join();
        }
        auto store = listed_store(bench_folder() / "pull.stream.sqlite", tree, 100);
        auto [send, receive] = command_channel();
        StreamWorkerStart start { std::move(receive), scripted_identity(), "", "", "personal", "", std::nullopt, store,
            std::make_shared<std::atomic<int64_t>>(-1), std::stop_source(),
            std::make_shared<StatusCallback>([](RunnerStatus const&) { }), nullptr, false };
        StreamWorker worker(std::move(start));
        std::atomic<bool> done = false;
        auto reader = read_while(*store, done, worst_cycle_wait);
        stream_cycle(worker);
        done = true;
        reader.join();
        if (must(current_state(*store)).cursor != 101)
            state.SkipWithError("the pull did not reach the end of the feed");
    }
    state.counters["worst_wait_ms"] = worst_wait * 1000;
    state.counters["longest_page_ms"] = longest_page * 1000;
    state.counters["over_page_ms"] = (worst_wait - longest_page) * 1000; // goal <= 5
    state.counters["worst_cycle_wait_ms"] = worst_cycle_wait * 1000;
    state.counters["reads"] = double(reads);
}

// trim_cache(0) over 10^5 hydrated files (with ten pinned folders) against the bare candidate
// query it runs.
void BM_TrimCache(benchmark::State& state)
{
    ScriptedTree tree(100'000);
    auto store = listed_store(bench_folder() / "trim.stream.sqlite", tree, 0);
    {
        auto db = store->lock_stream_db();
        auto transaction = must(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
        auto* insert = must(db->cached("INSERT INTO materialized VALUES (?1, ?2)"));
        std::mt19937_64 random(3);
        for (size_t n = 0; n < tree.ids.size(); ++n) {
            if (n % 100 == 0)
                continue;
            sqlite3_stmt* statement = insert->handle();
            auto id = tree.ids[n].to_string();
            sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 2, int64_t(random() % 1'000'000));
            sqlite3_step(statement);
            sqlite3_reset(statement);
        }
        for (size_t n = 0; n < 10; ++n)
            must(db->exec("INSERT INTO pins VALUES ('" + tree.ids[(n + 1) * 100 * 97 % tree.ids.size() / 100 * 100].to_string() + "', 0)"));
        must(transaction.commit());
    }
    sqlite3* bare = nullptr;
    sqlite3_open_v2((bench_folder() / "trim.stream.sqlite").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* candidates = nullptr;
    sqlite3_prepare_v2(bare,
        "SELECT items.id, COALESCE(items.size, 0) FROM materialized JOIN items ON items.id = materialized.node_id\n"
        "WHERE items.kind = 'file' AND items.removed = 0\n"
        "AND items.id NOT IN (SELECT node_id FROM writes)\n"
        "ORDER BY materialized.fetched_at, items.id",
        -1, &candidates, nullptr);
    size_t chosen = 0;
    auto total = bench::run_in_turn(
        state,
        [&] {
            size_t bytes = 0;
            while (sqlite3_step(candidates) == SQLITE_ROW)
                bytes += size_t(sqlite3_column_bytes(candidates, 0)) + size_t(sqlite3_column_int64(candidates, 1) & 1);
            sqlite3_reset(candidates);
            benchmark::DoNotOptimize(bytes);
        },
        [&] { chosen = must(trim_cache(*store, 0)).size(); });
    sqlite3_finalize(candidates);
    sqlite3_close_v2(bare);
    state.counters["ratio"] = total.subject / total.baseline; // goal <= 3
    state.counters["evicted"] = double(chosen);
}

BENCHMARK(BM_Upload256MiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hydrate256MiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFirstByte1GiB)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFirstFullRead1GiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bootstrap)->Arg(100'000)->Arg(1'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryWhilePulling)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimCache)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}
}
