/*
 * Turns node ids into "/"-joined paths by looking up only the last node and joining its name to a
 * remembered parent path. A parent without a path is remembered too, so its failed walk is not
 * repeated either.
 */
#include "core/overlay/node_paths.h"

#include <algorithm>

#include "core/model/local_path.h"

namespace drive {

namespace {

// node_path gives up on chains of more names than this.
constexpr size_t max_path_names = 4097;

}

NodePaths::NodePaths(NodeMap const& tree, Uuid const& root_id)
    : m_tree(tree)
    , m_root_id(root_id)
{
}

std::optional<std::string> const& NodePaths::folder_path(Uuid const& id)
{
    auto it = m_folders.find(id);
    if (it == m_folders.end())
        it = m_folders.emplace(id, node_path(m_tree, m_root_id, id)).first;
    // References to unordered_map elements survive a rehash, so this one outlasts later
    // insertions.
    return it->second;
}

std::optional<std::string> NodePaths::child_path(std::optional<Uuid> const& parent_id, std::string_view name)
{
    if (!parent_id || !is_valid_name(name))
        return std::nullopt;
    auto const& parent = folder_path(*parent_id);
    if (!parent)
        return std::nullopt;
    if (parent->empty())
        return std::string(name);
    // Slashes plus one is the parent's name count: 4096 names leave room for one more, 4097 do
    // not.
    if (static_cast<size_t>(std::ranges::count(*parent, '/')) + 1 >= max_path_names)
        return std::nullopt;
    std::string path;
    path.reserve(parent->size() + 1 + name.size());
    path.append(*parent).append("/").append(name);
    return path;
}

std::optional<std::string> NodePaths::path_of(Uuid const& id)
{
    if (id == m_root_id)
        return std::string();
    auto node = m_tree.find(id);
    if (node == m_tree.end())
        return std::nullopt;
    return child_path(node->second.parent_id, node->second.name);
}

}
