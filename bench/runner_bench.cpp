// A drive's runner end to end against the development service on loopback.
//
// BM_RunnerFirstSync: the first upload of a tree of small files (baseline: rclone copying the same
// tree to its own WebDAV server on loopback; goals: at least 1,000 files/s and 30x rclone), the
// same tree fetched by a second, empty drive of the same user (goal: at least 1,000 files/s), and
// the CPU both drives use once they are up to date and nothing changes.
// DRIVE_BENCH_RUNNER_FILES sets the number of files (default 10000), DRIVE_BENCH_IDLE_SECONDS the
// idle measurement (default 10).
//
// BM_RunnerScaling: first uploads of trees of growing size, each against a fresh service; the
// time per file of each as a multiple of the smallest one's (goal: 50k files at most 1.15x of 1k
// files), and the process's peak resident memory during the sync (goal: at most 75 MB for 50k).
// DRIVE_BENCH_SCALING_FILES lists the sizes (default "1000,50000,100000").
//
// BM_RunnerLargeFile: one 1 GiB file uploaded by a drive and downloaded by a second one, against
// curl PUT and GET of the same bytes to a plain HTTP server on loopback in the same run (goal: at
// least 0.5x curl both ways). DRIVE_BENCH_LARGE_FILE_MIB sets the size (default 1024).

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <httplib.h>

#include "bench/paired_timing.h"
#include "bench/run_command.h"
#include "core/api/desktop_transport.h"
#include "core/fs/unique_fd.h"
#include "core/runner/run_loop.h"
#include "devservice/dev_service_fixture.h"
#include "tests/integration/session_tokens.h"

namespace {

using namespace std::chrono_literals;
using drive::ControlCommand;
using drive::RunnerStatus;
using drive::SyncState;

size_t setting(char const* name, size_t fallback)
{
    char const* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    auto value = std::strtoull(text, &end, 10);
    return (end && *end == '\0' && value > 0) ? size_t(value) : fallback;
}

class TempFolder {
public:
    explicit TempFolder(char const* stem)
    {
        auto pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

uint64_t split_mix(uint64_t& state)
{
    uint64_t value = (state += 0x9e3779b97f4a7c15ull);
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// `count` files of 1 to 64 KiB of seeded bytes under two levels of folders (8 × 8), with every
// tenth file one level deeper. Returns the total size.
uint64_t write_tree(std::filesystem::path const& root, size_t count)
{
    uint64_t total = 0;
    std::string bytes;
    for (size_t index = 0; index < count; ++index) {
        uint64_t state = index * 7919 + 17;
        size_t size = 1024 + split_mix(state) % (63 * 1024 + 1);
        bytes.resize((size + 7) / 8 * 8);
        for (size_t at = 0; at < bytes.size(); at += 8) {
            uint64_t word = split_mix(state);
            std::memcpy(bytes.data() + at, &word, 8);
        }
        auto folder = root / ("d" + std::to_string(index % 8)) / ("s" + std::to_string(index / 8 % 8));
        if (index % 10 == 9)
            folder /= "deep";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(index) + ".bin"), std::ios::binary).write(bytes.data(), std::streamsize(size));
        total += size;
    }
    return total;
}

size_t count_files(std::filesystem::path const& root)
{
    size_t files = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".tarvikdrive-"))
            ++files;
    return files;
}

// Live files of the drive on the service.
size_t server_file_count(drive::ApiClient const& api, drive::Uuid ns)
{
    std::map<drive::Uuid, drive::RemoteNode> nodes;
    std::optional<std::string> token;
    do {
        auto page = api.list_snapshot(ns, token, 500);
        if (!page)
            return 0;
        for (auto& node : page->nodes)
            nodes[node.node.id] = std::move(node);
        token = page->next_page_token;
    } while (token);
    size_t files = 0;
    for (auto const& [id, node] : nodes) {
        if (node.node.kind != drive::NodeKind::File || node.trashed)
            continue;
        bool live = true;
        for (auto parent = node.node.parent_id; live && parent && *parent != ns;) {
            auto found = nodes.find(*parent);
            live = found != nodes.end() && !found->second.trashed;
            if (live)
                parent = found->second.node.parent_id;
        }
        files += live;
    }
    return files;
}

