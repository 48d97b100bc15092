#include "desktop/sync/sync_service.h"

#include <cstdio>

#include "core/api/desktop_transport.h"
#include "core/util/uuid.h"
#include "desktop/sync/drive_key.h"
#include "desktop/sync/service_threads.h"

namespace drive {

namespace {

// The file could not be used: it is kept beside the new one rather than overwritten, since it
// holds every drive's folder and state, and the reason is said once.
void keep_unusable_settings(std::filesystem::path const& path, CoreError const& problem)
{
    auto kept = std::filesystem::path(path.native() + ".bad");
    std::error_code error;
    std::filesystem::rename(path, kept, error);
    if (error) {
        std::fprintf(stderr, "sync settings: %s could not be used (%s) nor be kept (%s); starting with the defaults\n",
            path.c_str(), problem.to_string().c_str(), error.message().c_str());
        return;
    }
    std::fprintf(stderr, "sync settings: %s could not be used (%s); kept as %s, starting with the defaults\n", path.c_str(),
        problem.to_string().c_str(), kept.c_str());
}

}

// --- WorkerHandle ---

namespace {

// Joins a drive's threads, or with a deadline lets them go when they have not ended by then.
bool stop_drive_threads(std::unique_ptr<DriveThreads>& threads, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    bool ended = true;
    if (deadline)
        ended = threads->stop_and_join(*deadline);
    if (ended)
        threads->stop_and_join();
    else
        threads->detach();
    threads.reset();
    return ended;
}

void let_drive_threads_go(std::unique_ptr<DriveThreads>& threads)
{
    threads->request_stop();
    threads->detach();
    threads.reset();
}

}

WorkerHandle::WorkerHandle(std::unique_ptr<DriveThreads> threads)
    : m_control(threads->sender)
    // The drive's own stop source, which also cancels its transfers, is fired through m_drive.
    , m_stop(std::make_shared<std::atomic<bool>>(false))
    , m_result(threads->result)
    , m_drive(std::move(threads))
{
}

WorkerHandle::WorkerHandle(CommandSender control, std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
    std::shared_ptr<std::atomic<int>> result)
    : m_control(std::move(control))
    , m_stop(std::move(stop))
    , m_result(std::move(result))
    , m_thread(std::move(thread))
{
}

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& other) noexcept
{
    if (this != &other) {
        drop();
        m_control = std::move(other.m_control);
        m_stop = std::move(other.m_stop);
        m_result = std::move(other.m_result);
        m_thread = std::move(other.m_thread);
        m_drive = std::move(other.m_drive);
    }
    return *this;
}

WorkerHandle::~WorkerHandle() { drop(); }

bool WorkerHandle::send(ControlCommand command) const { return m_stop && m_control.send(command); }

bool WorkerHandle::ended() const { return m_result && m_result->load() >= 0; }

void WorkerHandle::request_stop()
{
    if (!m_stop)
        return;
    m_stop->store(true);
    m_control.send(ControlCommand::Stop);
    if (m_drive)
        m_drive->request_stop();
}

