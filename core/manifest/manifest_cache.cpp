/*
 * Keeps manifests by path under one mutex and a budget on the total number of blocks. A map holds
 * the entries and a queue of (serial, path) marks records their age; removing an entry can leave
 * its mark behind, so a mark counts only while its serial matches the entry's. m_blocks has to
 * follow the map, which is why removals go through forget_locked().
 */
#include "core/manifest/manifest_cache.h"

#include <sys/stat.h>

#include "core/fs/local_metadata.h"

namespace drive {

LocalFileIdentity file_identity_of(struct stat const& status)
{
    LocalFileIdentity identity;
    identity.size = uint64_t(status.st_size);
    identity.mtime_ns = time_ns_since_epoch(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    identity.ctime_ns = time_ns_since_epoch(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
    identity.inode = uint64_t(status.st_ino);
    return identity;
}

void ManifestCache::remember(std::string const& path, LocalFileIdentity const& identity, ContentManifest const& manifest)
{
    std::lock_guard guard(m_lock);
    // Comes before the budget check so that the blocks of a replaced entry are not counted against
    // its successor.
    forget_locked(path);
    if (manifest.size < m_min_size || manifest.size != identity.size || manifest.blocks.size() > m_block_budget)
        return;
    while (m_blocks + manifest.blocks.size() > m_block_budget && !m_order.empty()) {
        // The mark is moved out first because forget_locked() may rebuild m_order while the path
        // is still needed.
        auto [serial, oldest] = std::move(m_order.front());
        m_order.pop_front();
        auto found = m_entries.find(oldest);
        if (found != m_entries.end() && found->second.serial == serial)
            forget_locked(oldest);
    }
    auto serial = m_next_serial++;
    m_entries.insert_or_assign(path, Entry { identity, manifest, serial });
    m_order.emplace_back(serial, path);
    m_blocks += manifest.blocks.size();
}

std::optional<ContentManifest> ManifestCache::find(std::string const& path, LocalFileIdentity const& identity) const
{
    std::lock_guard guard(m_lock);
    auto found = m_entries.find(path);
    if (found == m_entries.end() || found->second.identity != identity)
        return std::nullopt;
    return found->second.manifest;
}

void ManifestCache::forget(std::string const& path)
{
    std::lock_guard guard(m_lock);
    forget_locked(path);
}

// The caller must already hold m_lock; std::mutex cannot be locked twice by one thread.
void ManifestCache::forget_locked(std::string const& path)
{
    auto found = m_entries.find(path);
    if (found == m_entries.end())
        return;
    m_blocks -= found->second.manifest.blocks.size();
    m_entries.erase(found);
    // Stale marks in m_order are skipped when they come up; drop them once they outnumber the
    // entries so the queue stays bounded too.
    if (m_order.size() > 2 * m_entries.size() + 64) {
        // With one entry left, this runs at 67 marks; copying front to back keeps the oldest
        // first.
        std::deque<std::pair<uint64_t, std::string>> kept;
        for (auto& mark : m_order) {
            auto entry = m_entries.find(mark.second);
            if (entry != m_entries.end() && entry->second.serial == mark.first)
                kept.push_back(std::move(mark));
        }
        m_order = std::move(kept);
    }
}

}
