/*
 * Hands paths from sending threads to a receiving one, first in, first out, under one lock. After
 * closing, new paths are dropped, but those already queued are still delivered.
 */
#include "desktop/cloudfiles/sync_root.h"

namespace drive {

void PathChannel::send(std::filesystem::path path)
{
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return;
        m_paths.push_back(std::move(path));
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    m_wake.notify_one();
}

void PathChannel::close()
{
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
    }
    m_wake.notify_all();
}

std::optional<std::filesystem::path> PathChannel::receive()
{
    std::unique_lock guard(m_lock);
    m_wake.wait(guard, [&] { return m_closed || !m_paths.empty(); });
    if (m_paths.empty())
        return std::nullopt;
    auto path = std::move(m_paths.front());
    m_paths.pop_front();
    return path;
}

std::optional<std::filesystem::path> PathChannel::receive_for(std::chrono::milliseconds limit)
{
    std::unique_lock guard(m_lock);
    m_wake.wait_for(guard, limit, [&] { return m_closed || !m_paths.empty(); });
    // Empty here means closed or timed out; the caller cannot tell which.
    if (m_paths.empty())
        return std::nullopt;
    auto path = std::move(m_paths.front());
    m_paths.pop_front();
    return path;
}

}
