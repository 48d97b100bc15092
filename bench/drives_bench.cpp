// The sync service's drives end to end against the development service on loopback:
//
// - a reconcile pass while 50 drives run (it only lists them and finds every one running),
//   against the three list calls alone on a client that is already connected;
// - the first sync of a tree of small files through the tarvik-drive program started headless
//   as a user starts it, against the same tree synced by a drive started with start_drive
//   directly (the runner benchmark's path).
//
// DRIVE_BENCH_DRIVES_FILES sets the tree's files (default 10000); DRIVE_BENCH_DIR where the
// folders go (default /tmp).

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "core/api/desktop_transport.h"
#include "core/runner/run_loop.h"
#include "desktop/cloudfiles/sync_roots.h"
#include "desktop/session/session_store.h"
#include "desktop/sync/sync_service.h"
#include "devservice/dev_service_fixture.h"
#include "tests/integration/session_tokens.h"
#include "tests/support/program_under_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
        char const* dir = std::getenv("DRIVE_BENCH_DIR");
        auto top = dir && *dir ? fs::path(dir) : fs::temp_directory_path();
        auto pattern = (top / (std::string(stem) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

class SilentApp final : public drive::AppEvents {
public:
    bool emit(std::string const&, std::string const&) override { return true; }
    bool has_main_window() override { return false; }
    void clear_web_view_cache(std::function<void(std::optional<std::string>)> reply) override { reply("no window"); }
};

std::shared_ptr<drive::SessionStore> session_of(fs::path const& data, std::string const& base, drive::dev::DevSession const& dev)
{
    fs::create_directories(data);
    drive::KeychainResult<std::shared_ptr<drive::KeychainBackend>> none = std::unexpected(drive::KeychainError::unavailable("benchmark"));
    auto secrets = std::make_unique<drive::SecretStore>(data / "session.json", std::move(none));
    auto session = std::make_shared<drive::SessionStore>(std::move(secrets), data, base, "0.1.0",
        std::make_shared<drive::DesktopTransport>(drive::api_client().value()));
    (void)session->store(drive::WebSession { dev.access_token, dev.refresh_token, uint64_t(dev.expires_in), dev.device_id.to_string(),
        drive::WebUser { dev.user_id.to_string() } });
    return session;
}

// A worker that only waits for its stop: a drive that runs, as far as a pass can tell.
drive::WorkerHandle waiting_worker()
{
    auto [sender, receiver] = drive::command_channel();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::atomic<int>>(-1);
    std::thread thread([receiver = std::move(receiver), result]() mutable {
        for (;;) {
            auto received = receiver.receive(std::chrono::milliseconds(1000));
            if (received.status == drive::ReceiveStatus::Closed
                || (received.status == drive::ReceiveStatus::Command && received.command == drive::ControlCommand::Stop))
                break;
        }
        result->store(0);
    });
    return drive::WorkerHandle(std::move(sender), std::move(stop), std::move(thread), std::move(result));
}

void BM_PassWithFiftyRunningDrives(benchmark::State& state)
{
    auto started = drive::dev::DevServiceFixture::start();
    if (!started) {
        state.SkipWithError("devservice");
        return;
    }
    auto& service = **started;
    auto dev = service.sign_in("bench").value();
    for (int index = 1; index < 50; ++index)
        (void)service.create_team_drive("Org " + std::to_string(index % 5), "Drive " + std::to_string(index), { { "bench", "editor" } });
    TempFolder folder("drives-bench-pass");
    auto session = session_of(folder.path() / "data", service.base_url(), dev);
    auto app = std::make_shared<SilentApp>();
    auto sync = drive::SyncService::create(app, folder.path() / "data", folder.path() / "home", session, drive::unavailable_sync_roots());
    sync->with_settings([&](drive::SyncConfig& settings) {
        settings.mark_set_up(service.base_url(), dev.user_id.to_string());
        (void)sync->save_settings_locked();
    });

    auto transport = std::make_shared<drive::DesktopTransport>(drive::api_client().value());
    auto api = drive::ApiClient::create(service.base_url(), transport, session);
    auto listed = api->list_namespaces().value();
    auto generation = sync->with_state([](drive::ServiceState& state) { return state.generation; });
    for (auto const& ns : listed)
        sync->insert_full_sync_worker(ns.id.to_string(), generation, drive::FullSyncWorker { waiting_worker(), nullptr });

    struct stat before {};
    ::stat((folder.path() / "data" / "sync.json").c_str(), &before);
    size_t failures = 0;
    auto total = drive::bench::run_in_turn(
        state,
        [&] {
            failures += !api->list_namespaces();
            failures += !api->list_organizations();
            failures += !api->list_devices();
        },
        [&] { failures += !sync->reconcile(generation); });
    struct stat after {};
    ::stat((folder.path() / "data" / "sync.json").c_str(), &after);
    state.counters["drives"] = double(listed.size());
    state.counters["lists_ms"] = 1e3 * total.baseline / double(state.iterations());
    state.counters["pass_ms"] = 1e3 * total.subject / double(state.iterations());
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["failures"] = double(failures);
    state.counters["saves"] = double(after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_ino != before.st_ino);
    state.counters["databases"] = double(fs::exists(folder.path() / "data" / "stores"));
    sync->stop_all(drive::SyncReason::None);
}
BENCHMARK(BM_PassWithFiftyRunningDrives)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// `count` files of 1 to 4 KiB, 100 to a folder.
void write_tree(fs::path const& root, size_t count)
{
    std::string bytes(4096, '\0');
    for (size_t index = 0; index < count; ++index) {
        auto folder = root / ("d" + std::to_string(index / 1000)) / ("s" + std::to_string(index / 100 % 10));
        if (index % 100 == 0)
            fs::create_directories(folder);
        for (size_t at = 0; at < 64; ++at)
            bytes[at] = char('a' + (index * 31 + at * 7) % 26);
        size_t size = 1024 + (index * 2654435761u) % 3072;
        int fd = ::open((folder / ("f" + std::to_string(index) + ".txt")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, bytes.data(), size);
        ::close(fd);
    }
}

size_t server_file_count(drive::ApiClient const& api, drive::Uuid ns)
{
    size_t files = 0;
    std::optional<std::string> token;
    do {
        auto page = api.list_snapshot(ns, token, 1000);
        if (!page)
            return 0;
        for (auto const& node : page->nodes)
            files += node.node.kind == drive::NodeKind::File && !node.trashed;
        token = page->next_page_token;
    } while (token);
    return files;
}

bool wait_for_files(drive::ApiClient const& api, drive::Uuid ns, size_t files, std::chrono::seconds limit = 1800s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server_file_count(api, ns) >= files)
            return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

std::shared_ptr<drive::ApiClient> client_of(drive::dev::DevServiceFixture& service, std::shared_ptr<drive::HttpTransport> transport,
    std::string const& user)
{
    auto session = service.sign_in(user).value();
    auto tokens = std::make_shared<drive::testing::SessionTokens>(transport, service.base_url(), session.access_token, session.refresh_token);
    return drive::ApiClient::create(service.base_url(), transport, tokens);
}

// The drive's first sync with start_drive: an empty folder up to date, then the tree moved in.
double sync_with_start_drive(drive::dev::DevServiceFixture& service, std::string const& user, fs::path const& tree, size_t files)
{
    TempFolder top("drives-bench-runner");
    auto transport = std::make_shared<drive::DesktopTransport>(drive::api_client().value());
    auto session = service.sign_in(user).value();
    auto ns = service.personal_namespace(user).value();
    auto tokens = std::make_shared<drive::testing::SessionTokens>(transport, service.base_url(), session.access_token, session.refresh_token);
    auto api = drive::ApiClient::create(service.base_url(), transport, tokens);
    auto folder = top.path() / "drive";
    fs::create_directories(folder);
    auto store_path = top.path() / "state.sqlite";
    auto store = drive::Store::open(store_path, drive::StoreIdentity { service.base_url(), session.user_id, ns }).value();
    drive::RunnerConfig config;
    config.identity = store.identity();
    config.store_path = store_path;
    config.folder = folder;
    config.device_name = "bench";
    config.kind = "personal";
    std::mutex lock;
    std::condition_variable changed;
    drive::RunnerStatus status;
    auto callback = std::make_shared<drive::StatusCallback>([&](drive::RunnerStatus const& report) {
        {
            std::lock_guard guard(lock);
            status = report;
        }
        changed.notify_all();
    });
    auto threads = drive::start_drive(std::move(config), std::move(store), api, callback, false);
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 120s, [&] { return status.state == drive::SyncState::UpToDate; });
    }
    fs::rename(tree, folder / "tree");
    double seconds = drive::bench::seconds_of([&] {
        threads->sender.send(drive::ControlCommand::LocalChange);
        wait_for_files(*api, ns, files);
    });
    // The stop also ends the remote watcher's long poll.
    threads->stop_and_join();
    threads.reset();
    return seconds;
}

// The same through the program: signed in on standard input, its drive folder read from its
// output, the tree moved in and found by its folder watcher.
double sync_with_program(drive::dev::DevServiceFixture& service, std::string const& user, fs::path const& tree, size_t files)
{
    TempFolder top("drives-bench-program");
    auto session = service.sign_in(user).value();
    auto ns = service.personal_namespace(user).value();
    drive::OrderedJson input = drive::OrderedJson::object();
    input["accessToken"] = session.access_token;
    input["refreshToken"] = session.refresh_token;
    input["expiresIn"] = session.expires_in;
    input["deviceId"] = session.device_id.to_string();
    input["user"] = drive::OrderedJson { { "id", session.user_id.to_string() } };
    fs::create_directories(top.path() / "runtime");
    drive::test::ProgramUnderTest program({ DRIVE_PROGRAM_BINARY, "--headless", "--session-stdin", "--finish-setup" },
        { { "HOME", (top.path() / "home").string() }, { "XDG_DATA_HOME", (top.path() / "data").string() },
            { "XDG_RUNTIME_DIR", (top.path() / "runtime").string() }, { "DRIVE_API_URL", service.base_url() },
            { "DBUS_SESSION_BUS_ADDRESS", std::nullopt }, { "DISPLAY", std::nullopt } },
        input.dump());
    auto prefix = "folder " + ns.to_string() + " up_to_date ";
    auto line = program.wait_for_line([&](std::string const& candidate) { return candidate.starts_with(prefix); });
    if (!line)
        return -1;
    fs::path folder = line->substr(prefix.size());
    auto api = client_of(service, std::make_shared<drive::DesktopTransport>(drive::api_client().value()), user);
    fs::rename(tree, folder / "tree");
    double seconds = drive::bench::seconds_of([&] { wait_for_files(*api, ns, files); });
    program.signal(SIGTERM);
    (void)program.wait(30s);
    return seconds;
}

void BM_FirstSyncThroughTheProgram(benchmark::State& state)
{
    size_t files = setting("DRIVE_BENCH_DRIVES_FILES", 10000);
    auto started = drive::dev::DevServiceFixture::start();
    if (!started) {
        state.SkipWithError("devservice");
        return;
    }
    auto& service = **started;
    TempFolder trees("drives-bench-trees");
    drive::bench::PairedSeconds total;
    int round = 0;
    bool failed = false;
    for (auto _ : state) {
        ++round;
        state.PauseTiming();
        auto first = trees.path() / ("runner-" + std::to_string(round));
        auto second = trees.path() / ("program-" + std::to_string(round));
        write_tree(first, files);
        write_tree(second, files);
        state.ResumeTiming();
        double baseline = sync_with_start_drive(service, "runner-" + std::to_string(round), first, files);
        double subject = sync_with_program(service, "program-" + std::to_string(round), second, files);
        failed = failed || subject < 0;
        total.baseline += baseline;
        total.subject += subject;
        state.SetIterationTime(baseline + std::max(subject, 0.0));
    }
    if (failed)
        state.SkipWithError("the program did not report its drive folder");
    state.counters["files"] = double(files);
    state.counters["start_drive_s"] = total.baseline / double(state.iterations());
    state.counters["program_s"] = total.subject / double(state.iterations());
    state.counters["ratio"] = total.subject / total.baseline;
}
BENCHMARK(BM_FirstSyncThroughTheProgram)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}
