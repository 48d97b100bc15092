/*
 * Holds the running workers and the status rows, and settles races between starting and stopping
 * by generation number. A caller notes the generation, prepares a worker or row without the lock
 * and hands both in; if the number has moved on, the table refuses them. Workers leave the table
 * by being moved out under the lock, and the caller then stops them through their WorkerHandle. A
 * moved-from handle has a null m_stop, which its methods take as holding nothing.
 */
#include "desktop/sync/drive_table.h"

namespace drive {

// --- WorkerHandle ---

namespace {

// Joins a drive's threads, or with a deadline lets them go when they have not ended by then.
bool stop_drive_threads(std::unique_ptr<DriveThreads>& threads, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    // Stays true without a deadline, so the threads are then joined however long that takes. Only
    // a deadline that has passed leads to detach.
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
    // The stop request has to come first: after detach and reset nothing here can reach the
    // threads any more.
    threads->request_stop();
    threads->detach();
    threads.reset();
}

}

// Members are initialised in the order of their declaration, and m_drive is declared last, so the
// sender and the result are copied before the threads are moved away.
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
        // The worker held so far must be let go first, since assigning over a std::thread that is
        // still joinable ends the program.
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

// False for a moved-from handle too, as its result pointer is null.
bool WorkerHandle::ended() const { return m_result && m_result->load() >= 0; }

void WorkerHandle::request_stop()
{
    if (!m_stop)
        return;
    // The flag is set before the command is sent, so a worker woken by Stop already finds it.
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
    // The result is held by a shared pointer of its own, so it can be read after the threads
    // object is gone. A second stop finds nothing to join and just returns it again.
    return m_result ? m_result->load() : -1;
}

// Never waits, so the destructor and a move assignment may run it even where joining could block.
// After a stop there is nothing left to detach.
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

// --- DriveTable ---

uint64_t DriveTable::generation() const
{
    std::lock_guard guard(m_lock);
    return m_state.generation;
}

DriveTable::Taken DriveTable::new_generation(SyncReason override_reason, bool take_workers)
{
    Taken taken;
    {
        std::lock_guard guard(m_lock);
        // Raising the number and emptying the table are one step under the lock, so no insert can
        // come between them. If the generation goes from 4 to 5, a worker started for 4 is either
        // in the table and taken here, or refused later.
        taken.generation = ++m_state.generation;
        m_state.override_reason = override_reason;
        if (take_workers) {
            m_state.statuses.clear();
            for (auto& [id, worker] : m_state.full_workers)
                taken.full.push_back(std::move(worker));
            for (auto& [id, worker] : m_state.stream_workers)
                taken.stream.push_back(std::move(worker));
            // What is left in the maps are moved-from handles, so clearing them stops nothing.
            m_state.full_workers.clear();
            m_state.stream_workers.clear();
        }
    }
    m_generation_changed.notify_all();
    return taken;
}

bool DriveTable::still_current_after(uint64_t generation, std::chrono::milliseconds delay)
{
    std::unique_lock guard(m_lock);
    // The condition is also tested before sleeping, so a change made before the call returns false
    // at once. With generation 7 and a delay of 5 s, a rise to 8 after 1 s ends the wait then;
    // otherwise the full delay passes and the answer is true.
    m_generation_changed.wait_for(guard, delay, [&] { return m_state.generation != generation; });
    return m_state.generation == generation;
}

std::pair<std::optional<FullSyncWorker>, std::optional<OnDemandWorker>> DriveTable::take(std::string const& namespace_id)
{
    std::pair<std::optional<FullSyncWorker>, std::optional<OnDemandWorker>> taken;
    std::lock_guard guard(m_lock);
    if (auto found = m_state.full_workers.find(namespace_id); found != m_state.full_workers.end()) {
        taken.first = std::move(found->second);
        m_state.full_workers.erase(found);
    }
    if (auto found = m_state.stream_workers.find(namespace_id); found != m_state.stream_workers.end()) {
        taken.second = std::move(found->second);
        m_state.stream_workers.erase(found);
    }
    return taken;
}

void DriveTable::broadcast(ControlCommand command) const
{
    std::lock_guard guard(m_lock);
    // What send returns is ignored, so a worker that is gone does not keep the others from getting
    // the command.
    for (auto const& [id, worker] : m_state.full_workers)
        worker.handle.send(command);
    for (auto const& [id, worker] : m_state.stream_workers)
        worker.handle.send(command);
}

bool DriveTable::has_workers() const
{
    std::lock_guard guard(m_lock);
    return !m_state.full_workers.empty() || !m_state.stream_workers.empty();
}

bool DriveTable::syncing() const
{
    std::lock_guard guard(m_lock);
    for (auto const& [id, row] : m_state.statuses) {
        if (row.status.state == SyncState::Syncing)
            return true;
    }
    return false;
}

namespace {

// Puts `worker` in `workers` unless the generation moved on since `generation`. Outside the
// lock, a worker it replaces is let go and a late one stopped and joined (as `worker` goes).
template<typename Worker>
bool insert_worker(std::mutex& lock, ServiceState const& state, std::unordered_map<std::string, Worker>& workers,
    std::string const& namespace_id, uint64_t generation, Worker worker)
{
    // Declared outside the locked block, so the replaced worker is destroyed only after the lock
    // has been released.
    std::optional<Worker> replaced;
    {
        std::lock_guard guard(lock);
        // Compared under the same lock as the insertion, so the generation cannot change between
        // the two.
        if (state.generation == generation) {
            auto found = workers.find(namespace_id);
            if (found != workers.end()) {
                replaced = std::move(found->second);
                found->second = std::move(worker);
            } else {
                workers.emplace(namespace_id, std::move(worker));
            }
            return true;
        }
    }
    worker.handle.stop();
    return false;
}

}

bool DriveTable::insert_full_sync_worker(std::string const& namespace_id, uint64_t generation, FullSyncWorker worker)
{
    return insert_worker(m_lock, m_state, m_state.full_workers, namespace_id, generation, std::move(worker));
}

bool DriveTable::insert_on_demand_worker(std::string const& namespace_id, uint64_t generation, OnDemandWorker worker)
{
    return insert_worker(m_lock, m_state, m_state.stream_workers, namespace_id, generation, std::move(worker));
}

bool DriveTable::put_status_row(std::string const& namespace_id, uint64_t generation, NamespaceStatus row)
{
    // The JSON is written before the lock is taken, which keeps the lock short, and before the row
    // is moved into the table.
    auto json = namespace_status_json(row);
    std::lock_guard guard(m_lock);
    if (m_state.generation != generation)
        return false;
    m_state.statuses[namespace_id] = StatusRow { std::move(row), std::move(json) };
    return true;
}

}
