// The sync service's drives end to end against the development service on loopback:
//
// - a reconcile pass while 50 drives run (it only lists them and finds every one running),
//   against the three list calls alone on a client that is already connected;
// - the first sync of a tree of 1-64 KiB files through the tarvik-drive program started headless
//   as a user starts it, against the same tree synced by a drive started with start_drive
//   directly (the runner benchmark's path), in pairs that alternate which runs first
//   (DRIVE_BENCH_PAIRS, default 3; ratio program-vs-runner, goal 0.9x). Each side's time runs
//   from its start to "up to date" with the tree on the service, read from its own status
//   reports: the runner's status callback, the program's "folder" lines.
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

#include "bench/file_tree.h"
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
    sync->settings().change([&](drive::SyncConfig& settings, drive::SyncSettings::Held const& held) {
        settings.mark_set_up(service.base_url(), dev.user_id.to_string());
        (void)held.save();
    });

    auto transport = std::make_shared<drive::DesktopTransport>(drive::api_client().value());
    auto api = drive::ApiClient::create(service.base_url(), transport, session);
    auto listed = api->list_namespaces().value();
    auto generation = sync->table().read([](drive::ServiceState const& state) { return state.generation; });
    for (auto const& ns : listed)
        sync->table().insert_full_sync_worker(ns.id.to_string(), generation, drive::FullSyncWorker { waiting_worker(), nullptr });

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

std::shared_ptr<drive::ApiClient> client_of(drive::dev::DevServiceFixture& service, std::shared_ptr<drive::HttpTransport> transport,
    std::string const& user)
{
    auto session = service.sign_in(user).value();
    auto tokens = std::make_shared<drive::testing::SessionTokens>(transport, service.base_url(), session.access_token, session.refresh_token);
    return drive::ApiClient::create(service.base_url(), transport, tokens);
}

// The drive's first sync with start_drive, from its start: an empty folder up to date, the tree
// moved in, and up to date again with every file on the service. The status callback tells when
// it is up to date; the service is asked only then, to tell a pass over part of the tree from
// the end.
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
    std::mutex lock;
    std::condition_variable changed;
    drive::RunnerStatus status;
    uint64_t reports = 0;
    auto callback = std::make_shared<drive::StatusCallback>([&](drive::RunnerStatus const& report) {
        {
            std::lock_guard guard(lock);
            status = report;
            ++reports;
        }
        changed.notify_all();
    });
    auto up_to_date = [&] { return status.state == drive::SyncState::UpToDate && status.pending == 0; };
    std::unique_ptr<drive::DriveThreads> threads;
    bool done = false;
    double seconds = drive::bench::seconds_of([&] {
        auto store = drive::Store::open(store_path, drive::StoreIdentity { service.base_url(), session.user_id, ns }).value();
        drive::RunnerConfig config;
        config.identity = store.identity();
        config.store_path = store_path;
        config.folder = folder;
        config.device_name = "bench";
        config.kind = "personal";
        threads = drive::start_drive(std::move(config), std::move(store), api, callback, false);
        std::unique_lock guard(lock);
        changed.wait_for(guard, 120s, up_to_date);
        guard.unlock();
        fs::rename(tree, folder / "tree");
        threads->sender.send(drive::ControlCommand::LocalChange);
        auto deadline = std::chrono::steady_clock::now() + 1800s;
        guard.lock();
        uint64_t seen = reports;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // Each report after the move that says up to date: is the whole tree there?
            if (!changed.wait_until(guard, deadline, [&] { return reports != seen && up_to_date(); }))
                break;
            seen = reports;
            guard.unlock();
            done = server_file_count(*api, ns) >= files;
            guard.lock();
        }
    });
    // The stop also ends the remote watcher's long poll.
    threads->stop_and_join();
    threads.reset();
    return done ? seconds : -1;
}

