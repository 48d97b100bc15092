/*
 * Keeps a failure count and a lock deadline per key in one map guarded by a mutex, with the caller
 * supplying the time in milliseconds. Recording failures builds up to a lock, and a success erases
 * the key's entry.
 */
#include "devservice/attempt_guard.h"

namespace drive::dev {

std::optional<int64_t> AttemptGuard::locked_for(std::string_view key, int64_t now)
{
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(std::string(key));
    if (it == m_entries.end() || it->second.locked_until <= now)
        return std::nullopt;
    return it->second.locked_until - now;
}

std::optional<int64_t> AttemptGuard::record_failure(std::string_view key, int64_t now)
{
    std::lock_guard lock(m_lock);
    // Forget keys whose window and lock are over, so guesses at many addresses stay small.
    if (m_entries.size() > 10000) {
        std::erase_if(m_entries, [now](auto const& entry) {
            return entry.second.locked_until <= now && now - entry.second.first_failure > window_ms;
        });
    }
    auto& entry = m_entries[std::string(key)];
    // A failure during a lock is neither counted nor allowed to prolong it.
    if (entry.locked_until > now)
        return std::nullopt;
    if (entry.failures == 0 || now - entry.first_failure > window_ms) {
        entry.failures = 0;
        entry.first_failure = now;
    }
    // Failures one to four return none; a fifth at now = 1000 sets locked_until to 301000.
    if (++entry.failures < max_failures)
        return std::nullopt;
    entry.failures = 0;
    entry.locked_until = now + lock_ms;
    return lock_ms;
}

void AttemptGuard::record_success(std::string_view key)
{
    std::lock_guard lock(m_lock);
    m_entries.erase(std::string(key));
}

}
