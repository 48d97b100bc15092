// The sync service's status with 50 drives against writing the same records with ordered_json
// in the same run (goal: at most 3x); the cost of 50 drives reporting 10 times a second with
// two listeners (goal: under 5% of one core); a burst of 100 refreshes (goal: at most 2 passes
// and 2 "sync-refresh" threads alive).
#include <benchmark/benchmark.h>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "bench/paired_timing.h"
#include "core/api/desktop_transport.h"
#include "core/store/statistics.h"
#include "desktop/session/session_store.h"
#include "desktop/sync/sync_commands.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/point_probe.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts three loads on a sync service built over a throwaway folder, with a stored session and an
// event sink that drops what it is given. The status benchmark feeds fifty made-up reports through
// the per-drive callbacks, then times the JSON text made from the service against the text made
// from the same rows. The report benchmark keeps one callback per drive and counts its own
// thread's CPU time while calling them. The refresh benchmark swaps the pass for a short sleep and
// counts passes and threads through hooks. Callbacks need the service's current generation, so
// that is read before they are fetched.
class QuietEvents final : public AppEvents {
public:
    bool emit(std::string const&, std::string const& payload) override
    {
        benchmark::DoNotOptimize(payload.data());
        return true;
    }
    bool has_main_window() override { return false; }
    void clear_web_view_cache(std::function<void(std::optional<std::string>)> reply) override { reply("no window"); }
};

// Shared by all services that make_service builds. The process id in the name keeps simultaneous
// runs apart. Only the data folder is made here; the home path given to the service is not.
struct BenchFolder {
    BenchFolder()
    {
        char const* base = std::getenv("DRIVE_BENCH_DIR");
        path = fs::path(base ? base : "/tmp") / ("sync-service-bench-" + std::to_string(getpid()));
        fs::create_directories(path / "data");
    }
    ~BenchFolder() { fs::remove_all(path); }
    fs::path path;
    // The static is built on the first call and destroyed at normal process exit, which is when
    // the tree is removed. std::abort skips that step and leaves the folder behind.
    static BenchFolder& get()
    {
        static BenchFolder folder;
        return folder;
    }
};

// The session store with a session stored in its private file; nothing asks the service.
std::shared_ptr<SessionStore> signed_in(fs::path const& data)
{
    // An error takes the place of the keychain backend, so the run does not depend on a keychain
    // being present on the machine.
    KeychainResult<std::shared_ptr<KeychainBackend>> no_keychain = std::unexpected(KeychainError::unavailable("benchmark"));
    auto session = std::make_shared<SessionStore>(std::make_unique<SecretStore>(data / "session.json", std::move(no_keychain)),
        data, "https://api.tarvik.example", "0.1.0", std::make_shared<DesktopTransport>(api_client().value()));
    if (!session->store(WebSession { "access", "refresh", 3600, "0190a1b2-c3d4-7e5f-8a9b-dddddddddddd",
            WebUser { "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b" } }))
        std::abort();
    return session;
}

// Each call gives a new service on the same folders. The hooks are moved in and default to an
// empty set, which leaves the service's own behaviour in place.
std::shared_ptr<SyncService> make_service(ServiceHooks hooks = {})
{
    auto const& folder = BenchFolder::get().path;
    return SyncService::create(std::make_shared<QuietEvents>(), folder / "data", folder / "home", signed_in(folder / "data"),
        unavailable_sync_roots(), {}, std::move(hooks));
}

std::string drive_id(int i)
{
    // 24 fixed characters, 12 digits and the closing zero take 37 of the 40 bytes. Drive 7 gets an
    // id that ends in 000000000007.
    char id[40];
    std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a9b-%012d", i);
    return id;
}

