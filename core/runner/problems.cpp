/*
 * Keeps one problem per path in a sorted map and tells the kinds of problem apart by their message
 * text, as an entry carries no other mark. Posting replaces the path's earlier entry, while the
 * take functions drop what a later pass no longer found and hand back those paths.
 */
#include "core/runner/problems.h"

#include <algorithm>

namespace drive {

void Problems::post(std::string const& path, std::string message, std::string at)
{
    // Room is made only for a new path: with 50 entries, posting to a listed path replaces its
    // entry and drops nothing.
    if (m_items.size() >= max_problems && !m_items.contains(path))
        m_items.erase(m_items.begin());
    m_items[path] = StatusItem { path, std::move(message), std::move(at) };
}

bool Problems::clear(std::string const& path) { return m_items.erase(path) != 0; }

std::vector<StatusItem> Problems::items() const
{
    std::vector<StatusItem> items;
    items.reserve(m_items.size());
    for (auto const& [path, item] : m_items)
        items.push_back(item);
    return items;
}

std::set<std::string> Problems::paths() const
{
    std::set<std::string> paths;
    for (auto const& [path, item] : m_items)
        paths.insert(path);
    return paths;
}

namespace {

bool posted_by_scan(StatusItem const& item)
{
    // Whole texts are compared, so a scan problem posted with even slightly different words would
    // not count as one.
    return item.message == unreadable_message || item.message == unlistable_reason || item.message == in_the_way_reason;
}

bool is_lasting(StatusItem const& item)
{
    return posted_by_scan(item) || item.message == cut_off_message;
}

}

size_t Problems::lasting_problems() const
{
    return size_t(std::count_if(m_items.begin(), m_items.end(), [](auto const& entry) { return is_lasting(entry.second); }));
}

bool Problems::lasting(std::string const& path) const
{
    auto found = m_items.find(path);
    return found != m_items.end() && is_lasting(found->second);
}

std::vector<std::string> Problems::take_resolved(std::string_view message, std::set<std::string> const& still_found)
{
    std::vector<std::string> taken;
    std::erase_if(m_items, [&](auto const& entry) {
        // An entry whose message another post has since replaced stays, even when its path is not
        // in `still_found`.
        bool gone = entry.second.message == message && !still_found.contains(entry.first);
        if (gone)
            taken.push_back(entry.first);
        return gone;
    });
    return taken;
}

std::vector<std::string> Problems::take_resolved_scan_problems(std::set<std::string> const& still_found)
{
    std::vector<std::string> taken;
    std::erase_if(m_items, [&](auto const& entry) {
        bool gone = posted_by_scan(entry.second) && !still_found.contains(entry.first);
        if (gone)
            taken.push_back(entry.first);
        return gone;
    });
    return taken;
}

}
