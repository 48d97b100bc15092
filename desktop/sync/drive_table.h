#pragma once

// The drive table: one worker per running drive (a full-sync runner with its folder watcher,
// or an on-demand worker), the drives' status rows and the generation. Every start and stop of
// the service raises the generation; a worker, a row or a report made for an earlier one is
// refused or dropped.
//
// One lock guards everything here. It is never held while the settings are held (nor the other
// way round); a worker's thread is joined only after it was released, since its report needs
// it. The bandwidth limiter's own lock may be taken under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runner/drive_threads.h"
#include "core/runner/run_loop.h"
#include "desktop/platform/fs_watcher.h"
#include "desktop/sync/status.h"

namespace drive {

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

// The drive table and its lock.
class DriveTable {
public:
    // The table held for one look or change; released when it goes.
    class Held {
    public:
        ServiceState& operator*() const { return m_owner->m_state; }
        ServiceState* operator->() const { return &m_owner->m_state; }

    private:
        friend class DriveTable;
        explicit Held(DriveTable& owner) : m_guard(owner.m_lock), m_owner(&owner) { }

        std::unique_lock<std::mutex> m_guard;
        DriveTable* m_owner;
    };

    Held hold() { return Held(*this); }
    // Runs `look` on the held table and returns what it returns.
    template<typename Look>
    auto read(Look&& look) const
    {
        std::lock_guard guard(m_lock);
        return look(static_cast<ServiceState const&>(m_state));
    }

    uint64_t generation() const;
    // A new generation with this status override; managers waiting for a change wake up. With
    // `take_workers`, the status rows are emptied and every worker is taken out of the table,
    // returned for the caller to stop outside the lock.
    struct Taken {
        uint64_t generation = 0;
        std::vector<FullSyncWorker> full;
        std::vector<OnDemandWorker> stream;
    };
    Taken new_generation(SyncReason override_reason, bool take_workers);
    // Waits at most `delay` for the generation to move on from `generation`; true while it has not.
    bool still_current_after(uint64_t generation, std::chrono::milliseconds delay);
    // Takes one drive's workers out of the table.
    std::pair<std::optional<FullSyncWorker>, std::optional<OnDemandWorker>> take(std::string const& namespace_id);
    // Sends `command` to every worker.
    void broadcast(ControlCommand command) const;
    bool has_workers() const;
    // Some row's state is syncing.
    bool syncing() const;

    // Puts a running worker in the table unless the generation moved on since `generation`;
    // a worker it replaces is dropped. False (and the new worker stopped) when too late.
    bool insert_full_sync_worker(std::string const& namespace_id, uint64_t generation, FullSyncWorker worker);
    bool insert_on_demand_worker(std::string const& namespace_id, uint64_t generation, OnDemandWorker worker);
    // Puts a row (an idle drive's) in the status table unless the generation moved on.
    bool put_status_row(std::string const& namespace_id, uint64_t generation, NamespaceStatus row);

private:
    mutable std::mutex m_lock;
    ServiceState m_state; // guarded by m_lock
    // Wakes sleeping managers when the generation changes; used with m_lock.
    std::condition_variable m_generation_changed;
};

}