// Derives everything from the arguments, so the rows differ from each other but repeat from run to
// run. Drive 0 is the personal one and has no drive name. A pending count of 7 gives Syncing with
// 3 uploads; 0 gives UpToDate with none.
NamespaceStatus drive_report(int i, uint32_t pending)
{
    NamespaceStatus status;
    status.namespace_id = drive_id(i);
    status.organization_id = "0190a1b2-c3d4-7e5f-8a9b-222222222222";
    status.organization_name = "Acme Corporation";
    status.kind = i == 0 ? "personal" : "team";
    if (i != 0)
        status.drive_name = "Team drive " + std::to_string(i);
    status.folder = "/home/someone/Tarvik Drive/Acme Corporation \u2013 Team drive " + std::to_string(i);
    status.state = pending ? SyncState::Syncing : SyncState::UpToDate;
    status.pending = pending;
    status.uploads = pending / 2;
    status.last_synced_at = "2024-05-01T10:00:00.000Z";
    // Drives 0, 10, 20, 30 and 40 carry one error each, so both writers meet filled and empty
    // error lists.
    if (i % 10 == 0)
        status.errors = { { "Reports/Q1.xlsx", "the file is open elsewhere", "2024-05-01T10:00:00.000Z" } };
    status.stats.today = { 1 << 20, 2 << 20, 3, 4, 0 };
    status.stats.week = { 10 << 20, 20 << 20, 30, 40, 1 };
    // The shift needs a 64-bit operand, as 1 << 34 does not fit a 32-bit int.
    status.stats.total = { int64_t(1) << 34, int64_t(1) << 35, 3000, 4000, 12 };
    status.stats.last_full_sync = 1714557600000;
    return status;
}

// OrderedJson keeps keys in insertion order, so the order of these assignments is the order in the
// text.
OrderedJson ordered_row(NamespaceStatus const& status)
{
    // An absent text becomes null rather than a missing key, so each row has the same set of keys.
    auto optional = [](std::optional<std::string> const& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); };
    OrderedJson json = OrderedJson::object();
    json["namespaceId"] = status.namespace_id;
    json["organizationId"] = status.organization_id;
    json["organizationName"] = status.organization_name;
    json["kind"] = status.kind;
    json["driveName"] = optional(status.drive_name);
    json["folder"] = status.folder;
    json["state"] = sync_state_text(status.state);
    json["reason"] = status.reason == SyncReason::None ? OrderedJson(nullptr) : OrderedJson(sync_reason_text(status.reason));
    json["message"] = optional(status.message);
    json["uploads"] = status.uploads;
    json["downloads"] = status.downloads;
    json["pending"] = status.pending;
    json["blocked"] = status.blocked;
    json["conflicts"] = status.conflicts;
    json["errors"] = OrderedJson::array();
    for (auto const& item : status.errors)
        json["errors"].push_back(OrderedJson { { "path", item.path }, { "message", item.message }, { "at", item.at } });
    json["lastSyncedAt"] = optional(status.last_synced_at);
    json["excluded"] = status.excluded;
    json["removing"] = status.removing;
    json["cleared"] = status.cleared;
    json["stats"] = stats_summary_to_json(status.stats);
    return json;
}

