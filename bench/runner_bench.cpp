// A drive's runner end to end against the development service on loopback, each comparison in
// pairs that alternate which side runs first (DRIVE_BENCH_PAIRS, default 3), each pair against a
// fresh service.
//
// BM_RunnerFirstSync: the first upload of a tree of 1-64 KiB files, and the same tree fetched by a
// second, empty drive of the same user, against parallel PUTs and GETs of the same files (4
// keep-alive connections) to a plain loopback server that writes and reads each file on disk
// (ratios small-upload and small-download, goal 0.8x); then the development service's CPU while
// the two drives sit up to date with their long polls parked (figure
// devservice-idle-cpu-ms-per-s). rclone copying the tree to its own WebDAV server is a reference
// row only (its WebDAV client sleeps between calls), run when rclone is on PATH and
// DRIVE_BENCH_RCLONE is not 0. DRIVE_BENCH_RUNNER_FILES sets the number of files (default 10000),
// DRIVE_BENCH_IDLE_SECONDS the idle measurement (default 10).
//
// BM_RunnerScaling: first uploads of a small and a large tree, each against a fresh service; the
// large one's time per file over the small one's (ratio scaling-<large>k-vs-<small>k, lower is
// better, goal 1.15x) and the process's peak resident memory during each sync (goal: at most
// 75 MB at 50k). DRIVE_BENCH_SCALING_FILES gives the two sizes (default "10000,100000").
//
// BM_RunnerLargeFile: one 1 GiB file uploaded by a drive and downloaded by a second one, against
// curl PUT and GET of the same bytes to the plain loopback server that writes and reads it on
// disk (ratios large-upload and large-download, goal 0.5x). DRIVE_BENCH_LARGE_FILE_MIB sets the
// size (default 1024).

#include <algorithm>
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

#include "bench/file_tree.h"
#include "bench/paired_timing.h"
#include "bench/plain_file_server.h"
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

// Reads a positive whole number from the environment. Unset, empty, zero or partly numeric text
// gives the fallback: "12x" stops the parse at the x, so it counts as no number at all. Callers
// may therefore divide by the result without checking for zero.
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
        // mkdtemp writes the chosen letters over the six X characters in place, so the pattern has
        // to be a mutable string of its own; m_path takes it once the folder exists.
        auto pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempFolder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

using drive::bench::count_files;
using drive::bench::write_tree;

