#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace drive::dev {

// The server's request threads. A connection keeps its thread for as long as it is served, and a
// parked long poll keeps it for the whole wait, so a fixed pool runs dry once enough polls wait
// and every other request queues behind them. This pool starts a thread whenever no idle one is
// free for a new connection, up to `most_threads`; threads stay for later connections.
class ElasticPool final : public httplib::TaskQueue {
public:
    explicit ElasticPool(size_t most_threads);
    ~ElasticPool() override;
    ElasticPool(ElasticPool const&) = delete;
    ElasticPool& operator=(ElasticPool const&) = delete;

    void enqueue(std::function<void()> task) override;
    // Runs what is queued, then ends and joins every thread.
    void shutdown() override;

private:
    void work();

    size_t const m_most_threads;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks; // guarded by m_lock
    size_t m_idle = 0;                         // guarded by m_lock: threads waiting for a task
    bool m_shutting_down = false;              // guarded by m_lock
    std::vector<std::thread> m_threads;        // guarded by m_lock
};

}