int WorkerHandle::stop(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (!m_stop)
        return -1;
    m_stop->store(true);
    m_control.send(ControlCommand::Stop);
    if (m_drive) {
        if (!stop_drive_threads(m_drive, deadline))
            return -1;
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
    return m_result ? m_result->load() : -1;
}

void WorkerHandle::drop()
{
    if (!m_stop)
        return;
    m_stop->store(true);
    m_control.send(ControlCommand::Stop);
    if (m_drive) {
        let_drive_threads_go(m_drive);
    } else if (m_thread.joinable()) {
        m_thread.detach();
    }
}

// --- SyncService ---

std::shared_ptr<SyncService> SyncService::create(std::shared_ptr<AppEvents> app, std::filesystem::path data_dir,
    std::filesystem::path home, std::shared_ptr<SessionAccess> session, std::shared_ptr<SyncRoots> sync_roots,
    ServiceTimings timings, ServiceHooks hooks)
{
    return std::shared_ptr<SyncService>(new SyncService(std::move(app), std::move(data_dir), std::move(home),
        std::move(session), std::move(sync_roots), timings, std::move(hooks)));
}

SyncService::SyncService(std::shared_ptr<AppEvents> app, std::filesystem::path data_dir, std::filesystem::path home,
    std::shared_ptr<SessionAccess> session, std::shared_ptr<SyncRoots> sync_roots, ServiceTimings timings, ServiceHooks hooks)
    : m_app(std::move(app))
    , m_data_dir(std::move(data_dir))
    , m_base_folder(home / "Tarvik Drive")
    , m_config_path(m_data_dir / "sync.json")
    , m_session(std::move(session))
    , m_sync_roots(std::move(sync_roots))
    , m_providers(std::make_shared<Providers>(group_container_path(home)))
    , m_timings(timings)
    , m_hooks(std::move(hooks))
{
    // Store changes signalled to the registry project the drive's folder again.
    m_providers->set_reprojector([roots = std::weak_ptr<SyncRoots>(m_sync_roots)](std::string const& root_key) {
        if (auto held = roots.lock())
            (void)held->spawn_apply(root_key);
    });
    auto loaded = load_sync_config(m_config_path);
    if (loaded.problem)
        keep_unusable_settings(m_config_path, *loaded.problem);
    m_config = std::move(loaded.config);
    // The settings in memory are the truth from here on; a failed save is retried by the next.
    (void)save_sync_config(m_config, m_config_path);
    // Limits out of range leave transfers unlimited until the user sets valid ones.
    (void)m_limiter->set_limits(m_config.bandwidth.upload, m_config.bandwidth.download);
    m_limiter->set_paused(m_config.paused);
}

SyncService::~SyncService() = default;

void SyncService::reach(std::string_view point, uint64_t value) const
{
    if (m_hooks.at)
        m_hooks.at(point, value);
}

void SyncService::start()
{
    uint64_t generation = 0;
    {
        std::lock_guard guard(m_state_lock);
        generation = ++m_state.generation;
        m_state.override_reason = SyncReason::None;
    }
    m_generation_changed.notify_all();
    auto self = shared_from_this();
    if (!spawn_detached("sync-manager", [self, generation] { self->run_sync_manager(generation); }))
        fatal_error("sync manager thread");
    start_migration();
    emit_status();
}

void SyncService::run_sync_manager(uint64_t generation)
{
    std::chrono::milliseconds delay { 0 };
    for (;;) {
        {
            // A change of generation ends the wait early: this manager is then done.
            std::unique_lock guard(m_state_lock);
            m_generation_changed.wait_for(guard, delay, [&] { return m_state.generation != generation; });
        }
        reach("manager", generation);
        {
            std::lock_guard guard(m_state_lock);
            if (m_state.generation != generation)
                return;
        }
        if (!m_session->has())
            return;
        delay = reconcile(generation) ? m_timings.after_pass : m_timings.after_failed_pass;
    }
}

void SyncService::refresh()
{
    if (!m_session->has())
        return;
    uint64_t generation = 0;
    {
        std::lock_guard guard(m_state_lock);
        generation = m_state.generation;
    }
    {
        std::lock_guard guard(m_refresh_lock);
        m_refresh_generation = generation;
        // A refresh not yet begun will see everything asked until now.
        if (m_refresh_waiting)
            return;
        m_refresh_waiting = true;
    }
    auto self = shared_from_this();
    bool started = spawn_detached("sync-refresh", [self] {
        self->reach("sync-refresh", 0);
        {
            std::lock_guard pass(self->m_reconcile_lock);
            uint64_t generation = 0;
            {
                std::lock_guard guard(self->m_refresh_lock);
                self->m_refresh_waiting = false;
                generation = self->m_refresh_generation;
            }
            (void)self->reconcile_locked(generation);
        }
        self->reach("sync-refresh-end", 0);
    });
    if (!started) {
        std::lock_guard guard(m_refresh_lock);
        m_refresh_waiting = false;
    }
}

Result<void> SyncService::reconcile(uint64_t generation)
{
    std::lock_guard pass(m_reconcile_lock);
    return reconcile_locked(generation);
}

void SyncService::retry()
{
    broadcast(ControlCommand::RetryRefresh);
    bool none = false;
    {
        std::lock_guard guard(m_state_lock);
        none = m_state.full_workers.empty() && m_state.stream_workers.empty();
    }
    if (none && m_session->has())
        start();
}

void SyncService::broadcast(ControlCommand command)
{
    std::lock_guard guard(m_state_lock);
    for (auto const& [id, worker] : m_state.full_workers)
        worker.handle.send(command);
    for (auto const& [id, worker] : m_state.stream_workers)
        worker.handle.send(command);
}

void SyncService::stop_workers(std::string const& namespace_id)
{
    // Transfers of this drive still in flight end at their next grant.
    m_limiter->set_key_paused(namespace_id, true);
    std::optional<FullSyncWorker> full;
    std::optional<OnDemandWorker> stream;
    {
        std::lock_guard guard(m_state_lock);
        if (auto found = m_state.full_workers.find(namespace_id); found != m_state.full_workers.end()) {
            full = std::move(found->second);
            m_state.full_workers.erase(found);
        }
        if (auto found = m_state.stream_workers.find(namespace_id); found != m_state.stream_workers.end()) {
            stream = std::move(found->second);
            m_state.stream_workers.erase(found);
        }
    }
    if (full) {
        full->handle.stop();
        full->watcher.reset();
    }
    if (stream) {
        stream->handle.stop();
        m_providers->remove(stream->root_key);
    }
}

void SyncService::stop_all(SyncReason reason, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    m_limiter->set_paused(true);
    std::vector<FullSyncWorker> full;
    std::vector<OnDemandWorker> stream;
    {
        std::lock_guard guard(m_state_lock);
        ++m_state.generation;
        m_state.override_reason = reason;
        m_state.statuses.clear();
        for (auto& [id, worker] : m_state.full_workers)
            full.push_back(std::move(worker));
        for (auto& [id, worker] : m_state.stream_workers)
            stream.push_back(std::move(worker));
        m_state.full_workers.clear();
        m_state.stream_workers.clear();
    }
    m_generation_changed.notify_all();
    // Every worker hears the stop before the first join, so they end side by side.
    for (auto& worker : full)
        worker.handle.request_stop();
    for (auto& worker : stream)
        worker.handle.request_stop();
    for (auto& worker : full) {
        worker.handle.stop(deadline);
        worker.watcher.reset();
    }
    for (auto& worker : stream) {
        worker.handle.stop(deadline);
        if (reason == SyncReason::None)
            continue;
        if (m_providers->remove(worker.root_key)) {
            if (auto folder = m_sync_roots->root_folder(worker.root_key))
                (void)m_sync_roots->unregister_sync_root(worker.root_key, *folder);
        }
    }
    m_overlay->clear();
    emit_status();
}

void SyncService::wait_for_workers(std::chrono::milliseconds timeout)
{
    broadcast(ControlCommand::Pause);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard guard(m_state_lock);
            bool syncing = false;
            for (auto const& [id, row] : m_state.statuses)
                syncing = syncing || row.status.state == SyncState::Syncing;
            if (!syncing)
                return;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(m_timings.idle_poll, deadline - now));
    }
}

