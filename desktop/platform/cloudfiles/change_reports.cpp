/*
 * Delivers changed paths to handlers on one thread of its own. report() queues a path and wakes
 * run(), which takes the whole queue as a batch and calls each handler with m_lock released. Code
 * that needs both locks takes m_delivering before m_lock.
 */
#include "desktop/platform/cloudfiles/change_reports.h"

#include <pthread.h>

namespace drive {

ChangeReports::ChangeReports()
{
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "cloudfs-watch");
        run();
    });
}

ChangeReports::~ChangeReports()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

uint64_t ChangeReports::add(CfWatchHandler handler)
{
    std::lock_guard lock(m_lock);
    uint64_t id = m_next_id++;
    m_handlers.emplace(id, std::move(handler));
    return id;
}

void ChangeReports::remove(uint64_t id)
{
    // Waits for a batch in progress, since run() holds plain pointers into m_handlers while it
    // calls them.
    std::lock_guard delivering(m_delivering);
    std::lock_guard lock(m_lock);
    m_handlers.erase(id);
}

void ChangeReports::report(std::filesystem::path path)
{
    {
        std::lock_guard lock(m_lock);
        if (m_handlers.empty())
            return;
        m_queue.push_back(std::move(path));
    }
    m_wake.notify_all();
}

void ChangeReports::run()
{
    while (true) {
        std::vector<std::filesystem::path> batch;
        std::vector<CfWatchHandler*> handlers;
        std::unique_lock delivering(m_delivering, std::defer_lock);
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // Stopping wins over a filled queue: paths not yet taken are dropped.
            if (m_stopping)
                return;
            lock.unlock();
            // The delivery lock comes first, so that remove() never waits under m_lock.
            delivering.lock();
            lock.lock();
            batch.swap(m_queue);
            // The pointers survive a concurrent add(), because inserting into a std::map does not
            // move its elements.
            for (auto& [id, handler] : m_handlers)
                handlers.push_back(&handler);
        }
        // Handlers are only erased under m_delivering, which is held here.
        for (auto* handler : handlers)
            (*handler)(batch);
    }
}

}
