#pragma once

// The desktop application's one sync service: the sync settings, the process's bandwidth
// limiter, one worker per drive (a full-sync runner with its folder watcher, or an on-demand
// worker), their reported statuses and the "sync-manager" thread that repeats the reconcile
// pass. Shared by std::shared_ptr; workers hold it weakly.
//
// Generations: every start() and stop_all() raises `generation`; a manager, a pass or a worker
// report made for an earlier generation stops acting or is dropped.
//
// Locks: the settings lock (m_config_lock), the worker lock (m_state_lock), the listener lock
// (m_listeners_lock) and m_reconcile_lock, held for a whole pass. The settings and worker locks
// are never held together; a worker thread is joined only after the worker lock was released
// (its report needs that lock); listeners run under the listener lock and take the others, so
// emit_status() is called with none of the service's locks held. The limiter's own lock may be
// taken under the worker lock.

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
#include "desktop/sync/status.h"
#include "desktop/sync/sync_config.h"

namespace drive {

struct DriveEntry;
struct DriveKey;

// The service's hold on one worker thread: its command channel, its stop flag and the thread.
class WorkerHandle {
public:
    // A drive's worker and long poll (a full-sync drive's runner and remote watcher, or an
    // on-demand drive's worker and poller); the drive's stop ends both and cancels their requests.
    explicit WorkerHandle(std::unique_ptr<DriveThreads> threads);
    // Any other worker thread; `result` is -1 while the thread runs, then its result byte.
    WorkerHandle(CommandSender control, std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
        std::shared_ptr<std::atomic<int>> result);
    WorkerHandle(WorkerHandle&& other) noexcept = default;
    WorkerHandle& operator=(WorkerHandle&& other) noexcept;
    // A handle still holding its thread is dropped.
    ~WorkerHandle();

    // False when the worker is gone.
    bool send(ControlCommand command) const;
    // The thread has returned.
    bool ended() const;
    // Sets the stop flag and sends Stop (a drive's requests are cancelled too); returns at once.
    void request_stop();
    // Sets the stop flag, sends Stop and joins; the thread's result byte (0 stopped, 1 drive
    // removed, 2 signed out, 3 removal incomplete), or -1 when unknown. With a deadline, a
    // drive whose threads have not ended by then is let go to end by itself (-1); any other
    // worker is joined however long it takes.
    int stop(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Sets the stop flag, sends Stop and lets the thread end by itself.
    void drop();

private:
    CommandSender m_control;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<std::atomic<int>> m_result;
    std::thread m_thread;
    std::unique_ptr<DriveThreads> m_drive; // a drive's threads: owns the channel ends of its worker
};

struct FullSyncWorker {
    WorkerHandle handle;
    std::unique_ptr<FsWatcher> watcher; // none when it could not be made
    // The drive's database and folder, should its removal need finishing here.
    std::filesystem::path store_path;
    std::filesystem::path folder;
};

struct OnDemandWorker {
    WorkerHandle handle;
    std::string root_key; // the drive's store id: its provider's and sync root's key
};

// A drive's row in the status table: the last report and its JSON, written once per report.
struct StatusRow {
    NamespaceStatus status;
    std::string json;
};

// Everything under the worker lock. Tables are keyed by the namespace id text.
struct ServiceState {
    std::unordered_map<std::string, FullSyncWorker> full_workers;
    std::unordered_map<std::string, OnDemandWorker> stream_workers;
    std::map<std::string, StatusRow> statuses;
    uint64_t generation = 0;
    std::set<std::string> removing; // drives whose removal runs
    // Drives gone on the service whose runner could not remove what they left here (another
    // handle on the database was open); every pass tries again once the runner has ended. Each
    // also has a mark beside its database (removal_marks.h), so a later run finishes it.
    std::map<std::string, RunnerConfig> removals_left;
    SyncReason override_reason = SyncReason::None;
    bool migrating = false;
};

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
    // Called on the thread that reaches a named point, which may hold it there: "manager" (a
    // manager about to read the generation; value: its generation), "sync-refresh" and
    // "sync-refresh-end" (a refresh thread begins and ends), "sync-remove" (value: 0),
    // "sync-remove-stopped" (a removal has stopped the drive's workers), "end-session" (value:
    // the reason byte), "stream-cache" (value: the limit), "pass-insert" (a pass about to put a
    // worker it started into the tables), "migration-convert" (the migration has stopped one
    // drive's workers and converts it), "device-wipe" (a wipe thread begins), "wipe-retry" (a
    // remote wipe about to wait before sending "done" again; value: the attempt).
    std::function<void(std::string_view point, uint64_t value)> at;
    // Builds the transport of the service's own requests (passes, wipe acknowledgements, the
    // check of a worker's signed-out report) in place of api_client().
    std::function<Result<std::shared_ptr<HttpTransport>>()> transport;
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
    void broadcast(ControlCommand command);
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

