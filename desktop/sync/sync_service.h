#pragma once

// The desktop application's one sync service: the sync settings, the process's bandwidth
// limiter, one worker per drive (a full-sync runner with its folder watcher, or an on-demand
// worker), their reported statuses and the "sync-manager" thread that repeats the reconcile
// pass. Shared by std::shared_ptr; workers hold it weakly.
//
// Generations: every start() and stop_all() raises `generation`; a manager, a pass or a worker
// report made for an earlier generation stops acting or is dropped.
//
// Parts, each behind its own lock: the settings (sync_settings.h) and the drive table with its
// workers (drive_table.h), never held together; the listener lock (m_listeners_lock), under
// which listeners run and take the others, so emit_status() is called with none of them held;
// the pass lock (m_reconcile_lock), private, held for a whole pass and by the changes of a
// drive's data on disk a pass must not see half done (a drive's removal, cache clearing); the
// end-of-session lock, private, held by the check of a worker's signed-out report. Nobody
// outside takes a lock of the service: they ask for operations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bandwidth/limiter.h"
#include "core/overlay/overlay.h"
#include "core/runner/run_loop.h"
#include "core/store/store_identity.h"
#include "core/stream/start_stream_drive.h"
#include "desktop/cloudfiles/sync_roots.h"
#include "desktop/platform/fs_watcher.h"
#include "desktop/platform/host/app_events.h"
#include "desktop/provider/providers.h"
#include "desktop/session/session_access.h"
#include "desktop/sync/cache_data.h"
#include "desktop/sync/controls.h"
#include "desktop/sync/drive_settings.h"
#include "desktop/sync/drive_table.h"
#include "desktop/sync/service_probe.h"
#include "desktop/sync/status.h"
#include "desktop/sync/sync_config.h"
#include "desktop/sync/sync_settings.h"