// Live files of the drive on the service.
size_t server_file_count(drive::ApiClient const& api, drive::Uuid ns)
{
    // Keyed by id, so a node that turns up on two pages is counted once, with the later page's
    // state replacing the earlier one.
    std::map<drive::Uuid, drive::RemoteNode> nodes;
    std::optional<std::string> token;
    // The first request goes out without a token; the loop ends at the page that carries no next
    // token.
    do {
        auto page = api.list_snapshot(ns, token, 500);
        // A failed page gives 0 for the whole count. The benchmarks wait for a positive number of
        // files, so they take this as "not there yet" and ask again.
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
        // A file is live when its whole chain of parents up to the namespace root is known and
        // untrashed. For a file in B, where B lies in a trashed A, the walk finds B live, then A
        // trashed, and the file adds 0. The walk needs all pages in the map first, since a parent
        // may be listed after its child.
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
        // Both drives of a benchmark pass the same user name, so they get the same namespace and
        // the second one fetches what the first one uploaded.
        auto session = service.sign_in(user);
        auto personal = service.personal_namespace(user);
        if (!session || !personal)
            throw std::runtime_error("sign in");
        m_user = session->user_id;
        m_ns = *personal;
        auto tokens = std::make_shared<drive::testing::SessionTokens>(transport, m_base, session->access_token, session->refresh_token);
        m_api = drive::ApiClient::create(m_base, transport, tokens);
        // The folder exists before start(), so a caller can put the files to upload in it outside
        // the timed part.
        std::filesystem::create_directories(folder());
    }
    // The status callback holds `this` and uses m_lock, m_changed and m_status. These are declared
    // after m_threads and so are destroyed before it; joining the threads here, in the
    // destructor's body, makes sure that no callback runs on dead members.
    ~BenchDrive() { stop(); }
    BenchDrive(BenchDrive const&) = delete;
    BenchDrive& operator=(BenchDrive const&) = delete;

    std::filesystem::path folder() const { return m_top.path() / "drive"; }
    drive::ApiClient const& api() const { return *m_api; }
    drive::Uuid ns() const { return m_ns; }

    // The product's own timings throughout.
    bool start()
    {
        // The store lies beside the synced folder, not inside it, so its own writes never become
        // files to sync.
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
        // The lock is released before the notification, so a woken waiter can take it at once and
        // read the new status.
        auto callback = std::make_shared<drive::StatusCallback>([this](RunnerStatus const& status) {
            {
                std::lock_guard guard(m_lock);
                m_status = status;
            }
            m_changed.notify_all();
        });
        // The identity was copied out of the store above, since the store is moved away here. The
        // callback does not touch m_threads, so it may run before this assignment is done.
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
        // Can be called again without effect: the pointer is empty after the first call. The
        // benchmarks stop a drive by hand, and its destructor then comes through here once more.
        if (m_threads)
            m_threads->stop_and_join();
        m_threads.reset();
    }
    // Needs a drive that has been started, as m_threads is used unchecked. The benchmarks keep to
    // this by writing start() && wait_until_synced(...).
    void wake() { m_threads->sender.send(ControlCommand::Wake); }

    bool wait_up_to_date(std::chrono::steady_clock::duration limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The lock is held from the first look at the status into the wait, so a change between
        // the two cannot be missed.
        std::unique_lock guard(m_lock);
        // Checked before the first wait, so a drive that already reported up to date returns at
        // once. The loop also takes care of spurious wakeups and of reports that still have work
        // pending.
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
        // One deadline covers all rounds; each wait gets what is left of it, so repeated misses do
        // not stretch the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            bool up_to_date = wait_up_to_date(deadline - std::chrono::steady_clock::now());
            if (up_to_date && reached)
                reached();
            // Up to date is the drive's own view and may come before it has learned of all the
            // files, so `done` checks the real outcome. It is asked only after an up-to-date
            // report, which keeps costly listings out of the busy phase.
            if (up_to_date && done())
                return true;
            // The pause and the wake happen only after a miss, but they count in the measured
            // time: a miss at 2.00 s cannot become a success before 2.10 s.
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
        // A failed start leaves -1 here, and kill(-1, ...) would signal every process this user
        // may signal, so the check must stay ahead of the kill.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        // Waiting reaps the child and also holds the destructor until the program has ended, so
        // folders it was using can be removed afterwards.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    Spawned(Spawned const&) = delete;
    Spawned& operator=(Spawned const&) = delete;
    // Says that the program was started, not that it is still alive; wait_for_port is what shows a
    // server is answering.
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// Takes the first executable match in PATH order, as a shell would, and returns its full path so
// that later starts do not search again.
std::optional<std::string> find_program(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::string entries = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end so that an empty last entry is visited too. "/a:" has size
    // 3: the entries start at 0 and at 3, and the loop ends at 4. An empty entry gives the bare
    // name, which means the current directory.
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

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the server can bind the port itself.
// 0 means that no port was found.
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

// Tries to connect until something accepts. Each attempt uses a new socket, because the state of a
// socket after a failed connect is not specified.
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
    // Creates an empty configuration file, which both rclone commands are pointed at, so the
    // user's own rclone settings do not affect the run. The ":webdav:" target is described wholly
    // by command-line flags and needs no entry in it.
    std::ofstream(config).flush();
    auto target = served.path() / "root";
    std::filesystem::create_directories(target);
    int port = free_port();
    auto address = "127.0.0.1:" + std::to_string(port);
    // Declared after `served`, so it is destroyed first: the server has ended before the folder it
    // serves is removed.
    Spawned server({ rclone, "--config", config.string(), "serve", "webdav", "--addr", address, target.string() });
    if (!server.running() || !wait_for_port(port, 20s))
        return run;
    // Set once the server answers, which lets the caller tell a server that did not start from a
    // copy that failed. The time below includes the start of the rclone client itself.
    run.ran = true;
    run.seconds = drive::bench::seconds_of([&] {
        run.copied = drive::bench::run_quietly({ rclone, "--config", config.string(), "copy", source.string(), ":webdav:", "--webdav-url",
            "http://" + address, "--transfers", "4" }, true);
    });
    return run;
}

// User and system time of this whole process, all threads together: 1 s and 200000 us of user time
// plus 0 s and 300000 us of system time make 1.5. It covers the benchmark's own work as well as
// the drives', which is why sync_threads_cpu_seconds is reported beside it.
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
    // The sum covers threads alive at this moment; one that has ended drops out along with its
    // time. Two readings can therefore be subtracted only if the drives keep running between them.
    double total = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("sync-"))
            continue;
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long on_cpu_ns = 0;
        // The first field of schedstat is the time spent on the CPU. If the file cannot be read,
        // for instance because the thread has just ended, the thread adds nothing.
        if (schedstat >> on_cpu_ns)
            total += double(on_cpu_ns) / 1e9;
    }
    return total;
}

