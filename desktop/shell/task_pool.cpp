/*
 * Tasks wait in one queue, and detached threads take them from its front, running each with the
 * lock released. The counters and the queue change only under that lock, which is what lets the
 * destructor and wait_idle rely on them.
 */
#include "desktop/shell/task_pool.h"

#include "desktop/platform/fatal_error.h"
#include "desktop/sync/service_threads.h"

namespace drive {

TaskPool::TaskPool(size_t max_threads, std::chrono::milliseconds idle_linger)
    : m_max_threads(max_threads == 0 ? 1 : max_threads)
    , m_idle_linger(idle_linger)
{
}

TaskPool::~TaskPool()
{
    // Closing refuses new tasks but drops none: a thread looks at m_closing only once the queue is
    // empty.
    std::unique_lock guard(m_lock);
    m_closing = true;
    m_wake.notify_all();
    m_change.wait(guard, [&] { return m_threads == 0; });
}

bool TaskPool::submit(std::function<void()> work, std::function<void()> failed)
{
    std::unique_lock guard(m_lock);
    if (m_closing)
        return false;
    m_queue.push_back({ std::move(work), std::move(failed) });
    if (m_idle > 0) {
        m_wake.notify_one();
        return true;
    }
    // At the limit the task stays queued until a thread finishes its current one.
    if (m_threads >= m_max_threads)
        return true;
    // Counted before the thread exists, so that the limit holds and the destructor waits for it.
    ++m_threads;
    guard.unlock();
    if (!spawn_detached("command-task", [this] { run_thread(); })) {
        guard.lock();
        --m_threads;
        // Other threads would still get to the queued task; with none left, nobody would run it.
        bool orphaned = m_threads == 0;
        guard.unlock();
        m_change.notify_all();
        if (orphaned)
            fatal_error("failed to spawn thread");
    }
    return true;
}

void TaskPool::wait_idle()
{
    std::unique_lock guard(m_lock);
    m_change.wait(guard, [&] { return m_queue.empty() && m_running == 0; });
}

void TaskPool::run_thread()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        if (m_queue.empty()) {
            if (m_closing)
                break;
            ++m_idle;
            bool woken = m_wake.wait_for(guard, m_idle_linger, [&] { return !m_queue.empty() || m_closing; });
            --m_idle;
            if (!woken)
                break;
            continue;
        }
        Task task = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        guard.unlock();
        if (!run_catching_fatal(task.work) && task.failed)
            task.failed();
        // Destroys what the task captured while the lock is free and before m_running drops, so
        // wait_idle returns only after that.
        task = {};
        guard.lock();
        --m_running;
        m_change.notify_all();
    }
    --m_threads;
    // Notified under the lock: the destructor may destroy the pool as soon as it sees zero.
    m_change.notify_all();
}

}