namespace drive {

struct DriveEntry;
struct DriveKey;

// Durations of the service's waits; tests shorten them.
struct ServiceTimings {
    std::chrono::milliseconds after_pass { 300'000 };
    std::chrono::milliseconds after_failed_pass { 15'000 };
    std::chrono::milliseconds idle_poll { 250 }; // wait_for_workers' look at the statuses
    std::chrono::milliseconds settle_poll { 1000 }; // the migration's look at the old mode's drives
    std::chrono::milliseconds wipe_retry { 60'000 }; // between two failed "done" of a remote wipe
    std::chrono::milliseconds web_view_clear { 15'000 }; // the longest wait for the web view's data to go
    RunnerTimings runner; // handed to every runner a pass starts
};

// Seams for tests; all empty in the program.
struct ServiceHooks {
    // Runs in place of the reconcile pass, with reconcile_lock held.
    std::function<Result<void>(uint64_t generation)> pass;
    // Watches and may hold the service's threads at chosen moments; none in the program.
    std::shared_ptr<ServiceProbe> probe;
    // Builds the transport of the service's own requests (passes, wipe acknowledgements, the
    // check of a worker's signed-out report) in place of api_client().
    std::function<Result<std::shared_ptr<HttpTransport>>()> transport;
};

// What a service is made with and keeps for its life: where it writes, whom it tells and asks,
// and the shared pieces its workers use. Set once when the service is made; read without a lock.
struct SyncEnvironment {
    std::shared_ptr<AppEvents> app;
    std::filesystem::path data_dir;
    std::filesystem::path base_folder; // the home folder's "Tarvik Drive"
    std::shared_ptr<SessionAccess> session;
    std::shared_ptr<SyncRoots> sync_roots;
    std::shared_ptr<Limiter> limiter;   // the process's bandwidth limiter
    std::shared_ptr<Overlay> overlay;   // the file-status model
    std::shared_ptr<Providers> providers;
    ServiceTimings timings;
};

// A status listener; runs on the thread that emits, under the listener lock.
using StatusListener = std::function<void(SyncStatus const&)>;

class SyncService : public std::enable_shared_from_this<SyncService> {
public:
    // Loads sync.json from `data_dir` (an unusable file is kept as sync.json.bad, with one line
    // on standard error) and saves it back at once; makes the limiter with the saved limits and
    // pause, the provider registry and the file-status model. Starts nothing.
    static std::shared_ptr<SyncService> create(std::shared_ptr<AppEvents> app, std::filesystem::path data_dir,
        std::filesystem::path home, std::shared_ptr<SessionAccess> session, std::shared_ptr<SyncRoots> sync_roots,
        ServiceTimings timings = {}, ServiceHooks hooks = {});

    SyncService(SyncService const&) = delete;
    SyncService& operator=(SyncService const&) = delete;
    ~SyncService();

    // --- Lifecycle and workers ---

    // A new generation and manager ("sync-manager"); clears the status override, starts a
    // pending migration and emits the status.
    void start();
    // One extra pass on "sync-refresh" when there is a session. A refresh asked while another
    // waits for the pass lock joins it, so a burst runs at most two passes.
    void refresh();
    // Tells every worker to retry now; restarts the manager when no worker runs.
    void retry();
    // Stops one drive's workers (joined); an on-demand drive's provider is removed, its sync
    // root stays.
    void stop_workers(std::string const& namespace_id);
    // Stops everything: limiter paused, new generation, statuses emptied, every worker stopped
    // and joined, the file-status model cleared, the status emitted. With a reason (not None)
    // the status shows signed_out with it and on-demand sync roots are unregistered. With a
    // deadline, drives still running then are let go (see WorkerHandle::stop).
    void stop_all(SyncReason reason, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Pauses every worker and waits until no row is syncing, at most `timeout`.
    void wait_for_workers(std::chrono::milliseconds timeout);

    // One reconcile pass of `generation`, holding the pass lock.
    Result<void> reconcile(uint64_t generation);

    // Where a drive's state database lives: InvalidId for a text that is no UUID.
    Result<std::pair<StoreIdentity, std::filesystem::path>> store_database_path(std::string const& account,
        std::string const& namespace_id) const;

    // --- Status ---

    SyncStatus status() const;
    // Sends "sync://status" and calls the listeners. Call with none of the service's locks held.
    void emit_status() const;
    void add_listener(StatusListener listener);
    // The callback a worker of this generation reports through; holds the service weakly.
    std::shared_ptr<StatusCallback> worker_status_callback(std::string const& namespace_id, uint64_t generation);
    // The row of a drive no worker runs, with the statistics kept for its state database.
    NamespaceStatus idle_drive_status(Binding const& binding, std::string const& organization_name) const;

    // --- Members ---

    SyncEnvironment const& environment() const { return m_env; }
    std::atomic<bool>& wipe_running() { return m_wipe_running; }

    // The parts, each with its own contract in its header.
    SyncControls& controls() { return m_controls; }
    DriveChoices& choices() { return m_choices; }
    CacheData& cache() { return m_cache; }
    // The sync settings, under their own lock (sync_settings.h).
    SyncSettings& settings() { return m_settings; }
    // The drive table, under its own lock (drive_table.h).
    DriveTable& table() { return m_table; }
    // The transport of the service's own requests; with `limited`, transfers pass the limiter.
    Result<std::shared_ptr<HttpTransport>> service_transport(bool limited) const;
    // The test's probe, or one that does nothing.
    ServiceProbe& probe() const { return *m_probe; }

private:
    // The parts are the service's own rooms: they use its members and its pass lock.
    friend class SyncControls;
    friend class DriveChoices;
    friend class CacheData;

    SyncService(std::shared_ptr<AppEvents> app, std::filesystem::path data_dir, std::filesystem::path home,
        std::shared_ptr<SessionAccess> session, std::shared_ptr<SyncRoots> sync_roots, ServiceTimings timings, ServiceHooks hooks);

    void run_sync_manager(uint64_t generation);
    // A drive worker's report (on the worker's thread).
    void on_worker_status(std::string const& namespace_id, uint64_t generation, NamespaceStatus const& report);
    // The migration between full sync and on-demand mode on "sync-migrate", when one is pending
    // and none runs (migration.cpp).
    void start_migration();
    // The migration itself: waits for the old mode's drives to settle, converts them, records
    // the new mode. Every failure is handled inside.
    void run_migration();
    // Body of "sync-migrate": the migration pass, then the status and one reconcile pass in the
    // mode now recorded (migration.cpp).
    void run_sync_migrate();
    // Body of "sync-remove": the end of the removal of a drive whose worker reported it cleared,
    // between two passes (migration.cpp).
    void remove_cleared_drive(std::string const& namespace_id);
    // Body of the thread a worker's signed_out report starts: whether the session really ended
    // (then ended with the service's reason), else a pass once the reporters stopped. One check
    // at a time, so several reports end one session (session_end.cpp).
    void check_signed_out_report();
    Result<void> reconcile_locked(uint64_t generation);
    // Completes each of removals_left whose runner has ended, then the removals an earlier run
    // marked and did not finish; what fails stays for the next pass.
    void finish_removals_left();
    // A pass's start of a drive in on-demand mode: its database (role applied), sync root,
    // provider and worker; the root key joins `active_roots`. A root that cannot be attached is
    // said ("provider.domain") and the drive skipped. False when the generation moved on: the
    // worker is stopped, its provider removed, and the pass ends.
    Result<bool> start_on_demand_drive(DriveEntry const& entry, Binding const& binding, DriveKey const& key,
        std::shared_ptr<ApiClient> const& api, std::string const& device_name, uint64_t generation, bool paused,
        std::vector<std::string>& active_roots);
    // The snapshot; with `joined_rows`, also the rows' JSON joined with commas, for emit_status().
    SyncStatus snapshot(std::string* joined_rows) const;

    SyncEnvironment const m_env;
    ServiceHooks const m_hooks;
    std::shared_ptr<ServiceProbe> const m_probe; // the hooks' probe, or one that does nothing

    mutable SyncSettings m_settings; // guarded by its own lock; the const readers hold it too

    mutable DriveTable m_table; // guarded by its own lock; the const readers hold it too

    mutable std::mutex m_listeners_lock;
    std::vector<StatusListener> m_listeners; // guarded by m_listeners_lock

    std::mutex m_reconcile_lock; // no data: one pass at a time
    std::mutex m_end_session_lock; // no data: one check of a worker's signed-out report at a time

    std::mutex m_refresh_lock;
    bool m_refresh_waiting = false;     // guarded by m_refresh_lock: a refresh waits for the pass lock
    uint64_t m_refresh_generation = 0;  // guarded by m_refresh_lock: the generation it will run

    std::atomic<bool> m_wipe_running { false };

    SyncControls m_controls { *this };
    DriveChoices m_choices { *this };
    CacheData m_cache { *this };
};

// Runs stop_all(None) with a deadline a little short of `timeout` on "sync-stop" and waits for
// it at most `timeout`; the stop goes on in the background after a time-out (a worker other than a
// drive's threads is still joined there). Returns at once when no thread could be started.
void stop_sync_and_wait(std::shared_ptr<SyncService> service, std::chrono::milliseconds timeout);

// base/Library/Group Containers/group.com.velmora.drive: where provider data of other
// platforms lives; only the remote wipe touches it.
std::filesystem::path group_container_path(std::filesystem::path const& base);


}
