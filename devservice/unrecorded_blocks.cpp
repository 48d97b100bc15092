/*
 * Keeps block sizes in memory by namespace and hash until the caller has written them elsewhere:
 * add() collects, rows() copies, forget() drops what was written. One mutex guards the map.
 */
#include "devservice/unrecorded_blocks.h"

namespace drive::dev {

std::string UnrecordedBlocks::key(Uuid const& ns, std::string_view hash)
{
    std::string text = ns.to_string();
    text += '/';
    text += hash;
    return text;
}

void UnrecordedBlocks::add(Uuid const& ns, std::string hash, int64_t size)
{
    auto name = key(ns, hash);
    std::lock_guard lock(m_lock);
    // The first entry for a key stays; adding it again changes nothing.
    m_rows.try_emplace(std::move(name), Row { ns, std::move(hash), size });
}

std::optional<int64_t> UnrecordedBlocks::size_of(Uuid const& ns, std::string_view hash)
{
    auto name = key(ns, hash);
    std::lock_guard lock(m_lock);
    auto found = m_rows.find(name);
    if (found == m_rows.end())
        return std::nullopt;
    return found->second.size;
}

std::vector<UnrecordedBlocks::Row> UnrecordedBlocks::rows()
{
    std::lock_guard lock(m_lock);
    std::vector<Row> result;
    result.reserve(m_rows.size());
    for (auto const& [name, row] : m_rows)
        result.push_back(row);
    return result;
}

void UnrecordedBlocks::forget(std::vector<Row> const& written)
{
    std::lock_guard lock(m_lock);
    // Erases only the rows passed in, so blocks added since rows() stay for the next round.
    for (auto const& row : written)
        m_rows.erase(key(row.ns, row.hash));
}

size_t UnrecordedBlocks::count()
{
    std::lock_guard lock(m_lock);
    return m_rows.size();
}

}
