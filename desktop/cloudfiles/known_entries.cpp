/*
 * Keeps what is known of each placeholder in a map by id, with a sorted set of (path, id) pairs
 * beside it that answers path questions by range. Both sit under one lock and must change
 * together: a new path for an entry means taking the old pair out and putting the new one in. The
 * _locked helpers expect the caller to hold the lock already, and lookups return copies, so no
 * result refers to guarded data.
 */
#include "desktop/cloudfiles/known_entries.h"

#include "desktop/cloudfiles/store_paths.h"

namespace drive {

void KnownEntries::index_locked(Uuid id, std::string const& path) { m_paths.emplace(path, id); }

void KnownEntries::unindex_locked(Uuid id, std::string const& path) { m_paths.erase({ path, id }); }

std::vector<Uuid> KnownEntries::ids_at_or_below_locked(std::string_view path) const
{
    std::vector<Uuid> ids;
    // The empty path is the root. The range used below would run from "/" to "0" for it and miss
    // paths such as "a/x".
    if (path.empty()) {
        for (auto const& [entry_path, id] : m_paths)
            ids.push_back(id);
        return ids;
    }
    std::string key(path);
    // The path itself and what lies below it need two ranges, since "a!" and "a.txt" sort between
    // "a" and "a/". Starting at the nil id, the lowest, finds the first pair of a path whatever
    // its id.
    for (auto it = m_paths.lower_bound({ key, Uuid::nil() }); it != m_paths.end() && it->first == path; ++it)
        ids.push_back(it->second);
    // Below it: the paths from "path/" up to, not including, "path0" ("0" follows "/").
    key.push_back('/');
    std::string end(path);
    end.push_back('0');
    for (auto it = m_paths.lower_bound({ key, Uuid::nil() }); it != m_paths.end() && it->first < end; ++it)
        ids.push_back(it->second);
    return ids;
}

void KnownEntries::replace(KnownMap entries)
{
    std::lock_guard guard(m_lock);
    m_entries = std::move(entries);
    m_paths.clear();
    for (auto const& [id, entry] : m_entries)
        index_locked(id, entry.path);
}

KnownMap KnownEntries::snapshot() const
{
    std::lock_guard guard(m_lock);
    return m_entries;
}

KnownMap KnownEntries::snapshot_of(std::vector<Uuid> const& ids) const
{
    KnownMap result;
    std::lock_guard guard(m_lock);
    for (auto const& id : ids) {
        auto found = m_entries.find(id);
        if (found != m_entries.end())
            result.emplace(id, found->second);
    }
    return result;
}

std::optional<KnownEntry> KnownEntries::find(Uuid id) const
{
    std::lock_guard guard(m_lock);
    auto found = m_entries.find(id);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

std::vector<std::pair<Uuid, KnownEntry>> KnownEntries::at_path(std::string_view path) const
{
    std::vector<std::pair<Uuid, KnownEntry>> result;
    std::lock_guard guard(m_lock);
    for (auto it = m_paths.lower_bound({ std::string(path), Uuid::nil() }); it != m_paths.end() && it->first == path; ++it)
        result.emplace_back(it->second, m_entries.at(it->second));
    return result;
}

void KnownEntries::record(Uuid id, KnownEntry entry)
{
    std::lock_guard guard(m_lock);
    auto [it, inserted] = m_entries.try_emplace(id);
    // The old pair must go while the entry still holds its old path; left in the index, it would
    // make at_path return this id under both paths.
    if (!inserted)
        unindex_locked(id, it->second.path);
    it->second = std::move(entry);
    index_locked(id, it->second.path);
}

void KnownEntries::forget(Uuid id)
{
    std::lock_guard guard(m_lock);
    auto found = m_entries.find(id);
    if (found == m_entries.end())
        return;
    unindex_locked(id, found->second.path);
    m_entries.erase(found);
}

void KnownEntries::forget_at_or_below(std::string_view path)
{
    std::lock_guard guard(m_lock);
    // The ids are a list of their own, so erasing pairs from the index does not disturb the loop.
    // The lookup relies on index and map being in step.
    for (auto const& id : ids_at_or_below_locked(path)) {
        auto found = m_entries.find(id);
        unindex_locked(id, found->second.path);
        m_entries.erase(found);
    }
}

void KnownEntries::move_at_or_below(std::string_view from, std::string_view to)
{
    std::lock_guard guard(m_lock);
    for (auto const& id : ids_at_or_below_locked(from)) {
        auto& entry = m_entries.at(id);
        unindex_locked(id, entry.path);
        // With from "a" and to "c/a", "a/x" keeps its tail "/x" and becomes "c/a/x"; the entry at
        // "a" has an empty tail and becomes "c/a".
        entry.path = std::string(to) + entry.path.substr(from.size());
        index_locked(id, entry.path);
    }
}

size_t KnownEntries::size() const
{
    std::lock_guard guard(m_lock);
    return m_entries.size();
}

}
