/*
 * Drives the sync service's threads: a manager that repeats the reconcile pass, extra refresh
 * passes, and the stops that end the workers. The generation number in the drive table ties them
 * together: start() and stop_all() raise it, and a manager that wakes to another number returns.
 * Passes take turns on m_reconcile_lock, while m_refresh_lock only guards the request waiting for
 * its turn. The threads are detached and hold the service by shared_ptr, so it lives until they
 * return.
 */
#include "desktop/sync/sync_service.h"

#include "core/api/desktop_transport.h"
#include "core/util/uuid.h"
#include "desktop/sync/drive_key.h"
#include "desktop/sync/service_threads.h"

namespace drive {

// --- SyncService ---

std::shared_ptr<SyncService> SyncService::create(std::shared_ptr<AppEvents> app, std::filesystem::path data_dir,
    std::filesystem::path home, std::shared_ptr<SessionAccess> session, std::shared_ptr<SyncRoots> sync_roots,
    ServiceTimings timings, ServiceHooks hooks)
{
    // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must own the
    // service before start() or refresh(), because both call shared_from_this().
    return std::shared_ptr<SyncService>(new SyncService(std::move(app), std::move(data_dir), std::move(home),
        std::move(session), std::move(sync_roots), timings, std::move(hooks)));
}

// Members are initialised in the order the class declares them, and later ones read earlier ones:
// m_probe needs m_hooks, m_settings needs m_env. Changing the declaration order would read members
// not yet built. `home` is not moved because it is used twice.
SyncService::SyncService(std::shared_ptr<AppEvents> app, std::filesystem::path data_dir, std::filesystem::path home,
    std::shared_ptr<SessionAccess> session, std::shared_ptr<SyncRoots> sync_roots, ServiceTimings timings, ServiceHooks hooks)
    : m_env { .app = std::move(app),
        .data_dir = std::move(data_dir),
        .base_folder = home / "Tarvik Drive",
        .session = std::move(session),
        .sync_roots = std::move(sync_roots),
        .limiter = std::make_shared<Limiter>(),
        .overlay = std::make_shared<Overlay>(),
        .providers = std::make_shared<Providers>(group_container_path(home)),
        .timings = timings }
    , m_hooks(std::move(hooks))
    , m_probe(m_hooks.probe ? m_hooks.probe : std::make_shared<ServiceProbe>())
    , m_settings(m_env.data_dir / "sync.json")
{
    // Store changes signalled to the registry project the drive's folder again.
    m_env.providers->set_reprojector([roots = std::weak_ptr<SyncRoots>(m_env.sync_roots)](std::string const& root_key) {
        // Held weakly, so the callback does not keep the sync roots alive; once they are gone a
        // signal does nothing.
        if (auto held = roots.lock())
            (void)held->spawn_apply(root_key);
    });
    auto held = m_settings.hold();
    // Limits out of range leave transfers unlimited until the user sets valid ones.
    (void)m_env.limiter->set_limits(held->bandwidth.upload, held->bandwidth.download);
    m_env.limiter->set_paused(held->paused);
}

SyncService::~SyncService() = default;

void SyncService::start()
{
    // Raised before the new thread exists, so a manager from an earlier start sees a foreign
    // number and returns.
    uint64_t generation = m_table.new_generation(SyncReason::None, false).generation;
    auto self = shared_from_this();
    if (!spawn_detached("sync-manager", [self, generation] { self->run_sync_manager(generation); }))
        fatal_error("sync manager thread");
    start_migration();
    emit_status();
}

void SyncService::run_sync_manager(uint64_t generation)
{
    // Zero for the first round, so the first pass runs at once.
    std::chrono::milliseconds delay { 0 };
    for (;;) {
        // A change of generation ends the wait early: this manager is then done.
        (void)m_table.still_current_after(generation, delay);
        m_probe->manager_woke(generation);
        // Checked after the wait and before the pass, since the generation may have changed
        // meanwhile.
        if (m_table.generation() != generation)
            return;
        if (!m_env.session->has())
            return;
        // With the default timings the next pass comes 300 s after a success and 15 s after a
        // failure.
        delay = reconcile(generation) ? m_env.timings.after_pass : m_env.timings.after_failed_pass;
    }
}

void SyncService::refresh()
{
    if (!m_env.session->has())
        return;
    uint64_t generation = m_table.generation();
    {
        std::lock_guard guard(m_refresh_lock);
        // Stored even when this call joins a waiting refresh. If that one was asked in generation
        // 4 and this one in 5, the waiting thread runs its pass for 5.
        m_refresh_generation = generation;
        // A refresh not yet begun will see everything asked until now.
        if (m_refresh_waiting)
            return;
        m_refresh_waiting = true;
    }
    auto self = shared_from_this();
    bool started = spawn_detached("sync-refresh", [self] {
        self->m_probe->refresh_began();
        {
            // The pass lock comes first and the flag is cleared under it. Until then later calls
            // join this thread; afterwards a new call starts its own, which waits for this pass to
            // end.
            std::lock_guard pass(self->m_reconcile_lock);
            uint64_t generation = 0;
            {
                std::lock_guard guard(self->m_refresh_lock);
                self->m_refresh_waiting = false;
                generation = self->m_refresh_generation;
            }
            (void)self->reconcile_locked(generation);
        }
        self->m_probe->refresh_ended();
    });
    if (!started) {
        // Without this the flag would stay set and later refreshes would return early, counting on
        // a thread that does not exist.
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
    // Workers that exist are told directly. Without any, a new start() gives a manager whose first
    // pass has no delay.
    m_table.broadcast(ControlCommand::RetryRefresh);
    if (!m_table.has_workers() && m_env.session->has())
        start();
}

void SyncService::stop_workers(std::string const& namespace_id)
{
    // Transfers of this drive still in flight end at their next grant.
    m_env.limiter->set_key_paused(namespace_id, true);
    // The workers are held in locals from here on, so the stops below run without the table's
    // lock. The drive's key is still paused in the limiter on return.
    auto [full, stream] = m_table.take(namespace_id);
    if (full) {
        full->handle.stop();
        full->watcher.reset();
    }
    if (stream) {
        stream->handle.stop();
        m_env.providers->remove(stream->root_key);
    }
}

void SyncService::stop_all(SyncReason reason, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    m_env.limiter->set_paused(true);
    // A new generation before the stops, so that a manager waiting for its next pass gives up and
    // does not start another.
    auto taken = m_table.new_generation(reason, true);
    auto& full = taken.full;
    auto& stream = taken.stream;
    // Every worker hears the stop before the first join, so they end side by side.
    for (auto& worker : full)
        worker.handle.request_stop();
    for (auto& worker : stream)
        worker.handle.request_stop();
    for (auto& worker : full) {
        // The deadline is a point in time shared by all the joins, so the waits do not add up per
        // worker.
        worker.handle.stop(deadline);
        worker.watcher.reset();
    }
    for (auto& worker : stream) {
        worker.handle.stop(deadline);
        // A stop without a reason leaves on-demand drives registered. With one, the provider goes
        // first, and the sync root is unregistered only if that removal succeeded and its folder
        // is known.
        if (reason == SyncReason::None)
            continue;
        if (m_env.providers->remove(worker.root_key)) {
            if (auto folder = m_env.sync_roots->root_folder(worker.root_key))
                (void)m_env.sync_roots->unregister_sync_root(worker.root_key, *folder);
        }
    }
    m_env.overlay->clear();
    emit_status();
}

void SyncService::wait_for_workers(std::chrono::milliseconds timeout)
{
    m_table.broadcast(ControlCommand::Pause);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!m_table.syncing())
            return;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return;
        // Sleeps no longer than the time left: with a poll of 250 ms and 100 ms to go, it sleeps
        // 100 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(m_env.timings.idle_poll, deadline - now));
    }
}

