#pragma once

// The threads that carry out the web client's slow commands ("command-task"), so that no body
// ever runs on the main thread. A thread is started whenever a task arrives and none is idle;
// idle threads end after a while. A body that ends through fatal_error ends only its task: the
// pool hands the failure to the task's `failed` and goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace drive {

class TaskPool {
public:
    explicit TaskPool(size_t max_threads = 512, std::chrono::milliseconds idle_linger = std::chrono::seconds(10));
    // Waits for every queued and running task.
    ~TaskPool();
    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    // Queues `work`; `failed` runs on the same thread when `work` ended through fatal_error.
    // False (nothing queued) once the pool is closing.
    bool submit(std::function<void()> work, std::function<void()> failed);

    // Waits until no task is queued or running.
    void wait_idle();

private:
    void run_thread();

    struct Task {
        std::function<void()> work;
        std::function<void()> failed;
    };

    size_t const m_max_threads;
    std::chrono::milliseconds const m_idle_linger;
    std::mutex m_lock;
    std::condition_variable m_wake;   // a task arrived, or the pool closes
    std::condition_variable m_change; // a task ended, or a thread ended
    std::deque<Task> m_queue;         // guarded by m_lock
    size_t m_threads = 0;             // guarded by m_lock
    size_t m_idle = 0;                // guarded by m_lock
    size_t m_running = 0;             // guarded by m_lock
    bool m_closing = false;           // guarded by m_lock
};

}
