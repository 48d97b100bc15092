/*
 * Hands out the part numbers of one step from a shared counter to the caller and the helpers, with
 * the step's state under one mutex. run() publishes the step and wakes the helpers, takes parts
 * itself, then sleeps until the finished count reaches the total. Helpers alternate between
 * waiting and taking parts until the destructor sets the closing flag.
 */
#include "core/util/task_team.h"

#include <pthread.h>
#include <system_error>

namespace drive {

TaskTeam::TaskTeam(size_t size, char const* name)
{
    // Linux refuses a thread name longer than 15 bytes plus its terminator.
    std::string thread_name = std::string(name).substr(0, 15);
    for (size_t index = 1; index < size; ++index) {
        try {
            m_helpers.emplace_back([this] { help(); });
            pthread_setname_np(m_helpers.back().native_handle(), thread_name.c_str());
        } catch (std::system_error const&) {
            break;
        }
    }
}

TaskTeam::~TaskTeam()
{
    {
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    m_changed.notify_all();
    for (auto& helper : m_helpers)
        helper.join();
}

void TaskTeam::take_parts(std::unique_lock<std::mutex>& guard)
{
    while (m_next < m_count) {
        size_t index = m_next++;
        auto const& part = *m_part;
        // The part runs without the lock; otherwise the parts would run one after another.
        guard.unlock();
        part(index);
        guard.lock();
        if (++m_finished == m_count)
            m_changed.notify_all();
    }
}

void TaskTeam::run(size_t count, std::function<void(size_t)> const& part)
{
    if (count == 0)
        return;
    if (count == 1 || m_helpers.empty()) {
        for (size_t index = 0; index < count; ++index)
            part(index);
        return;
    }
    std::unique_lock guard(m_lock);
    m_part = &part;
    m_count = count;
    m_next = 0;
    m_finished = 0;
    m_changed.notify_all();
    take_parts(guard);
    // No part is left to take here, but helpers may still be inside theirs and using `part`.
    m_changed.wait(guard, [this] { return m_finished == m_count; });
    m_part = nullptr;
    m_count = 0;
    m_next = 0;
}

void TaskTeam::help()
{
    std::unique_lock guard(m_lock);
    while (true) {
        m_changed.wait(guard, [this] { return m_closing || m_next < m_count; });
        if (m_next < m_count) {
            take_parts(guard);
            continue;
        }
        return;
    }
}

}