void BM_StatusOfFiftyDrives(benchmark::State& state)
{
    auto service = make_service();
    uint64_t generation = service->table().read([](ServiceState const& s) { return s.generation; });
    std::vector<NamespaceStatus> rows;
    for (int i = 0; i < 50; ++i) {
        // i % 3 leaves 17 of the 50 drives up to date and 33 syncing. The same row stays in rows
        // and goes to the service, which gives both sides equal input.
        rows.push_back(drive_report(i, uint32_t(i % 3)));
        (*service->worker_status_callback(drive_id(i), generation))(rows.back());
    }
    auto baseline = [&] {
        OrderedJson document = OrderedJson::array();
        for (auto const& row : rows)
            document.push_back(ordered_row(row));
        auto text = document.dump();
        benchmark::DoNotOptimize(text.data());
    };
    auto subject = [&] {
        // value() throws on an error, so a failed command cannot pass for a fast one.
        auto text = commands::sync_status(*service).value();
        benchmark::DoNotOptimize(text.data());
    };
    auto total = bench::run_in_turn(state, baseline, subject);
    state.counters["ratio"] = total.subject / total.baseline;
    // The totals are seconds over all iterations: 0.01 s over 100 iterations is 100 microseconds
    // per status.
    state.counters["status_us"] = total.subject * 1e6 / double(state.iterations());
    service->stop_all(SyncReason::None);
}
BENCHMARK(BM_StatusOfFiftyDrives)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Counts the calling thread alone, so time spent blocked or work done on other threads is not in
// it. 1 s and 500000000 ns give 1.5.
double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// 50 drives × 10 reports a second: each iteration is one second's reports, each running
// on_worker_status and emit_status with two listeners; the CPU they cost is the share of one
// core they take.
void BM_FiftyDrivesReportingTenTimesASecond(benchmark::State& state)
{
    auto service = make_service();
    service->add_listener([](SyncStatus const& status) { benchmark::DoNotOptimize(status.namespaces.data()); });
    service->add_listener([](SyncStatus const& status) { benchmark::DoNotOptimize(status.speeds.data()); });
    uint64_t generation = service->table().read([](ServiceState const& s) { return s.generation; });
    std::vector<std::shared_ptr<StatusCallback>> callbacks;
    std::vector<NamespaceStatus> reports;
    for (int i = 0; i < 50; ++i) {
        callbacks.push_back(service->worker_status_callback(drive_id(i), generation));
        reports.push_back(drive_report(i, 7));
    }
    double cpu = 0;
    uint32_t round = 0;
    for (auto _ : state) {
        double start = thread_cpu_seconds();
        for (int tick = 0; tick < 10; ++tick) {
            for (size_t i = 0; i < 50; ++i) {
                // round runs on across ticks and iterations, so pending cycles through 1 to 100
                // and a drive's value changes with each report: drive 0 starts with 2, then sends
                // 52.
                reports[i].pending = ++round % 100 + 1;
                (*callbacks[i])(reports[i]);
            }
        }
        cpu += thread_cpu_seconds() - start;
    }
    // An iteration stands for one second, so 0.02 CPU seconds per iteration is 2 percent of a
    // core.
    state.counters["core_share_percent"] = 100.0 * cpu / double(state.iterations());
    state.counters["per_report_us"] = cpu * 1e6 / double(state.iterations() * 500);
    service->stop_all(SyncReason::None);
}
BENCHMARK(BM_FiftyDrivesReportingTenTimesASecond)->Unit(benchmark::kMillisecond);

void BM_BurstOfHundredRefreshes(benchmark::State& state)
{
    struct Counts {
        std::atomic<int> passes = 0;
        std::atomic<int> alive = 0;
        std::atomic<int> most_alive = 0;
        std::atomic<int> ended = 0;
    };
    // The hooks hold their own copies of this pointer, so the counters live as long as a hook that
    // may still use them.
    auto counts = std::make_shared<Counts>();
    ServiceHooks hooks;
    hooks.pass = [counts](uint64_t) -> Result<void> {
        ++counts->passes;
        std::this_thread::sleep_for(20ms); // a pass takes a while: the burst piles up behind it
        return {};
    };
    hooks.probe = point_probe([counts](std::string_view point, uint64_t) {
        if (point == "sync-refresh") {
            int now = ++counts->alive;
            int most = counts->most_alive.load();
            // Raises the high mark without a lock. A failed exchange reloads most, so the loop
            // ends once the stored mark is at least now.
            while (now > most && !counts->most_alive.compare_exchange_weak(most, now)) { }
        } else if (point == "sync-refresh-end") {
            --counts->alive;
            ++counts->ended;
        }
    });
    auto service = make_service(std::move(hooks));
    int most_passes = 0;
    for (auto _ : state) {
        // Passes are counted per burst. most_alive is not reset, so it covers all bursts together.
        counts->passes = 0;
        counts->ended = 0;
        for (int i = 0; i < 100; ++i)
            service->refresh();
        // Two passes of 20 ms at most; then every refresh thread has ended.
        do
            std::this_thread::sleep_for(200ms);
        while (counts->alive.load() != 0);
        most_passes = std::max(most_passes, counts->passes.load());
    }
    state.counters["most_passes"] = double(most_passes);
    state.counters["most_threads_alive"] = double(counts->most_alive.load());
}
// A burst waits at least 200 ms, so the count is fixed instead of being left to the library to
// choose.
BENCHMARK(BM_BurstOfHundredRefreshes)->Iterations(5)->Unit(benchmark::kMillisecond);

}
}
