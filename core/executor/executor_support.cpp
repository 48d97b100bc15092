/*
 * Builds the write sets that record an upload or a path change, and answers ancestry questions
 * about the three trees. The view is only read here; changes collect in a WriteSet for the caller
 * to apply. The subtree queries share one walk and differ only in the tree they pass.
 */
#include "core/executor/executor.h"

#include <map>
#include <set>

#include "core/model/local_path.h"

namespace drive {

namespace {

// Breadth-first, so a parent precedes its descendants; `id` comes first even when the tree lacks
// it.
std::vector<Uuid> subtree_ids(NodeMap const& tree, Uuid const& id)
{
    std::multimap<Uuid, Uuid> children;
    for (auto const& [child, node] : tree)
        if (node.parent_id && *node.parent_id != child)
            children.emplace(*node.parent_id, child);
    std::vector<Uuid> found { id };
    // Stops the walk when parent links form a loop, such as a under b under a.
    std::set<Uuid> seen { id };
    // Indexed because `found` grows inside the loop, which could invalidate iterators.
    for (size_t next = 0; next < found.size(); ++next) {
        auto [begin, end] = children.equal_range(found[next]);
        for (auto it = begin; it != end; ++it)
            if (seen.insert(it->second).second)
                found.push_back(it->second);
    }
    return found;
}

}

ExecOutcome finish_upload(EngineView const& view, NodeState const& node, NodeState const& uploaded, bool clear_conflict)
{
    WriteSet set;
    set.put_node(Tree::Remote, uploaded);
    if (auto found = view.synced.find(node.id); found != view.synced.end()) {
        // Content and revision come from the upload, while a name or parent that differs remotely
        // still shows as a difference between the trees.
        auto updated = uploaded;
        updated.name = found->second.name;
        updated.parent_id = found->second.parent_id;
        set.put_node(Tree::Synced, std::move(updated));
    } else {
        set.put_node(Tree::Synced, uploaded);
    }
    if (clear_conflict) {
        if (auto const* entry = index_entry_for_path(view, node.id)) {
            auto cleared = *entry;
            cleared.conflict_of.reset();
            cleared.conflict_reason.reset();
            set.put_index_entry(std::move(cleared));
        }
    }
    return Applied { std::move(set) };
}

void rebase_index_entries(WriteSet& set, EngineView const& view, std::string_view old_path, std::string_view new_path)
{
    for (auto const* entry : index_entries_under(view, old_path)) {
        auto moved = *entry;
        // Moving "a" to "ab" turns "a/f.txt" into "ab" + "/f.txt"; the entry at "a" itself has an
        // empty remainder.
        moved.path = std::string(new_path) + entry->path.substr(old_path.size());
        set.delete_index_entry(entry->path);
        set.put_index_entry(std::move(moved));
    }
}

bool has_remote_path(EngineView const& view, Uuid const& id)
{
    return node_path(view.remote, view.root_id, id).has_value();
}

std::vector<Uuid> local_subtree_ids(EngineView const& view, Uuid const& id)
{
    return subtree_ids(view.local, id);
}

std::vector<Uuid> synced_subtree_ids(EngineView const& view, Uuid const& id)
{
    return subtree_ids(view.synced, id);
}

std::vector<Uuid> remote_subtree_ids(EngineView const& view, Uuid const& id)
{
    return subtree_ids(view.remote, id);
}

}
