#include "devservice/access_cache.h"

namespace drive::dev {

std::optional<AccessCache::Entry> AccessCache::find(std::string_view digest)
{
    std::lock_guard lock(m_lock);
    auto found = m_entries.find(std::string(digest));
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

void AccessCache::remember(std::string digest, Entry entry)
{
    std::lock_guard lock(m_lock);
    // Dropping everything at the bound is simplest; the tokens in use come back on their next call.
    if (m_entries.size() >= most_entries)
        m_entries.clear();
    m_entries.insert_or_assign(std::move(digest), entry);
}

void AccessCache::clear()
{
    std::lock_guard lock(m_lock);
    m_entries.clear();
}

}
