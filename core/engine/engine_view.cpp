/*
 * Keeps an in-memory copy of the store's state current and answers path questions from it. A
 * snapshot replaces whole parts of the view, while a write-set patches single entries. The trees
 * are keyed by node id and the index by path, so an id is first turned into its local path, which
 * then finds the index entry. Returned entry pointers refer into the view's own index and must not
 * be kept across a change to it.
 */
#include "core/engine/engine_view.h"

#include <algorithm>

#include "core/model/local_path.h"

namespace drive {

void view_refresh(EngineView& view, StoreSnapshot const& snapshot)
{
    view.cursor = snapshot.cursor;
    // Without trees or an index in the snapshot the view keeps its present ones, while cursor and
    // pins are replaced regardless.
    if (snapshot.trees) {
        view.remote = (*snapshot.trees)[static_cast<size_t>(Tree::Remote)];
        view.local = (*snapshot.trees)[static_cast<size_t>(Tree::Local)];
        view.synced = (*snapshot.trees)[static_cast<size_t>(Tree::Synced)];
    }
    if (snapshot.index)
        view.index = *snapshot.index;
    view.pins = snapshot.pins;
}

void view_apply_write_set(EngineView& view, WriteSet const& write_set)
{
    // Deletes run before puts, so a path listed in both ends up with its new entry.
    for (auto const& path : write_set.index_deletes)
        view.index.erase(path);
    for (auto const& entry : write_set.index_puts)
        view.index.insert_or_assign(entry.path, entry);
    for (auto const& [tree, id] : write_set.node_deletes)
        view.tree(tree).erase(id);
    for (auto const& [tree, node] : write_set.node_puts)
        tree_put(view.tree(tree), tree, node);
}

std::optional<std::string> local_node_path(TreeView const& view, Uuid const& id)
{
    return node_path(view.local, view.root_id, id);
}

std::optional<std::string> child_path(TreeView const& view, std::optional<Uuid> const& parent, std::string_view name)
{
    if (!parent || !is_valid_name(name))
        return std::nullopt;
    auto parent_path = local_node_path(view, *parent);
    if (!parent_path)
        return std::nullopt;
    // An empty parent path adds no separator: the child is "a.txt", not "/a.txt".
    if (parent_path->empty())
        return std::string(name);
    return *parent_path + "/" + std::string(name);
}

size_t node_depth(TreeView const& view, Uuid const& id)
{
    auto path = local_node_path(view, id);
    if (!path)
        path = node_path(view.remote, view.root_id, id);
    if (!path)
        return 0;
    // "a/b/c.txt" gives 2 and "c.txt" gives 0.
    return static_cast<size_t>(std::count(path->begin(), path->end(), '/'));
}

std::vector<LocalIndexEntry const*> index_entries_under(TreeView const& view, std::string_view folder)
{
    std::vector<LocalIndexEntry const*> entries;
    // The slash keeps siblings out: for "a" it admits "a/x" but not "ab".
    std::string prefix = std::string(folder) + "/";
    // Looked up separately because a key such as "a.txt" sorts between "a" and "a/".
    auto exact = view.index.find(std::string(folder));
    if (exact != view.index.end())
        entries.push_back(&exact->second);
    // Everything below the folder sorts together right after "folder/".
    for (auto it = view.index.lower_bound(prefix); it != view.index.end() && it->first.starts_with(prefix); ++it)
        entries.push_back(&it->second);
    return entries;
}

LocalIndexEntry const* index_entry_for_path(TreeView const& view, Uuid const& id)
{
    auto path = local_node_path(view, id);
    if (!path)
        return nullptr;
    auto found = view.index.find(*path);
    return found == view.index.end() ? nullptr : &found->second;
}

std::optional<int64_t> clean_cached_file_size(TreeView const& view, Uuid const& id)
{
    LocalIndexEntry const* entry = index_entry_for_path(view, id);
    if (!entry || entry->kind != NodeKind::File)
        return std::nullopt;
    auto synced = view.synced.find(id);
    // A local edit that was indexed but not synced shows up here as differing hashes.
    if (synced == view.synced.end() || synced->second.content_hash != entry->content_hash)
        return std::nullopt;
    return entry->size;
}

}
