/*
 * Keeps each change in a map under its request key until the acknowledgement, the timer thread or
 * closing takes it out. The removal happens under the lock, so whichever of the three comes first
 * owns the answer and it runs once. Answers run after the lock is released, so one of them may
 * call back into this object without deadlock.
 */
#include "desktop/platform/cloudfiles/pending_changes.h"

#include <cerrno>
#include <pthread.h>
#include <vector>

namespace drive {

PendingChanges::PendingChanges(std::chrono::milliseconds time_limit)
    : m_time_limit(time_limit)
{
    m_timer = std::thread([this] {
        pthread_setname_np(pthread_self(), "cloudfs-acks");
        run_timer();
    });
}

PendingChanges::~PendingChanges()
{
    close();
    {
        std::lock_guard lock(m_lock);
        // Set under the lock: the timer holds it from its test of the flag until it sleeps, so the
        // wake-up cannot fall between the two.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_timer.join();
}

CfRequestKey PendingChanges::add(CfOperationType acknowledgement, Answer answer)
{
    std::unique_lock lock(m_lock);
    if (m_closed) {
        lock.unlock();
        answer(false, EIO);
        // Keys start at 1, so 0 cannot be mistaken for a waiting change.
        return 0;
    }
    CfRequestKey key = m_next_key++;
    m_changes.emplace(key, Change { acknowledgement, std::move(answer), Clock::now() + m_time_limit });
    m_wake.notify_all();
    return key;
}

int PendingChanges::answer(CfRequestKey key, CfOperationType acknowledgement, CfStatus status)
{
    Answer answer;
    {
        std::lock_guard lock(m_lock);
        auto it = m_changes.find(key);
        // A known key with the wrong kind of acknowledgement leaves the change waiting for the
        // right one or its deadline.
        if (it == m_changes.end() || it->second.acknowledgement != acknowledgement)
            return ENOENT;
        answer = std::move(it->second.answer);
        m_changes.erase(it);
    }
    if (status == cf_status_success)
        return answer(true, 0);
    return answer(false, status == cf_status_access_denied ? EACCES : EIO);
}

// An answer already taken by the timer or by answer() may still be running when this returns.
void PendingChanges::close()
{
    std::map<CfRequestKey, Change> refused;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        refused.swap(m_changes);
    }
    for (auto& [key, change] : refused)
        change.answer(false, EIO);
}

void PendingChanges::run_timer()
{
    std::unique_lock lock(m_lock);
    while (!m_stopping) {
        if (m_changes.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto next = Clock::time_point::max();
        for (auto const& [key, change] : m_changes)
            next = std::min(next, change.deadline);
        // A wake before the deadline, as when add() notifies, finds nothing expired, and the next
        // round computes the earliest deadline again.
        m_wake.wait_until(lock, next);
        auto now = Clock::now();
        std::vector<Answer> expired;
        for (auto it = m_changes.begin(); it != m_changes.end();) {
            if (it->second.deadline <= now) {
                expired.push_back(std::move(it->second.answer));
                it = m_changes.erase(it);
            } else {
                ++it;
            }
        }
        if (!expired.empty()) {
            lock.unlock();
            // The provider never answered: the change is refused, like a provider that is gone.
            for (auto& answer : expired)
                answer(false, EIO);
            lock.lock();
        }
    }
}

}