// One signed-in device of a user syncing the user's personal drive into a folder of its own.
class BenchDrive {
public:
    BenchDrive(drive::dev::DevServiceFixture& service, std::shared_ptr<drive::HttpTransport> transport, std::string const& user,
        std::string device_name)
        : m_top("runner-bench-drive")
        , m_base(service.base_url())
        , m_device_name(std::move(device_name))
    {
        auto session = service.sign_in(user);
        auto personal = service.personal_namespace(user);
        if (!session || !personal)
            throw std::runtime_error("sign in");
        m_user = session->user_id;
        m_ns = *personal;
        auto tokens = std::make_shared<drive::testing::SessionTokens>(transport, m_base, session->access_token, session->refresh_token);
        m_api = drive::ApiClient::create(m_base, transport, tokens);
        std::filesystem::create_directories(folder());
    }
    ~BenchDrive() { stop(); }
    BenchDrive(BenchDrive const&) = delete;
    BenchDrive& operator=(BenchDrive const&) = delete;

    std::filesystem::path folder() const { return m_top.path() / "drive"; }
    drive::ApiClient const& api() const { return *m_api; }
    drive::Uuid ns() const { return m_ns; }

    // The product's own timings throughout.
    bool start()
    {
        auto store_path = m_top.path() / "state.db";
        auto store = drive::Store::open(store_path, drive::StoreIdentity { m_base, m_user, m_ns });
        if (!store)
            return false;
        drive::RunnerConfig config;
        config.identity = store->identity();
        config.store_path = store_path;
        config.folder = folder();
        config.device_name = m_device_name;
        config.kind = "personal";
        auto callback = std::make_shared<drive::StatusCallback>([this](RunnerStatus const& status) {
            {
                std::lock_guard guard(m_lock);
                m_status = status;
            }
            m_changed.notify_all();
        });
        m_threads = drive::start_drive(std::move(config), std::move(*store), m_api, callback, false);
        return true;
    }
    // Asks both threads to end without waiting.
    void request_stop()
    {
        if (m_threads)
            m_threads->request_stop();
    }
    void stop()
    {
        if (m_threads)
            m_threads->stop_and_join();
        m_threads.reset();
    }
    void wake() { m_threads->sender.send(ControlCommand::Wake); }

    bool wait_up_to_date(std::chrono::steady_clock::duration limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock guard(m_lock);
        while (!(m_status.state == SyncState::UpToDate && m_status.pending == 0)) {
            if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout)
                return false;
        }
        return true;
    }
    // Waits until up to date with `done` holding; each miss wakes the runner again. `reached`
    // runs each time the drive reports up to date, before `done` is asked.
    bool wait_until_synced(std::function<bool()> const& done, std::chrono::seconds limit = 900s,
        std::function<void()> const& reached = {})
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            bool up_to_date = wait_up_to_date(deadline - std::chrono::steady_clock::now());
            if (up_to_date && reached)
                reached();
            if (up_to_date && done())
                return true;
            std::this_thread::sleep_for(100ms);
            wake();
        }
        return false;
    }

private:
    TempFolder m_top;
    std::string m_base;
    std::string m_device_name;
    drive::Uuid m_user;
    drive::Uuid m_ns;
    std::shared_ptr<drive::ApiClient> m_api;
    std::unique_ptr<drive::DriveThreads> m_threads;
    std::mutex m_lock;
    std::condition_variable m_changed;
    RunnerStatus m_status; // guarded by m_lock
};