Result<std::pair<StoreIdentity, std::filesystem::path>> SyncService::store_database_path(std::string const& account,
    std::string const& namespace_id) const
{
    auto key = TRY(DriveKey::parse(m_env.session->api_base(), account, namespace_id));
    // Built before the identity is moved out of the key in the return below. The server address is
    // part of the key, beside account and namespace.
    auto path = m_env.data_dir / "stores" / key.store_file_name();
    return std::pair { std::move(key.identity), std::move(path) };
}

Result<std::shared_ptr<HttpTransport>> SyncService::service_transport(bool limited) const
{
    // A hook's transport is used as it is: neither `limited` nor the session's client plays a
    // part.
    if (m_hooks.transport)
        return m_hooks.transport();
    auto transport = TRY(api_client());
    if (limited)
        transport = with_limiter(std::move(transport), m_env.limiter);
    return std::shared_ptr<HttpTransport>(std::make_shared<DesktopTransport>(std::move(transport)));
}

void stop_sync_and_wait(std::shared_ptr<SyncService> service, std::chrono::milliseconds timeout)
{
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false; // guarded by lock
    };
    // Shared with the thread, because a time-out returns from here while the stop still goes on
    // and later sets the flag.
    auto done = std::make_shared<Done>();
    // The drives get the time-out less a little, so that what follows their stop (the status
    // emitted, providers removed) still fits in it.
    auto margin = std::min<std::chrono::milliseconds>(timeout / 10, std::chrono::milliseconds(250));
    // A timeout of 1 s has a margin of 100 ms, so the drives get 900 ms; with 10 s the margin is
    // capped at 250 ms and they get 9.75 s.
    auto deadline = std::chrono::steady_clock::now() + timeout - margin;
    bool started = spawn_detached("sync-stop", [service = std::move(service), done, deadline] {
        service->stop_all(SyncReason::None, deadline);
        {
            std::lock_guard guard(done->lock);
            done->done = true;
        }
        done->changed.notify_all();
    });
    // Nobody would ever set the flag, so waiting would only use up the timeout.
    if (!started)
        return;
    std::unique_lock guard(done->lock);
    // The predicate covers a stop that finished before the wait began, as well as spurious
    // wake-ups.
    done->changed.wait_for(guard, timeout, [&] { return done->done; });
}

std::filesystem::path group_container_path(std::filesystem::path const& base)
{
    return base / "Library" / "Group Containers" / "group.com.velmora.drive";
}

}