// Loopback requests must not take a detour through a proxy. Programs started later, such as curl
// and rclone, inherit the cleaned environment. Called before the transport and the drives exist,
// since changing the environment while other threads read it is not allowed.
void unset_proxies()
{
    for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        unsetenv(name);
}

// A null result means the benchmark has already been marked as skipped with the reason, so callers
// just return.
std::unique_ptr<drive::dev::DevServiceFixture> fresh_service(benchmark::State& state)
{
    auto started = drive::dev::DevServiceFixture::start();
    if (!started) {
        state.SkipWithError(started.error().to_string().c_str());
        return nullptr;
    }
    return std::move(*started);
}

void BM_RunnerFirstSync(benchmark::State& state)
{
    // Line buffering makes each pair's result appear when it is finished, even if the output goes
    // to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    unset_proxies();
    size_t const files = setting("DRIVE_BENCH_RUNNER_FILES", 10000);
    size_t const idle_seconds = setting("DRIVE_BENCH_IDLE_SECONDS", 10);
    size_t const pairs = drive::bench::pair_count();
    auto built = drive::api_client();
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    auto transport = std::make_shared<drive::DesktopTransport>(std::move(*built));
    std::vector<std::string> paths;
    // Paths relative to the tree's root: the PUTs read them below the first drive's folder, and
    // the GETs write them below the folder of fetched files.
    for (size_t index = 0; index < files; ++index)
        paths.push_back(drive::bench::tree_file_path(index));

    drive::bench::PairedSeconds up;
    drive::bench::PairedSeconds down;
    // The last pair's service and drives stay for the idle measurement; the earlier ones go
    // first, so their long polls do not count.
    std::unique_ptr<drive::dev::DevServiceFixture> service;
    // Declared after the service so that on an early return the drives are destroyed, and their
    // threads joined, while the service still exists.
    std::unique_ptr<BenchDrive> first;
    std::unique_ptr<BenchDrive> second;
    for (auto _ : state) {
        for (size_t pair = 0; pair < pairs; ++pair) {
            // The old drives go before the service is replaced, so they never run against a
            // service that has gone.
            second.reset();
            first.reset();
            service = fresh_service(state);
            if (!service)
                return;
            auto service_cpu = [&] { return drive::bench::process_cpu_seconds(service->pid()); };
            first = std::make_unique<BenchDrive>(*service, transport, "bench-user", "First bench device");
            // The tree is written before either side is timed. Both sides read these same files,
            // the plain PUTs directly and the drive when it starts.
            auto bytes = write_tree(first->folder(), files);
            TempFolder plain_top("runner-bench-plain");
            drive::bench::PlainFileServer plain(plain_top.path() / "served");
            bool put = false;
            bool uploaded = false;
            double service_upload_cpu = 0;
            // The pair's number decides which side runs first, so warm caches do not favour the
            // same side each time. The results are taken as plain server, then drive, whichever
            // ran first.
            auto [put_seconds, upload_seconds] = drive::bench::run_pair(
                pair, [&] { return drive::bench::seconds_of([&] { put = drive::bench::put_files(plain, first->folder(), paths); }); },
                [&] {
                    // Read outside seconds_of, so the reading is not part of the upload time. The
                    // service's CPU figure does include answering the listings that
                    // server_file_count asks for.
                    double before = service_cpu();
                    double seconds = drive::bench::seconds_of([&] {
                        // The upload counts as done when the service itself lists all the files,
                        // not when the drive says it has finished.
                        uploaded = first->start()
                            && first->wait_until_synced([&] { return server_file_count(first->api(), first->ns()) == files; });
                    });
                    service_upload_cpu = service_cpu() - before;
                    return seconds;
                });
            // Both must have worked before the downloads begin: the GETs fetch what the PUTs
            // stored, and the second drive fetches what the first one uploaded.
            if (!put || !uploaded) {
                state.SkipWithError(!put ? "the plain server refused a PUT" : "the first drive did not upload the tree");
                return;
            }

            // Created only now, so it starts empty with the complete tree waiting on the service.
            // The first drive keeps running meanwhile.
            second = std::make_unique<BenchDrive>(*service, transport, "bench-user", "Second bench device");
            TempFolder fetched("runner-bench-fetched");
            bool got = false;
            bool downloaded = false;
            double service_download_cpu = 0;
            auto [get_seconds, download_seconds] = drive::bench::run_pair(
                pair, [&] { return drive::bench::seconds_of([&] { got = drive::bench::get_files(plain, fetched.path(), paths); }); },
                [&] {
                    double before = service_cpu();
                    double seconds = drive::bench::seconds_of([&] {
                        downloaded = second->start() && second->wait_until_synced([&] { return count_files(second->folder()) == files; });
                    });
                    service_download_cpu = service_cpu() - before;
                    return seconds;
                });
            if (!got || !downloaded || count_files(fetched.path()) != files) {
                state.SkipWithError(!downloaded ? "the second drive did not download the tree" : "the plain GETs missed files");
                return;
            }
            // Added only after both directions succeeded, so a failed pair leaves no half result
            // in the ratios.
            up.add(put_seconds, upload_seconds);
            down.add(get_seconds, download_seconds);
            // The ratios are plain time over drive time, so higher is better for the drive: PUTs
            // in 4 s against an upload in 5 s give 0.80x.
            std::printf("pair %zu (%s first), %zu files, %.1f MiB: upload %.0f files/s (plain PUT %.0f files/s, %.2fx, service %.2f CPU s), "
                        "download %.0f files/s (plain GET %.0f files/s, %.2fx, service %.2f CPU s)\n",
                pair + 1, drive::bench::baseline_first(pair) ? "baseline" : "drive", files, double(bytes) / (1 << 20),
                double(files) / upload_seconds, double(files) / put_seconds, put_seconds / upload_seconds, service_upload_cpu,
                double(files) / download_seconds, double(files) / get_seconds, get_seconds / download_seconds, service_download_cpu);
        }
        // With manual timing this is the time the library reports. It takes the drive's side
        // alone; the plain server's seconds appear only through the ratios.
        state.SetIterationTime(up.subject + down.subject);
    }
    drive::bench::report_ratio(state, "small-upload", up.speed_ratios());
    drive::bench::report_ratio(state, "small-download", down.speed_ratios());

    // Both drives up to date, nothing changing, each with its long poll parked: what do they
    // and the service cost?
    std::this_thread::sleep_for(1s);
    double process_before = process_cpu_seconds();
    double threads_before = sync_threads_cpu_seconds();
    double service_before = drive::bench::running_threads_cpu_seconds(service->pid());
    auto idle_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    // The rates use the time that really passed, since a sleep may last longer than asked. A
    // service that used 0.02 CPU seconds over 10 s comes out as 2 ms per second.
    double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
    double process_ms = (process_cpu_seconds() - process_before) * 1000 / idle;
    double threads_ms = (sync_threads_cpu_seconds() - threads_before) * 1000 / idle;
    double service_ms = (drive::bench::running_threads_cpu_seconds(service->pid()) - service_before) * 1000 / idle;
    // Asked after the last CPU reading, so that answering this question does not count as idle
    // cost. The line below prints -1 when the question fails.
    auto parked = service->waiting_polls(first->ns());
    state.counters["idle_process_cpu_ms_per_s"] = process_ms;
    state.counters["idle_sync_threads_cpu_ms_per_s"] = threads_ms;
    std::printf("idle over %.1f s, two drives up to date (%lld polls parked): process %.3f CPU ms/s, runner+watcher threads %.3f CPU ms/s\n",
        idle, parked ? (long long)*parked : -1LL, process_ms, threads_ms);
    drive::bench::report_figure(state, "devservice-idle-cpu-ms-per-s", service_ms);
    // Stops both drives before the reference run, so they do not compete with rclone for CPU and
    // disk.
    second.reset();
    first.reset();

    // The reference row: rclone to its own WebDAV server, timed once.
    char const* rclone_setting = std::getenv("DRIVE_BENCH_RCLONE");
    auto rclone = find_program("rclone");
    // Only the exact text "0" turns the reference off; an unset variable or another value such as
    // "no" leaves it on.
    if (rclone && !(rclone_setting && std::string_view(rclone_setting) == "0")) {
        TempFolder tree("runner-bench-rclone-tree");
        write_tree(tree.path(), files);
        auto run = rclone_copy(*rclone, tree.path());
        if (run.ran && run.copied)
            std::printf("reference rclone-upload %.0f files/s (rclone copy --transfers 4 to rclone serve webdav)\n",
                double(files) / run.seconds);
        else
            std::printf("reference rclone-upload failed (server %s, copy %s)\n", run.ran ? "started" : "did not start",
                run.copied ? "succeeded" : "failed");
    }
}