// A program started without a shell, its output discarded; ended with SIGTERM on destruction.
class Spawned {
public:
    explicit Spawned(std::vector<std::string> const& arguments)
        : m_pid(drive::bench::spawn_quietly(arguments, true))
    {
    }
    ~Spawned()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    Spawned(Spawned const&) = delete;
    Spawned& operator=(Spawned const&) = delete;
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

std::optional<std::string> find_program(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::string entries = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= entries.size()) {
        auto end = entries.find(':', start);
        if (end == std::string::npos)
            end = entries.size();
        auto candidate = std::filesystem::path(entries.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool wait_for_port(int port, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// rclone's WebDAV server on loopback serving an empty folder, and a copy of `source` to it.
struct RcloneRun {
    bool ran = false;
    bool copied = false;
    double seconds = 0;
};

RcloneRun rclone_copy(std::string const& rclone, std::filesystem::path const& source)
{
    RcloneRun run;
    TempFolder served("runner-bench-webdav");
    auto config = served.path() / "rclone.conf";
    std::ofstream(config).flush();
    auto target = served.path() / "root";
    std::filesystem::create_directories(target);
    int port = free_port();
    auto address = "127.0.0.1:" + std::to_string(port);
    Spawned server({ rclone, "--config", config.string(), "serve", "webdav", "--addr", address, target.string() });
    if (!server.running() || !wait_for_port(port, 20s))
        return run;
    run.ran = true;
    run.seconds = drive::bench::seconds_of([&] {
        run.copied = drive::bench::run_quietly({ rclone, "--config", config.string(), "copy", source.string(), ":webdav:", "--webdav-url",
            "http://" + address, "--transfers", "4" }, true);
    });
    return run;
}

double process_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Time on the CPU of this process's threads named "sync-…" (the runners and their remote
// watchers), in seconds; schedstat counts nanoseconds where stat counts clock ticks.
double sync_threads_cpu_seconds()
{
    double total = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("sync-"))
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long on_cpu_ns = 0;
        if (schedstat >> on_cpu_ns)
            total += double(on_cpu_ns) / 1e9;
    }
    return total;
}

void BM_RunnerFirstSync(benchmark::State& state)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        unsetenv(name);
    size_t const files = setting("DRIVE_BENCH_RUNNER_FILES", 10000);
    size_t const idle_seconds = setting("DRIVE_BENCH_IDLE_SECONDS", 10);

    auto started = drive::dev::DevServiceFixture::start();
    if (!started) {
        state.SkipWithError(started.error().to_string().c_str());
        return;
    }
    auto& service = **started;
    auto built = drive::api_client();
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    auto transport = std::make_shared<drive::DesktopTransport>(std::move(*built));

    BenchDrive first(service, transport, "bench-user", "First bench device");
    auto bytes = write_tree(first.folder(), files);
    std::printf("tree: %zu files, %.1f MiB\n", files, double(bytes) / (1 << 20));

    auto rclone = find_program("rclone");
    if (!rclone) {
        // A drive leaves files written in the last two seconds for a later scan (they may still be
        // being written); the baseline's minutes let them age, and so must its absence.
        std::printf("rclone not found on PATH: baseline skipped\n");
        std::this_thread::sleep_for(2500ms);
    }
    RcloneRun baseline;
    bool uploaded = false;
    // The development service's own CPU time is reported too: the rates only mean something
    // while the service is a small part of the cost.
    auto service_cpu = [&] { return drive::bench::process_cpu_seconds(service.pid()); };
    double service_at_start = service_cpu();
    auto seconds = drive::bench::run_in_turn(
        state,
        [&] {
            if (rclone)
                baseline = rclone_copy(*rclone, first.folder());
        },
        [&] {
            uploaded = first.start()
                && first.wait_until_synced([&] { return server_file_count(first.api(), first.ns()) == files; });
        });
    if (!uploaded) {
        state.SkipWithError("the first drive did not upload the tree");
        return;
    }
    double upload_rate = double(files) / seconds.subject;
    double service_upload_cpu = service_cpu() - service_at_start;
    state.counters["upload_files_per_s"] = upload_rate;
    state.counters["service_cpu_s_upload"] = service_upload_cpu;
    std::printf("upload (runner): %.2f s, %.0f files/s; development service %.2f CPU s\n", seconds.subject, upload_rate,
        service_upload_cpu);
    if (rclone && baseline.ran && baseline.copied) {
        double rclone_rate = double(files) / baseline.seconds;
        state.counters["rclone_files_per_s"] = rclone_rate;
        state.counters["ratio_vs_rclone"] = upload_rate / rclone_rate;
        std::printf("upload (rclone copy --transfers 4 to rclone serve webdav): %.2f s, %.0f files/s\n", baseline.seconds, rclone_rate);
        std::printf("ratio runner/rclone: %.2fx\n", upload_rate / rclone_rate);
    } else if (rclone) {
        std::printf("rclone baseline failed (server %s, copy %s)\n", baseline.ran ? "started" : "did not start",
            baseline.copied ? "succeeded" : "failed");
    }

    BenchDrive second(service, transport, "bench-user", "Second bench device");
    bool downloaded = false;
    double service_before_download = service_cpu();
    double download_seconds = drive::bench::seconds_of([&] {
        downloaded = second.start() && second.wait_until_synced([&] { return count_files(second.folder()) == files; });
    });
    if (!downloaded) {
        state.SkipWithError("the second drive did not download the tree");
        return;
    }
    double download_rate = double(files) / download_seconds;
    double service_download_cpu = service_cpu() - service_before_download;
    state.counters["download_files_per_s"] = download_rate;
    state.counters["service_cpu_s_download"] = service_download_cpu;
    std::printf("download (second drive): %.2f s, %.0f files/s; development service %.2f CPU s\n", download_seconds,
        download_rate, service_download_cpu);

    // Both drives up to date, nothing changing: what do they cost?
    std::this_thread::sleep_for(1s);
    double process_before = process_cpu_seconds();
    double threads_before = sync_threads_cpu_seconds();
    double service_before = drive::bench::process_cpu_seconds(service.pid());
    auto idle_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
    double process_ms = (process_cpu_seconds() - process_before) * 1000 / idle;
    double threads_ms = (sync_threads_cpu_seconds() - threads_before) * 1000 / idle;
    double service_ms = (drive::bench::process_cpu_seconds(service.pid()) - service_before) * 1000 / idle;
    state.counters["idle_process_cpu_ms_per_s"] = process_ms;
    state.counters["idle_sync_threads_cpu_ms_per_s"] = threads_ms;
    std::printf("idle over %.1f s, two drives up to date: process %.3f CPU ms/s, runner+watcher threads %.3f CPU ms/s, "
                "development service %.3f CPU ms/s\n",
        idle, process_ms, threads_ms, service_ms);
    first.request_stop();
    second.request_stop();
    second.stop();
    first.stop();
}

BENCHMARK(BM_RunnerFirstSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The peak resident memory of this process (VmHWM) in bytes, and its reset to the current size.
uint64_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

void reset_peak_resident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<size_t> scaling_sizes()
{
    char const* text = std::getenv("DRIVE_BENCH_SCALING_FILES");
    std::string list = (text && *text) ? text : "1000,50000,100000";
    std::vector<size_t> sizes;
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ','))
        if (auto value = std::strtoull(item.c_str(), nullptr, 10); value > 0)
            sizes.push_back(size_t(value));
    return sizes;
}