// The same through the program, from its start: signed in on standard input, its drive folder
// read from its first "folder" line, the tree moved in and found by its folder watcher, and the
// end read from its "folder" lines: up to date after having been busy, with the whole tree on
// the service.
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
    auto api = client_of(service, std::make_shared<drive::DesktopTransport>(drive::api_client().value()), user);
    auto prefix = "folder " + ns.to_string() + " ";
    auto up_to_date = prefix + "up_to_date ";
    std::unique_ptr<drive::test::ProgramUnderTest> program;
    bool done = false;
    double seconds = drive::bench::seconds_of([&] {
        program = std::make_unique<drive::test::ProgramUnderTest>(
            std::vector<std::string> { DRIVE_PROGRAM_BINARY, "--headless", "--session-stdin", "--finish-setup" },
            std::map<std::string, std::optional<std::string>> { { "HOME", (top.path() / "home").string() },
                { "XDG_DATA_HOME", (top.path() / "data").string() }, { "XDG_RUNTIME_DIR", (top.path() / "runtime").string() },
                { "DRIVE_API_URL", service.base_url() }, { "DBUS_SESSION_BUS_ADDRESS", std::nullopt }, { "DISPLAY", std::nullopt } },
            input.dump());
        auto first = program->wait_for_line_from(0, [&](std::string const& line) { return line.starts_with(up_to_date); });
        if (!first)
            return;
        auto lines = program->lines();
        fs::path folder = lines[*first].substr(up_to_date.size());
        fs::rename(tree, folder / "tree");
        size_t from = *first + 1;
        while (!done) {
            auto busy = program->wait_for_line_from(
                from, [&](std::string const& line) { return line.starts_with(prefix) && !line.starts_with(up_to_date); }, 1800s);
            if (!busy)
                return;
            auto idle = program->wait_for_line_from(*busy + 1, [&](std::string const& line) { return line.starts_with(up_to_date); }, 1800s);
            if (!idle)
                return;
            from = *idle + 1;
            done = server_file_count(*api, ns) >= files;
        }
    });
    program->signal(SIGTERM);
    (void)program->wait(30s);
    return done ? seconds : -1;
}

void BM_FirstSyncThroughTheProgram(benchmark::State& state)
{
    size_t const files = setting("DRIVE_BENCH_DRIVES_FILES", 10000);
    size_t const pairs = drive::bench::pair_count();
    TempFolder trees("drives-bench-trees");
    drive::bench::PairedSeconds total;
    for (auto _ : state) {
        for (size_t pair = 0; pair < pairs; ++pair) {
            auto started = drive::dev::DevServiceFixture::start();
            if (!started) {
                state.SkipWithError("devservice");
                return;
            }
            auto& service = **started;
            auto runner_tree = trees.path() / ("runner-" + std::to_string(pair));
            auto program_tree = trees.path() / ("program-" + std::to_string(pair));
            drive::bench::write_tree(runner_tree, files);
            drive::bench::write_tree(program_tree, files);
            auto [baseline, subject] = drive::bench::run_pair(
                pair, [&] { return sync_with_start_drive(service, "runner-" + std::to_string(pair), runner_tree, files); },
                [&] { return sync_with_program(service, "program-" + std::to_string(pair), program_tree, files); });
            if (baseline < 0 || subject < 0) {
                state.SkipWithError(subject < 0 ? "the program did not sync the tree" : "the runner did not sync the tree");
                return;
            }
            total.add(baseline, subject);
            std::printf("pair %zu (%s first), %zu files: start_drive %.2f s, program %.2f s, %.2fx\n", pair + 1,
                drive::bench::baseline_first(pair) ? "start_drive" : "program", files, baseline, subject, baseline / subject);
        }
        state.SetIterationTime(total.baseline + total.subject);
    }
    state.counters["files"] = double(files);
    state.counters["start_drive_s"] = total.baseline / double(total.pairs());
    state.counters["program_s"] = total.subject / double(total.pairs());
    drive::bench::report_ratio(state, "program-vs-runner", total.speed_ratios());
}
BENCHMARK(BM_FirstSyncThroughTheProgram)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}