// One iteration, because the pairs are repeated inside the benchmark; otherwise the library would
// choose its own number of repeats of a run that is already long.
BENCHMARK(BM_RunnerFirstSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The peak resident memory of this process (VmHWM) in bytes, and its reset to the current size.
uint64_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The 6 skips the key "VmHWM:", and strtoull skips the blanks after it. The kernel gives
        // KiB, so a value of 51200 becomes 52428800 bytes, printed later as 52.4 MB because the
        // reports divide by 1e6. A missing line gives 0, which cannot raise a maximum.
        if (line.starts_with("VmHWM:"))
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

void reset_peak_resident()
{
    // The temporary stream is closed at the end of the statement, so the reset has reached the
    // kernel before the caller goes on.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Items that are zero or do not start with a number are dropped, so "5000,x" yields one size and
// the caller refuses it. Sorting lets the caller take the first as the small tree, in whatever
// order they were given.
std::vector<size_t> scaling_sizes()
{
    char const* text = std::getenv("DRIVE_BENCH_SCALING_FILES");
    std::string list = (text && *text) ? text : "10000,100000";
    std::vector<size_t> sizes;
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ','))
        if (auto value = std::strtoull(item.c_str(), nullptr, 10); value > 0)
            sizes.push_back(size_t(value));
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// Only whole thousands are shortened: 10000 becomes "10k" while 1500 stays "1500", so a label
// never rounds a size.
std::string thousands(size_t files) { return files % 1000 ? std::to_string(files) : std::to_string(files / 1000) + "k"; }

struct ScalingRun {
    bool uploaded = false;
    double seconds = 0;
    uint64_t peak = 0;
};

// The first upload of the tree at `staged` by a drive of a fresh service: the tree is moved in as
// the drive's folder before it starts, and moved back afterwards for the next pair.
ScalingRun first_upload_of(benchmark::State& state, std::shared_ptr<drive::HttpTransport> transport, std::filesystem::path const& staged,
    size_t files)
{
    ScalingRun run;
    auto service = fresh_service(state);
    if (!service)
        return run;
    BenchDrive drive(*service, std::move(transport), "bench-user", "Scaling bench device");
    // The constructor made an empty folder here. Plain remove() deletes only an empty directory,
    // so it cannot take files with it.
    std::filesystem::remove(drive.folder());
    // Moving the folder avoids copying up to 100000 files per run by default. It relies on both
    // places being in one file system, which holds because both lie under the system's temporary
    // folder.
    std::filesystem::rename(staged, drive.folder());
    ::sync();
    // The reset and the sync() before it come ahead of the timing: pending writes from building
    // the tree should not slow the upload, and the peak should not carry over from an earlier run
    // in this process.
    reset_peak_resident();
    // The peak is read each time the drive reports up to date, before this process lists the
    // service's tree to see whether it is complete: the listing is the benchmark's, not the drive's.
    run.seconds = drive::bench::seconds_of([&] {
        run.uploaded = drive.start()
            && drive.wait_until_synced([&] { return server_file_count(drive.api(), drive.ns()) == files; }, 3600s,
                [&] { run.peak = std::max(run.peak, peak_resident_bytes()); });
    });
    // The drive must be fully stopped before its folder is moved away, or it would see all its
    // files vanish. The move back also happens after a failed upload, so `staged` is in place
    // again.
    drive.request_stop();
    drive.stop();
    std::filesystem::rename(drive.folder(), staged);
    return run;
}

void BM_RunnerScaling(benchmark::State& state)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    unset_proxies();
    auto sizes = scaling_sizes();
    // The sizes are used below as exactly one small and one large tree.
    if (sizes.size() != 2) {
        state.SkipWithError("DRIVE_BENCH_SCALING_FILES needs two sizes");
        return;
    }
    auto built = drive::api_client();
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    auto transport = std::make_shared<drive::DesktopTransport>(std::move(*built));
    size_t const pairs = drive::bench::pair_count();
    TempFolder trees("runner-bench-scaling");
    auto small_tree = trees.path() / "small";
    auto large_tree = trees.path() / "large";
    // Built once, outside the timed part; first_upload_of lends a tree to each run and puts it
    // back, so all pairs upload the same files.
    write_tree(small_tree, sizes[0]);
    write_tree(large_tree, sizes[1]);
    auto name = "scaling-" + thousands(sizes[1]) + "-vs-" + thousands(sizes[0]);
    drive::bench::PairedSeconds per_file;
    uint64_t small_peak = 0;
    uint64_t large_peak = 0;
    for (auto _ : state) {
        for (size_t pair = 0; pair < pairs; ++pair) {
            ScalingRun small;
            ScalingRun large;
            drive::bench::run_pair(
                pair,
                [&] {
                    // run_pair passes on only the seconds, so the whole result is kept in the
                    // outer variable for the checks and the peak.
                    small = first_upload_of(state, transport, small_tree, sizes[0]);
                    return small.seconds;
                },
                [&] {
                    large = first_upload_of(state, transport, large_tree, sizes[1]);
                    return large.seconds;
                });
            if (!small.uploaded || !large.uploaded) {
                state.SkipWithError("a drive did not upload its tree");
                return;
            }
            // Dividing by each tree's own file count makes the sizes comparable: 10000 files in 20
            // s are 2.0 ms each, 100000 in 220 s are 2.2 ms, and the ratio is 1.10x. Equal cost
            // per file would give 1.00x.
            double small_ms = small.seconds * 1000 / double(sizes[0]);
            double large_ms = large.seconds * 1000 / double(sizes[1]);
            per_file.add(small_ms, large_ms);
            // The worst peak over all pairs is reported, not an average, because the goal is an
            // upper limit.
            small_peak = std::max(small_peak, small.peak);
            large_peak = std::max(large_peak, large.peak);
            std::printf("pair %zu (%s first): %zu files %.3f ms per file (peak RSS %.1f MB), %zu files %.3f ms per file (peak RSS %.1f "
                        "MB), %.2fx\n",
                pair + 1, drive::bench::baseline_first(pair) ? "small" : "large", sizes[0], small_ms, double(small.peak) / 1e6, sizes[1],
                large_ms, double(large.peak) / 1e6, large_ms / small_ms);
        }
        state.SetIterationTime(per_file.subject);
    }
    // Time ratios, large over small, so lower is better here; the other benchmarks report speed
    // ratios, where higher is better.
    drive::bench::report_ratio(state, name, per_file.time_ratios());
    drive::bench::report_figure(state, "peak-rss-mb-" + thousands(sizes[0]), double(small_peak) / 1e6);
    drive::bench::report_figure(state, "peak-rss-mb-" + thousands(sizes[1]), double(large_peak) / 1e6);
}