void BM_RunnerScaling(benchmark::State& state)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        unsetenv(name);
    auto built = drive::api_client();
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    auto transport = std::make_shared<drive::DesktopTransport>(std::move(*built));
    std::optional<double> smallest_per_file_ms;
    size_t smallest = 0;
    for (auto _ : state) {
        double total_seconds = 0;
        for (size_t files : scaling_sizes()) {
            auto started = drive::dev::DevServiceFixture::start();
            if (!started) {
                state.SkipWithError(started.error().to_string().c_str());
                return;
            }
            auto& service = **started;
            BenchDrive drive(service, transport, "bench-user", "Scaling bench device");
            write_tree(drive.folder(), files);
            ::sync();
            reset_peak_resident();
            uint64_t peak = 0;
            bool uploaded = false;
            double seconds = drive::bench::seconds_of([&] {
                uploaded = drive.start()
                    && drive.wait_until_synced([&] { return server_file_count(drive.api(), drive.ns()) == files; }, 3600s,
                        [&] { peak = std::max(peak, peak_resident_bytes()); });
            });
            drive.request_stop();
            drive.stop();
            if (!uploaded) {
                state.SkipWithError("a drive did not upload its tree");
                return;
            }
            total_seconds += seconds;
            double per_file_ms = seconds * 1000 / double(files);
            auto key = std::to_string(files / 1000) + "k";
            state.counters["per_file_ms_" + key] = per_file_ms;
            state.counters["peak_MB_" + key] = double(peak) / 1e6;
            if (!smallest_per_file_ms) {
                smallest_per_file_ms = per_file_ms;
                smallest = files;
            } else {
                state.counters["per_file_vs_" + std::to_string(smallest / 1000) + "k_" + key] = per_file_ms / *smallest_per_file_ms;
            }
            std::printf("first upload of %zu files: %.2f s, %.0f files/s, %.3f ms per file (%.2fx of %zu files), peak RSS %.1f MB\n", files,
                seconds, double(files) / seconds, per_file_ms, per_file_ms / *smallest_per_file_ms, smallest, double(peak) / 1e6);
        }
        state.SetIterationTime(total_seconds);
    }
}