    // Puts a running worker in the tables unless the generation moved on since `generation`;
    // a worker it replaces is dropped. False (and the new worker stopped) when too late.
    bool insert_full_sync_worker(std::string const& namespace_id, uint64_t generation, FullSyncWorker worker);
    bool insert_on_demand_worker(std::string const& namespace_id, uint64_t generation, OnDemandWorker worker);
    // Puts a row (an idle drive's) in the status table unless the generation moved on.
    bool put_status_row(std::string const& namespace_id, uint64_t generation, NamespaceStatus row);

    // --- Status ---

    SyncStatus status() const;
    // Sends "sync://status" and calls the listeners. Call with none of the service's locks held.
    void emit_status() const;
    void add_listener(StatusListener listener);
    // A drive worker's report (on the worker's thread).
    void on_worker_status(std::string const& namespace_id, uint64_t generation, NamespaceStatus const& report);
    // The callback a worker of this generation reports through; holds the service weakly.
    std::shared_ptr<StatusCallback> worker_status_callback(std::string const& namespace_id, uint64_t generation);
    // The row of a drive no worker runs, with the statistics kept for its state database.
    NamespaceStatus idle_drive_status(Binding const& binding, std::string const& organization_name) const;

    // --- The user's controls ---

    void set_paused(bool paused);
    bool is_paused() const;
    Limits bandwidth() const;
    // Saved first; the settings and limiter change only when the save succeeded.
    Result<void> set_bandwidth(int64_t upload, int64_t download);
    // Records a requested switch of mode; InvalidValue "streaming unavailable" when on-demand
    // drives cannot run here.
    Result<void> set_streaming(bool enabled, bool keep_copy);
    StreamingInfo streaming_info() const;
    // InvalidValue "cache limit" for a negative limit; none removes it.
    Result<void> set_stream_cache(std::optional<int64_t> limit);
    // One trim run of the on-demand cache on "stream-cache" when a limit is set.
    void start_stream_cache();
    bool overlays() const;
    Result<void> set_overlays(bool enabled);
    Switches notifications() const;
    Result<void> set_notifications(Switches switches);
    Result<void> set_sync_new_team_drives(bool enabled);
    // The folder of the drive's status row, when it has a row with a folder.
    std::optional<std::string> drive_folder(std::string const& namespace_id) const;

    // --- Drive settings (drive_settings.cpp) ---

    // The signed-in account's drives as the settings screen shows them.
    DriveSettings drives() const;
    // Turns a drive on (with exactly these exclusions, or its current ones again when none are
    // given) or off (`keep` true or none: its folder stays as an ordinary folder; false: its
    // local copy is removed). SignedOut "no session", NotFound with the id, InvalidId, Io, or
    // the database's or the save's error.
    Result<void> set_drive(std::string const& namespace_id, bool enabled, std::optional<bool> keep,
        std::optional<std::vector<std::string>> const& exclusions);
    // The drive's excluded folders; empty without a session or before the drive has a database.
    Result<std::vector<ExclusionItem>> exclusions(std::string const& namespace_id);
    // Makes exactly these folders excluded; the ids now excluded.
    Result<std::vector<std::string>> set_exclusions(std::string const& namespace_id, std::vector<std::string> const& exclusions);
    // The signed-in account's first choice of drives is done: saved, then a pass.
    Result<void> finish_setup();
    // Clears the new-drive notice of the listed drives of the signed-in account (all with none).
    Result<void> dismiss_notices(std::optional<std::vector<std::string>> const& namespace_ids);
    // The drive's row's folder (possibly empty), else a running on-demand drive's, else the base
    // folder.
    std::filesystem::path folder_path(std::optional<std::string> const& namespace_id) const;
    // Replaces the drive's row by its idle row.
    void apply_binding(Binding const& binding);
    // The drive's state database opened (created when missing) for the account.
    Result<Store> open_binding_store(std::string const& account, std::string const& namespace_id) const;

    // --- Mode migration and removed drives (migration.cpp) ---

    // The migration pass between full sync and on-demand mode on "sync-migrate", when one is
    // pending and none runs.
    void start_migration();
    // The pass itself: waits for the old mode's drives to settle, converts them, records the
    // new mode. Every failure is handled inside.
    void run_migration();

    // --- The client's own data (cache_data.cpp) ---

    // Where the client's own data lies, the on-demand drives' downloads aside. The caller holds
    // the settings lock and passes the settings' bindings.
    DataLocations data_locations(std::vector<Binding> const& bindings, std::optional<std::filesystem::path> webview_dir) const;
    // data_locations under the settings lock, then the registered on-demand drives and the sum
    // of their stores' cache_bytes, asked after that lock is released: what the cache report is
    // made from.
    DataLocations cache_locations(std::optional<std::filesystem::path> webview_dir);
    // Clears one kind of data, holding the pass lock and then the settings lock; none when the
    // kind cannot be cleared here.
    std::optional<ClearResult> clear_cache(CacheKind kind);

