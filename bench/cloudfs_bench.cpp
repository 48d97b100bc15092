// On-demand drive folders through FUSE (root and /dev/fuse needed):
//  - reading a hydrated 256 MiB file through the mount against reading its backing file: both
//    from disk (every cached page of both dropped first), through the mount with only the
//    backing file cached, and both cached;
//  - the first byte of a dehydrated 64 MiB file against the provider's work alone: a fetch
//    callback that builds the whole file in a temporary file (what hydrate_item does) and then
//    sends it from offset 0 in 1 MiB pieces;
//  - a walk that looks up every one of 10^5 items (100 folders of 1000) through the mount at
//    a limit of 1024 descriptors, against the same walk of the backing tree: every item must be
//    found, and the descriptors the mount holds afterwards are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/paired_timing.h"
#include "desktop/platform/cloudfiles/fuse_cloud_files.h"
#include "tests/support/cloud_files_test_provider.h"

namespace drive {

namespace {

namespace fs = std::filesystem;

// Within a block of 4096 bytes, 26 neighbouring bytes are all different, since 7 and 26 share no
// factor. The second term shifts the sequence from block to block: byte 0 is 'a', byte 1 is 'h'
// and byte 4096 is 'v'.
std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return bytes;
}

// Drops the file's cached pages (written back first).
void drop_cache(fs::path const& path)
{
    // The write-back has to come first because the advice leaves dirty pages in the cache. A
    // length of 0 means up to the end of the file. A file that can't be opened is skipped
    // silently.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Reads the whole file through a 1 MiB buffer; the number of bytes.
size_t read_all(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    while (true) {
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        // End of file and a read error both end the loop, so after an error the result is the
        // number of bytes read so far.
        if (count <= 0)
            break;
        total += static_cast<size_t>(count);
    }
    ::close(fd);
    return total;
}

struct PairedSecondsSum {
    double baseline = 0;
    double subject = 0;
};

// A temporary folder with one mounted root.
struct Mounted {
    explicit Mounted(std::string const& name)
    {
        base = fs::temp_directory_path() / ("cloudfs-bench-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
        FuseCloudFiles::Options options;
        options.data_folder = base / "data";
        platform = std::make_unique<FuseCloudFiles>(options);
        folder = base / "Drive";
        // A failed registration does not throw; it leaves ready false, and the benchmarks test
        // that before they use the mount.
        if (!platform->register_sync_root(folder, { "Tarvik Drive", "0.1.0", "bench" }))
            return;
        ready = true;
    }
    // The order matters: the root is disconnected while the platform still exists, and the
    // platform is destroyed before the tree is deleted, because its root and data folder both lie
    // under base.
    ~Mounted()
    {
        if (key)
            (void)platform->disconnect_sync_root(key);
        platform.reset();
        fs::remove_all(base);
    }
    // Stores the key that the destructor later uses to disconnect; on failure the key stays 0 and
    // there is nothing to undo.
    bool connect(CfCallbacks callbacks)
    {
        auto connected = platform->connect_sync_root(folder, std::move(callbacks), "bench");
        if (!connected)
            return false;
        key = *connected;
        return true;
    }
    bool add(std::string const& name, int64_t size, std::string const& identity)
    {
        CfPlaceholderCreateInfo info;
        info.name = name;
        info.metadata = { 1'600'000'000'000, false, size };
        info.identity = identity;
        info.mark_in_sync = true;
        return platform->create_placeholders(folder, std::span(&info, 1)).has_value();
    }

    fs::path base;
    fs::path folder;
    std::unique_ptr<FuseCloudFiles> platform;
    // 0 stands for not connected. A benchmark that disconnects the root itself must set it back to
    // 0, or the destructor would disconnect a second time.
    CfConnectionKey key = 0;
    bool ready = false;
};

// range(0): 2 = nothing cached, 1 = only the backing file cached, 0 = both cached.
void BM_HydratedSequentialRead(benchmark::State& state)
{
    bool drop_backing = state.range(0) == 2;
    bool drop_mount = state.range(0) >= 1;
    constexpr size_t size = 256 << 20;
    Mounted mounted("read");
    auto provider = std::make_unique<test::TestProvider>(*mounted.platform);
    if (!mounted.ready || !mounted.connect(provider->callbacks()) || !mounted.add("big.bin", size, "big:1")) {
        state.SkipWithError("no FUSE mount");
        return;
    }
    // The content is filed under the same identity string the placeholder was given, and it has to
    // be there before the hydration below asks for it.
    provider->set_content("big:1", pattern(size));
    auto handle = mounted.platform->open_placeholder(mounted.folder / "big.bin");
    // Hydrating before the loop keeps the provider's work out of the timed reads, which then
    // compare only the two paths to the same bytes.
    if (!handle || !mounted.platform->hydrate_placeholder(*handle, 0, -1)) {
        state.SkipWithError("hydration failed");
        return;
    }
    auto backing = mounted.platform->backing_folder("bench") / "big.bin";
    auto mount_path = mounted.folder / "big.bin";
    // Both files are read once so that the fully cached case finds its pages in place from the
    // first round.
    read_all(backing);
    read_all(mount_path);
    size_t read = 0;
    PairedSecondsSum times;
    for (auto _ : state) {
        if (drop_backing)
            drop_cache(backing);
        double first = bench::seconds_of([&] { read += read_all(backing); });
        // The baseline read has just filled the cache again, so the backing file is dropped a
        // second time; otherwise the mount would be read with its backing file cached. With range
        // 1 this is skipped on purpose and only the mount's own pages go.
        if (drop_backing)
            drop_cache(backing);
        if (drop_mount)
            drop_cache(mount_path);
        double second = bench::seconds_of([&] { read += read_all(mount_path); });
        times.baseline += first;
        times.subject += second;
        state.SetIterationTime(first + second);
    }
    // Bytes over seconds, scaled to MiB: ten rounds of 256 MiB in 2 s give 1280. Below, a
    // speed_ratio of 1 means the mount is as fast as the backing file, and 0.5 half as fast.
    state.counters["backing_MiB_per_s"] = double(size) * double(state.iterations()) / times.baseline / (1 << 20);
    state.counters["mount_MiB_per_s"] = double(size) * double(state.iterations()) / times.subject / (1 << 20);
    state.counters["speed_ratio"] = times.baseline / times.subject;
    benchmark::DoNotOptimize(read);
    (void)mounted.platform->disconnect_sync_root(mounted.key);
    // Tells the destructor of Mounted that the root is already disconnected. The provider is
    // joined only after that.
    mounted.key = 0;
    provider->join();
}

// Builds the content in a temporary file, then sends it from offset 0 in 1 MiB pieces: the
// provider's fetch with the store's hydration replaced by a local copy.
class CopyingProvider {
public:
    CopyingProvider(CfPlatform& platform, fs::path source, fs::path temporary_folder)
        : m_platform(platform)
        , m_source(std::move(source))
        , m_temporary_folder(std::move(temporary_folder))
    {
    }
    // The threads use this object's members, so they must all have ended before it goes.
    ~CopyingProvider() { join(); }

    CfCallbacks callbacks()
    {
        CfCallbacks callbacks;
        // The callback only starts a thread and returns, so the copying does not hold up its
        // caller. The count goes up before the thread exists, so wait_idle can't see 0 for a fetch
        // that has been accepted. The info is copied into the thread because the reference may not
        // outlive the call.
        callbacks.fetch_data = [this](CfCallbackInfo const& info, CfFetchDataParameters const&) {
            std::lock_guard lock(m_lock);
            m_running++;
            m_threads.emplace_back([this, info] {
                serve(info);
                std::lock_guard lock(m_lock);
                m_running--;
                m_idle.notify_all();
            });
        };
        return callbacks;
    }

    // What the fetch does before it can send anything: the whole content in a new file.
    fs::path hydrate() const
    {
        // Each call takes a new number, so copies made at the same time by the benchmark and by
        // fetch threads don't share a file. The counter is atomic for that reason, and mutable
        // because this method is const.
        auto target = m_temporary_folder / ("fetch-" + std::to_string(m_counter++));
        fs::copy_file(m_source, target, fs::copy_options::overwrite_existing);
        return target;
    }

    // Waits for the serving to end, but does not join: finished threads stay in m_threads until
    // join() collects them.
    void wait_idle()
    {
        std::unique_lock lock(m_lock);
        m_idle.wait(lock, [&] { return m_running == 0; });
    }
    void join()
    {
        // wait_idle has released the lock by the time it returns, so a thread on its way out can
        // still take it. The list is then walked without the lock, so no new fetch may arrive from
        // here on; the benchmark disconnects the root first.
        wait_idle();
        for (auto& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

private:
    void serve(CfCallbackInfo const& info)
    {
        // The whole copy is finished before the first piece goes out, so the reader's first byte
        // waits for all of it.
        auto temporary = hydrate();
        int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> buffer(1 << 20);
        CfOperationInfo operation { CfOperationType::TransferData, info.connection_key, info.transfer_key, info.request_key };
        int64_t offset = 0;
        while (true) {
            ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count <= 0)
                break;
            CfOperationParameters piece;
            piece.buffer = std::span(buffer.data(), static_cast<size_t>(count));
            // With full reads a 64 MiB file goes out as 64 pieces, at offsets 0, 1048576, 2097152
            // and so on.
            piece.offset = offset;
            piece.length = count;
            // A refused piece ends the transfer early; the temporary file is still closed and
            // removed below.
            if (!m_platform.execute(operation, piece))
                break;
            offset += count;
        }
        ::close(fd);
        fs::remove(temporary);
    }

    CfPlatform& m_platform;
    fs::path const m_source;
    fs::path const m_temporary_folder;
    mutable std::atomic<uint64_t> m_counter = 0;
    std::mutex m_lock;
    std::condition_variable m_idle;
    int m_running = 0;
    std::vector<std::thread> m_threads;
};

void BM_FirstByteOfADehydratedFile(benchmark::State& state)
{
    constexpr size_t size = 64 << 20;
    Mounted mounted("first-byte");
    auto source = mounted.base / "source.bin";
    // The stream is a temporary, closed at the end of this statement, so the whole content is
    // written out before anything copies it.
    std::ofstream(source, std::ios::binary) << pattern(size);
    // Must exist before the first fetch, because copy_file does not create missing folders.
    fs::create_directories(mounted.base / "temp");
    auto provider = std::make_unique<CopyingProvider>(*mounted.platform, source, mounted.base / "temp");
    if (!mounted.ready || !mounted.connect(provider->callbacks()) || !mounted.add("file.bin", size, "file:1")) {
        state.SkipWithError("no FUSE mount");
        return;
    }
    auto path = mounted.folder / "file.bin";
    auto handle = mounted.platform->open_placeholder(path);
    if (!handle) {
        state.SkipWithError("no placeholder");
        return;
    }
    double hydrate_seconds = 0;
    double first_byte_seconds = 0;
    for (auto _ : state) {
        // The provider's work alone, measured in the same round as the read it is compared with.
        // The time includes deleting the copy.
        hydrate_seconds += bench::seconds_of([&] { fs::remove(provider->hydrate()); });
        // Covers open, a one-byte read and close. The file has no content at this point, so the
        // read has to wait for the provider.
        double first = bench::seconds_of([&] {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char byte = 0;
            if (fd < 0 || ::pread(fd, &byte, 1, 0) != 1)
                state.SkipWithError("the first byte did not arrive");
            ::close(fd);
        });
        first_byte_seconds += first;
        state.SetIterationTime(first);
        // The rest arrives in the background; the next round starts without content again.
        provider->wait_idle();
        if (!mounted.platform->dehydrate_placeholder(*handle, 0, -1))
            state.SkipWithError("dehydration failed");
    }
    state.counters["hydrate_ms"] = hydrate_seconds * 1000 / double(state.iterations());
    state.counters["first_byte_ms"] = first_byte_seconds * 1000 / double(state.iterations());
    // Near 1 means the byte arrives about as soon as the copy is done: 40 ms of hydration and 44
    // ms to the first byte give 1.1.
    state.counters["first_byte_over_hydrate"] = first_byte_seconds / hydrate_seconds;
    (void)mounted.platform->disconnect_sync_root(mounted.key);
    mounted.key = 0;
    provider->join();
}

// Every entry below `folder`, each looked at without following links: the entries seen.
size_t walk(fs::path const& folder)
{
    // nftw takes a plain function pointer with no context argument, so the lambda can't capture
    // and the counter has to be static. It is reset on each call, so two walks must not overlap.
    static std::atomic<size_t> seen;
    seen = 0;
    auto count = [](char const*, struct stat const*, int type, FTW*) {
        // Entries whose stat failed and folders that could not be read are left out, so a failed
        // lookup shows up as a total that is too small. The starting folder itself is counted.
        if (type != FTW_NS && type != FTW_DNR)
            seen++;
        return 0;
    };
    // At most 16 directories are kept open at a time, so the walk itself needs few descriptors. A
    // walk that fails gives 0, which can't match the expected count.
    if (::nftw(folder.c_str(), count, 16, FTW_PHYS) != 0)
        return 0;
    return seen;
}

// The iterator's own descriptor is counted too; it cancels out when two results are subtracted.
size_t open_descriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

void BM_WalkOfManyItemsAtTheUsualDescriptorLimit(benchmark::State& state)
{
    auto const folders = size_t(state.range(0)) / 1000;
    Mounted mounted("walk");
    if (!mounted.ready || !mounted.connect({})) {
        state.SkipWithError("no FUSE mount");
        return;
    }
    // The items are made directly in the backing folder, so building the tree does not go through
    // the mount.
    auto backing = mounted.platform->backing_folder("bench");
    for (size_t f = 0; f < folders; ++f) {
        auto folder = backing / ("folder " + std::to_string(f));
        fs::create_directories(folder);
        // mknod makes an empty regular file without opening a descriptor for it.
        for (size_t n = 0; n < 1000; ++n)
            ::mknod((folder / ("item " + std::to_string(n))).c_str(), S_IFREG | 0644, 0);
    }
    // Each folder counts itself and its 1000 items, and the root adds one: 100 folders give 100
    // 101.
    size_t const expected = folders * 1001 + 1;
    rlimit before {};
    ::getrlimit(RLIMIT_NOFILE, &before);
    // Only the soft limit goes down; with the hard limit unchanged, the old value can be set again
    // without privileges. The limit holds for the whole process, so it must be restored before
    // other benchmarks run.
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    auto held = open_descriptors();
    size_t through_backing = 0;
    size_t through_mount = 0;
    auto seconds = bench::run_in_turn(
        state, [&] { through_backing = walk(backing); }, [&] { through_mount = walk(mounted.folder); });
    // Taken while the root is still mounted, so descriptors kept for the walked items are in the
    // count.
    auto held_after = open_descriptors();
    ::setrlimit(RLIMIT_NOFILE, &before);
    // The backing walk is checked as well, so a tree that was not built in full is not blamed on a
    // ratio.
    if (through_backing != expected || through_mount != expected)
        state.SkipWithError("the walk through the mount missed items");
    state.counters["items"] = double(through_mount);
    state.counters["inodes_held"] = double(mounted.platform->inode_count(mounted.folder));
    // Converted before subtracting, because the unsigned difference would wrap if fewer
    // descriptors were open afterwards.
    state.counters["descriptors_added"] = double(held_after) - double(held);
    state.counters["mount_over_backing"] = seconds.subject / seconds.baseline;
}

}

BENCHMARK(BM_WalkOfManyItemsAtTheUsualDescriptorLimit)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// Manual time is the sum of both reads in a round, so the comparison is in the counters and not in
// the reported time.
BENCHMARK(BM_HydratedSequentialRead)->Arg(2)->Arg(1)->Arg(0)->ArgName("cached_none_backing_both")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FirstByteOfADehydratedFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}