BENCHMARK(BM_RunnerScaling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A plain HTTP server on loopback: PUT reads the body and drops it, GET sends one file.
class PlainServer {
public:
    explicit PlainServer(std::filesystem::path served)
        : m_served(std::move(served))
    {
        m_server.Put("/upload", [](httplib::Request const&, httplib::Response& response, httplib::ContentReader const& reader) {
            uint64_t received = 0;
            reader([&](char const*, size_t length) {
                received += length;
                return true;
            });
            response.set_content(std::to_string(received), "text/plain");
        });
        m_server.Get("/file", [this](httplib::Request const&, httplib::Response& response) {
            auto fd = std::make_shared<drive::UniqueFd>(::open(m_served.c_str(), O_RDONLY | O_CLOEXEC));
            auto size = std::filesystem::file_size(m_served);
            response.set_content_provider(size, "application/octet-stream", [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
                auto count = ::pread(fd->get(), buffer.data(), buffer.size(), off_t(offset));
                if (count <= 0)
                    return false;
                return sink.write(buffer.data(), size_t(count));
            });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~PlainServer()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string url(char const* path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    std::filesystem::path m_served;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

void BM_RunnerLargeFile(benchmark::State& state)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        unsetenv(name);
    auto curl = find_program("curl");
    if (!curl) {
        state.SkipWithError("curl not found on PATH (scripts/setup installs it)");
        return;
    }
    uint64_t const size = uint64_t(setting("DRIVE_BENCH_LARGE_FILE_MIB", 1024)) << 20;
    auto started = drive::dev::DevServiceFixture::start();
    if (!started) {
        state.SkipWithError(started.error().to_string().c_str());
        return;
    }
    auto& service = **started;
    auto built = drive::api_client();
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    auto transport = std::make_shared<drive::DesktopTransport>(std::move(*built));
    BenchDrive first(service, transport, "bench-user", "First bench device");
    auto file = first.folder() / "large.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<uint64_t> words(1 << 17);
        uint64_t seed = 0x1a59e;
        for (uint64_t written = 0; written < size; written += words.size() * 8) {
            for (auto& word : words)
                word = split_mix(seed);
            out.write(reinterpret_cast<char const*>(words.data()), std::streamsize(std::min<uint64_t>(words.size() * 8, size - written)));
        }
    }
    // A file still being written is left alone for a moment by design; the file measured here
    // was written a while ago, so the time goes to moving its bytes.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::minutes(1));
    PlainServer plain(file);
    TempFolder fetched("runner-bench-curl");

    bool curl_put = false;
    bool uploaded = false;
    auto up = drive::bench::run_in_turn(
        state,
        [&] { curl_put = drive::bench::run_quietly({ *curl, "-sS", "-f", "-H", "Expect:", "-T", file.string(), plain.url("/upload") }); },
        [&] { uploaded = first.start() && first.wait_until_synced([&] { return server_file_count(first.api(), first.ns()) == 1; }); });
    if (!curl_put || !uploaded) {
        state.SkipWithError(!curl_put ? "curl PUT failed" : "the drive did not upload the file");
        return;
    }
    BenchDrive second(service, transport, "bench-user", "Second bench device");
    bool curl_get = false;
    bool downloaded = false;
    auto target = second.folder() / "large.bin";
    double curl_get_seconds = drive::bench::seconds_of([&] {
        curl_get = drive::bench::run_quietly({ *curl, "-sS", "-f", "-o", (fetched.path() / "large.bin").string(), plain.url("/file") });
    });
    double download_seconds = drive::bench::seconds_of([&] {
        downloaded = second.start() && second.wait_until_synced([&] {
            std::error_code error;
            return std::filesystem::file_size(target, error) == size && count_files(second.folder()) == 1;
        });
    });
    first.request_stop();
    second.request_stop();
    if (!curl_get || !downloaded) {
        state.SkipWithError(!curl_get ? "curl GET failed" : "the second drive did not download the file");
        return;
    }
    double mib = double(size) / (1 << 20);
    state.counters["upload_MiBps"] = mib / up.subject;
    state.counters["curl_put_MiBps"] = mib / up.baseline;
    state.counters["upload_vs_curl"] = up.baseline / up.subject;
    state.counters["download_MiBps"] = mib / download_seconds;
    state.counters["curl_get_MiBps"] = mib / curl_get_seconds;
    state.counters["download_vs_curl"] = curl_get_seconds / download_seconds;
    std::printf("%.0f MiB: upload %.2f s (curl PUT %.2f s, %.2fx), download %.2f s (curl GET %.2f s, %.2fx)\n", mib, up.subject,
        up.baseline, up.baseline / up.subject, download_seconds, curl_get_seconds, curl_get_seconds / download_seconds);
}

BENCHMARK(BM_RunnerLargeFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}