    // --- Members ---

    AppEvents& app() const { return *m_app; }
    std::filesystem::path const& data_dir() const { return m_data_dir; }
    std::filesystem::path const& base_folder() const { return m_base_folder; }
    std::filesystem::path const& config_path() const { return m_config_path; }
    SessionAccess& session() const { return *m_session; }
    ServiceTimings const& timings() const { return m_timings; }
    std::shared_ptr<Limiter> const& limiter() const { return m_limiter; }
    std::shared_ptr<Overlay> const& overlay() const { return m_overlay; }
    std::shared_ptr<Providers> const& providers() const { return m_providers; }
    SyncRoots& sync_roots() const { return *m_sync_roots; }
    std::atomic<bool>& wipe_running() { return m_wipe_running; }

    // Runs `use` on the settings under the settings lock.
    template<typename Use>
    auto with_settings(Use&& use)
    {
        std::lock_guard guard(m_config_lock);
        return use(m_config);
    }
    // Runs `use` on the worker tables under the worker lock.
    template<typename Use>
    auto with_state(Use&& use)
    {
        std::lock_guard guard(m_state_lock);
        return use(m_state);
    }
    // Saves the settings as they stand; settings lock held by the caller.
    Result<void> save_settings_locked() const { return save_sync_config(m_config, m_config_path); }
    // The lock reconcile passes take; cache clearing takes it too, and so do the changes of a
    // drive's data on disk that a pass must not see half done.
    std::mutex& reconcile_lock() { return m_reconcile_lock; }
    // Held while a worker's signed-out report is checked, so several reports end one session.
    std::mutex& end_session_lock() { return m_end_session_lock; }
    // The transport of the service's own requests; with `limited`, transfers pass the limiter.
    Result<std::shared_ptr<HttpTransport>> service_transport(bool limited) const;
    // Calls the test hook of a named point, when there is one.
    void reach(std::string_view point, uint64_t value) const;

private:
    SyncService(std::shared_ptr<AppEvents> app, std::filesystem::path data_dir, std::filesystem::path home,
        std::shared_ptr<SessionAccess> session, std::shared_ptr<SyncRoots> sync_roots, ServiceTimings timings, ServiceHooks hooks);

    void run_sync_manager(uint64_t generation);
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

    std::shared_ptr<AppEvents> const m_app;
    std::filesystem::path const m_data_dir;
    std::filesystem::path const m_base_folder;
    std::filesystem::path const m_config_path;
    std::shared_ptr<SessionAccess> const m_session;
    std::shared_ptr<SyncRoots> const m_sync_roots;
    std::shared_ptr<Limiter> const m_limiter = std::make_shared<Limiter>();
    std::shared_ptr<Overlay> const m_overlay = std::make_shared<Overlay>();
    std::shared_ptr<Providers> const m_providers;
    ServiceTimings const m_timings;
    ServiceHooks const m_hooks;

    mutable std::mutex m_config_lock;
    SyncConfig m_config; // guarded by m_config_lock

    mutable std::mutex m_state_lock;
    ServiceState m_state; // guarded by m_state_lock
    // Wakes sleeping managers when the generation changes; used with m_state_lock.
    std::condition_variable m_generation_changed;

    mutable std::mutex m_listeners_lock;
    std::vector<StatusListener> m_listeners; // guarded by m_listeners_lock

    std::mutex m_reconcile_lock; // no data: one pass at a time
    std::mutex m_end_session_lock; // no data: one check of a worker's signed-out report at a time

    std::mutex m_refresh_lock;
    bool m_refresh_waiting = false;     // guarded by m_refresh_lock: a refresh waits for the pass lock
    uint64_t m_refresh_generation = 0;  // guarded by m_refresh_lock: the generation it will run

    std::atomic<bool> m_wipe_running { false };
};

// Runs stop_all(None) with a deadline a little short of `timeout` on "sync-stop" and waits for
// it at most `timeout`; the stop goes on in the background after a time-out (a worker other than a
// drive's threads is still joined there). Returns at once when no thread could be started.
void stop_sync_and_wait(std::shared_ptr<SyncService> service, std::chrono::milliseconds timeout);

// base/Library/Group Containers/group.com.velmora.drive: where provider data of other
// platforms lives; only the remote wipe touches it.
std::filesystem::path group_container_path(std::filesystem::path const& base);

// Each bound to a service that is still alive. The removal of a drive whose worker reported
// it cleared (on "sync-remove"), and the end of the session a worker reported signed out.
void run_sync_remove(std::shared_ptr<SyncService> service, std::string const& namespace_id);
void end_session_from_worker(std::shared_ptr<SyncService> service, SyncReason reason);

}
