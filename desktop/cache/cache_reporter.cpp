#include "desktop/cache/cache_reporter.h"

#include <algorithm>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace drive {

namespace {

// Nice 10: a thread of normal priority that wakes up takes the core at once, and the walk still
// moves on a busy machine (a walk out of time is reported as partial, never as wrong).
constexpr int walk_niceness = 10;

}

CacheReporter::~CacheReporter()
{
    {
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    m_asked.notify_all();
    m_done.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::vector<CacheEntry> CacheReporter::report(Locate locate)
{
    std::unique_lock guard(m_lock);
    if (m_closing)
        return {};
    m_locate = std::move(locate);
    // A walk running now may have read the locations and part of the folders before this
    // question: only the next one answers it.
    uint64_t target = m_started + 1;
    m_wanted = std::max(m_wanted, target);
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_asked.notify_one();
    m_waiting++;
    m_done.wait(guard, [&] { return m_closing || m_finished >= target; });
    m_waiting--;
    if (m_finished < target)
        return {};
    return m_last;
}

uint64_t CacheReporter::walks() const
{
    std::lock_guard guard(m_lock);
    return m_started;
}

size_t CacheReporter::waiting() const
{
    std::lock_guard guard(m_lock);
    return m_waiting;
}

void CacheReporter::run()
{
    pthread_setname_np(pthread_self(), "cache-report");
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), walk_niceness);
    std::unique_lock guard(m_lock);
    while (true) {
        m_asked.wait(guard, [&] { return m_closing || m_wanted > m_started; });
        if (m_closing)
            break;
        uint64_t walk = ++m_started;
        // Kept only while another walk is wanted: what it holds need not outlive the question.
        Locate locate = m_wanted > walk ? m_locate : std::move(m_locate);
        guard.unlock();
        auto entries = cache_report_entries(locate());
        guard.lock();
        m_finished = walk;
        m_last = std::move(entries);
        m_done.notify_all();
    }
}

}