Result<std::pair<StoreIdentity, std::filesystem::path>> SyncService::store_database_path(std::string const& account,
    std::string const& namespace_id) const
{
    auto key = TRY(DriveKey::parse(m_session->api_base(), account, namespace_id));
    auto path = m_data_dir / "stores" / key.store_file_name();
    return std::pair { std::move(key.identity), std::move(path) };
}

bool SyncService::insert_full_sync_worker(std::string const& namespace_id, uint64_t generation, FullSyncWorker worker)
{
    std::optional<FullSyncWorker> replaced;
    bool inserted = false;
    {
        std::lock_guard guard(m_state_lock);
        if (m_state.generation == generation) {
            auto found = m_state.full_workers.find(namespace_id);
            if (found != m_state.full_workers.end()) {
                replaced = std::move(found->second);
                found->second = std::move(worker);
            } else {
                m_state.full_workers.emplace(namespace_id, std::move(worker));
            }
            inserted = true;
        }
    }
    // Outside the lock: a replaced worker is let go, a late one is stopped and joined.
    if (!inserted) {
        worker.handle.stop();
        worker.watcher.reset();
    }
    return inserted;
}

bool SyncService::insert_on_demand_worker(std::string const& namespace_id, uint64_t generation, OnDemandWorker worker)
{
    std::optional<OnDemandWorker> replaced;
    bool inserted = false;
    {
        std::lock_guard guard(m_state_lock);
        if (m_state.generation == generation) {
            auto found = m_state.stream_workers.find(namespace_id);
            if (found != m_state.stream_workers.end()) {
                replaced = std::move(found->second);
                found->second = std::move(worker);
            } else {
                m_state.stream_workers.emplace(namespace_id, std::move(worker));
            }
            inserted = true;
        }
    }
    if (!inserted)
        worker.handle.stop();
    return inserted;
}

bool SyncService::put_status_row(std::string const& namespace_id, uint64_t generation, NamespaceStatus row)
{
    auto json = namespace_status_json(row);
    std::lock_guard guard(m_state_lock);
    if (m_state.generation != generation)
        return false;
    m_state.statuses[namespace_id] = StatusRow { std::move(row), std::move(json) };
    return true;
}

Result<std::shared_ptr<HttpTransport>> SyncService::service_transport(bool limited) const
{
    if (m_hooks.transport)
        return m_hooks.transport();
    auto transport = TRY(api_client());
    if (limited)
        transport = with_limiter(std::move(transport), m_limiter);
    return std::shared_ptr<HttpTransport>(std::make_shared<DesktopTransport>(std::move(transport)));
}

void stop_sync_and_wait(std::shared_ptr<SyncService> service, std::chrono::milliseconds timeout)
{
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false; // guarded by lock
    };
    auto done = std::make_shared<Done>();
    // The drives get the time-out less a little, so that what follows their stop (the status
    // emitted, providers removed) still fits in it.
    auto margin = std::min<std::chrono::milliseconds>(timeout / 10, std::chrono::milliseconds(250));
    auto deadline = std::chrono::steady_clock::now() + timeout - margin;
    bool started = spawn_detached("sync-stop", [service = std::move(service), done, deadline] {
        service->stop_all(SyncReason::None, deadline);
        {
            std::lock_guard guard(done->lock);
            done->done = true;
        }
        done->changed.notify_all();
    });
    if (!started)
        return;
    std::unique_lock guard(done->lock);
    done->changed.wait_for(guard, timeout, [&] { return done->done; });
}

std::filesystem::path group_container_path(std::filesystem::path const& base)
{
    return base / "Library" / "Group Containers" / "group.com.velmora.drive";
}

}
