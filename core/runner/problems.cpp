#include "core/runner/problems.h"

namespace drive {

void Problems::post(std::string const& path, std::string message, std::string at)
{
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

std::vector<std::string> Problems::take_readable_again(std::set<std::string> const& still_unreadable)
{
    std::vector<std::string> taken;
    std::erase_if(m_items, [&](auto const& entry) {
        bool gone = entry.second.message == unreadable_message && !still_unreadable.contains(entry.first);
        if (gone)
            taken.push_back(entry.first);
        return gone;
    });
    return taken;
}

}
