/*
 * Tallies stored bytes per drive and checks downloads against one shared limit. Sums stop at the
 * largest value instead of wrapping, so an overflowing total cannot pass for a small one.
 */
#include "core/executor/cache_accounting.h"

#include <limits>

namespace drive {

namespace {
uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<uint64_t>::max();
    return sum;
}
}

bool CacheAccounting::has_room(uint64_t existing, uint64_t new_bytes) const
{
    if (m_limit == 0)
        return true;
    // With limit 100, 80 used and 30 existing, 50 new bytes fit and 51 do not. used() takes
    // m_stored_lock itself, so it must not be held here.
    auto current = used();
    auto without = current > existing ? current - existing : 0;
    return m_limit >= saturating_add(without, new_bytes);
}

uint64_t CacheAccounting::used() const
{
    std::lock_guard lock(m_stored_lock);
    uint64_t total = 0;
    for (auto const& [drive, bytes] : m_stored)
        total = saturating_add(total, bytes);
    return total;
}

void CacheAccounting::replace_bytes(Uuid const& drive, uint64_t existing, uint64_t new_bytes)
{
    std::lock_guard lock(m_stored_lock);
    auto& figure = m_stored[drive];
    // Figure 100, existing 30 and new 50 give 120; a figure of 20 gives 50, since 20 - 30 would
    // wrap.
    figure = figure < existing ? new_bytes : saturating_add(figure - existing, new_bytes);
}

void CacheAccounting::set_bytes(Uuid const& drive, uint64_t bytes)
{
    std::lock_guard lock(m_stored_lock);
    m_stored[drive] = bytes;
}

void CacheAccounting::note_shortfall(Uuid const& drive, uint64_t bytes)
{
    std::lock_guard lock(m_shortfall_lock);
    auto& shortfall = m_shortfalls[drive];
    // Shortfalls are not summed: 40 and then 25 leaves 40.
    if (bytes > shortfall)
        shortfall = bytes;
}

uint64_t CacheAccounting::take_shortfall(Uuid const& drive)
{
    std::lock_guard lock(m_shortfall_lock);
    auto found = m_shortfalls.find(drive);
    if (found == m_shortfalls.end())
        return 0;
    auto bytes = found->second;
    m_shortfalls.erase(found);
    return bytes;
}

}
