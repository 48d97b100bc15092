/*
 * Keeps the set of paused nodes and a map of running progress, each behind its own mutex, so a
 * pause check does not wait for a progress update. Readers get copies, not references into the
 * map.
 */
#include "core/executor/transfer_registry.h"

#include <algorithm>

namespace drive {

bool TransferRegistry::is_paused(Uuid const& node) const
{
    std::lock_guard lock(m_paused_lock);
    return m_paused.contains(node);
}

void TransferRegistry::pause(Uuid const& node)
{
    std::lock_guard lock(m_paused_lock);
    m_paused.insert(node);
}

void TransferRegistry::unpause(Uuid const& node)
{
    std::lock_guard lock(m_paused_lock);
    m_paused.erase(node);
}

void TransferRegistry::begin(Uuid const& node, Uuid const& op_id, uint64_t done, uint64_t total)
{
    std::lock_guard lock(m_progress_lock);
    m_progress[node] = Progress { op_id, done, total };
}

void TransferRegistry::advance(Uuid const& node, uint64_t bytes)
{
    std::lock_guard lock(m_progress_lock);
    auto found = m_progress.find(node);
    if (found == m_progress.end())
        return;
    auto& entry = found->second;
    // The room left is worked out first so that done + bytes cannot overflow: 7 of 10 leaves 3,
    // and advancing by 5 gives 10. The inner min stops the subtraction from wrapping when begin()
    // was given a done above its total.
    entry.done = bytes > entry.total - std::min(entry.done, entry.total) ? entry.total : entry.done + bytes;
}

void TransferRegistry::finish(Uuid const& node)
{
    std::lock_guard lock(m_progress_lock);
    m_progress.erase(node);
}

std::optional<TransferRegistry::Progress> TransferRegistry::progress(Uuid const& node) const
{
    std::lock_guard lock(m_progress_lock);
    auto found = m_progress.find(node);
    if (found == m_progress.end())
        return std::nullopt;
    return found->second;
}

}
