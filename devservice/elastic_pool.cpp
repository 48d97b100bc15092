#include "devservice/elastic_pool.h"

#include <system_error>

namespace drive::dev {

ElasticPool::ElasticPool(size_t most_threads)
    : m_most_threads(most_threads == 0 ? 1 : most_threads)
{
}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::enqueue(std::function<void()> task)
{
    std::lock_guard lock(m_lock);
    if (m_shutting_down)
        return;
    m_tasks.push_back(std::move(task));
    // Each idle thread takes one task; only tasks beyond them need a new thread.
    if (m_tasks.size() > m_idle && m_threads.size() < m_most_threads) {
        try {
            m_threads.emplace_back([this] { work(); });
            return;
        } catch (std::system_error const&) {
            // Out of threads: the task waits for one of those running.
        }
    }
    m_wake.notify_one();
}

void ElasticPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_lock);
        m_shutting_down = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void ElasticPool::work()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return !m_tasks.empty() || m_shutting_down; });
        --m_idle;
        if (m_tasks.empty())
            return; // shutting down with nothing left to run
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}