BENCHMARK(BM_RunnerScaling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RunnerLargeFile(benchmark::State& state)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    unset_proxies();
    auto curl = find_program("curl");
    if (!curl) {
        state.SkipWithError("curl not found on PATH (scripts/setup installs it)");
        return;
    }
    // The shift turns MiB into bytes: 1024 becomes 1073741824. The type is widened first so that
    // the result is 64 bits wide.
    uint64_t const size = uint64_t(setting("DRIVE_BENCH_LARGE_FILE_MIB", 1024)) << 20;
    size_t const pairs = drive::bench::pair_count();
    auto built = drive::api_client();
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    auto transport = std::make_shared<drive::DesktopTransport>(std::move(*built));
    TempFolder source("runner-bench-large");
    auto file = source.path() / "large.bin";
    {
        // The inner block closes the stream before the write time is set back below. A buffer
        // flushed after that would make the file look freshly written again.
        std::ofstream out(file, std::ios::binary);
        // 131072 words of 8 bytes are 1 MiB, the unit the size is set in. The seed is fixed, so
        // the content is the same in each run.
        std::vector<uint64_t> words(1 << 17);
        uint64_t seed = 0x1a59e;
        for (uint64_t written = 0; written < size; written += words.size() * 8) {
            for (auto& word : words)
                word = drive::bench::split_mix(seed);
            out.write(reinterpret_cast<char const*>(words.data()), std::streamsize(std::min<uint64_t>(words.size() * 8, size - written)));
        }
    }
    // A file still being written is left alone for a moment by design; the file measured here
    // was written a while ago, so the time goes to moving its bytes.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::minutes(1));

    drive::bench::PairedSeconds up;
    drive::bench::PairedSeconds down;
    for (auto _ : state) {
        for (size_t pair = 0; pair < pairs; ++pair) {
            auto service = fresh_service(state);
            if (!service)
                return;
            TempFolder plain_top("runner-bench-plain");
            drive::bench::PlainFileServer plain(plain_top.path() / "served");
            auto first = std::make_unique<BenchDrive>(*service, transport, "bench-user", "First bench device");
            std::error_code linked;
            // A hard link puts the file in the drive's folder without moving its bytes, and as it
            // is the same file it keeps the write time set back above. Where links are refused, a
            // copy is made instead, still outside the timing.
            std::filesystem::create_hard_link(file, first->folder() / "large.bin", linked);
            if (linked)
                std::filesystem::copy_file(file, first->folder() / "large.bin");
            bool curl_put = false;
            bool uploaded = false;
            auto [put_seconds, upload_seconds] = drive::bench::run_pair(
                pair,
                [&] {
                    return drive::bench::seconds_of([&] {
                        // -f turns an HTTP error into a failing exit code, which run_quietly
                        // reports. The empty "Expect:" header stops curl from asking for a
                        // go-ahead and waiting for it before it sends the body.
                        curl_put = drive::bench::run_quietly({ *curl, "-sS", "-f", "-H", "Expect:", "-T", file.string(), plain.url("large.bin") });
                    });
                },
                [&] {
                    return drive::bench::seconds_of([&] {
                        uploaded = first->start()
                            && first->wait_until_synced([&] { return server_file_count(first->api(), first->ns()) == 1; });
                    });
                });
            if (!curl_put || !uploaded) {
                state.SkipWithError(!curl_put ? "curl PUT failed" : "the drive did not upload the file");
                return;
            }
            // The first drive has done its part; stopping it leaves the download measurement to
            // the second drive and curl.
            first->request_stop();
            first->stop();

            auto second = std::make_unique<BenchDrive>(*service, transport, "bench-user", "Second bench device");
            TempFolder fetched("runner-bench-curl");
            bool curl_get = false;
            bool downloaded = false;
            auto target = second->folder() / "large.bin";
            auto [get_seconds, download_seconds] = drive::bench::run_pair(
                pair,
                [&] {
                    return drive::bench::seconds_of([&] {
                        // curl writes to a real file, so that its side pays for disk writes as the
                        // drive does.
                        curl_get = drive::bench::run_quietly(
                            { *curl, "-sS", "-f", "-o", (fetched.path() / "large.bin").string(), plain.url("large.bin") });
                    });
                },
                [&] {
                    return drive::bench::seconds_of([&] {
                        downloaded = second->start() && second->wait_until_synced([&] {
                            std::error_code error;
                            // While the file is missing, file_size sets the error and returns the
                            // largest possible value, which does not equal `size`, so the wait
                            // goes on. The count also requires that nothing else is left in the
                            // folder.
                            return std::filesystem::file_size(target, error) == size && count_files(second->folder()) == 1;
                        });
                    });
                });
            second->request_stop();
            second->stop();
            if (!curl_get || !downloaded) {
                state.SkipWithError(!curl_get ? "curl GET failed" : "the second drive did not download the file");
                return;
            }
            up.add(put_seconds, upload_seconds);
            down.add(get_seconds, download_seconds);
            std::printf("pair %zu (%s first), %.0f MiB: upload %.2f s (curl PUT %.2f s, %.2fx), download %.2f s (curl GET %.2f s, %.2fx)\n",
                pair + 1, drive::bench::baseline_first(pair) ? "curl" : "drive", double(size) / (1 << 20), upload_seconds, put_seconds,
                put_seconds / upload_seconds, download_seconds, get_seconds, get_seconds / download_seconds);
        }
        state.SetIterationTime(up.subject + down.subject);
    }
    // curl's time over the drive's: a PUT in 5 s against an upload in 10 s gives 0.50x, just at
    // the goal.
    drive::bench::report_ratio(state, "large-upload", up.speed_ratios());
    drive::bench::report_ratio(state, "large-download", down.speed_ratios());
}

BENCHMARK(BM_RunnerLargeFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}
