#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/node.h"

// Walks over one drive's trees shared by the planner and by planning into the queue. Parent
// chains that are broken, circular or longer than 4096 steps are outcomes, never errors.
namespace drive {

// The nodes of a tree, other than the root, whose parent chain reaches the root: ascending by
// id, each entry pointing at the tree's own node (the tree must outlive the map).
class ReachMap {
public:
    using Entry = std::pair<Uuid, NodeState const*>;

    NodeState const* find(Uuid const& id) const;
    bool contains(Uuid const& id) const { return find(id) != nullptr; }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

    // Entries must arrive in strictly ascending id order.
    void append(Uuid const& id, NodeState const* node) { m_entries.emplace_back(id, node); }
    void reserve(size_t count) { m_entries.reserve(count); }

private:
    std::vector<Entry> m_entries;
};

// When `unreachable` is given, the other ids of the tree (never the root) are appended to it in
// ascending order: the same walk answers both.
ReachMap reachable_ids(Uuid const& root_id, NodeMap const& tree, std::vector<Uuid>* unreachable = nullptr);

// Nodes of `reach` that are new to `synced` or are files whose content differs from their synced
// row, with every ancestor of such a node (never the root). A folder is never a change by itself.
std::set<Uuid> content_changed_ancestors(Uuid const& root_id, ReachMap const& reach, NodeMap const& synced);

// Answers "is this id, or one of its ancestors in `tree`, marked?" for many ids of one tree,
// remembering every outcome. Borrows the tree and the marks.
struct WithinSetContext {
    WithinSetContext(NodeMap const& tree, std::set<Uuid> const& marks, Uuid root_id)
        : tree(tree)
        , marks(marks)
        , root_id(root_id)
    {
    }

    NodeMap const& tree;
    std::set<Uuid> const& marks;
    Uuid root_id;
    std::unordered_map<Uuid, bool> memo;
};

bool within_set(WithinSetContext& context, Uuid const& id);

// What the planner needs of a drive's pin rows (the store's pins map onto this one to one).
enum class PlanPinKind : uint8_t {
    Pinned = 0,
    Cached = 1,
    Excluded = 2,
};

struct PlanPin {
    Uuid node_id;
    PlanPinKind kind = PlanPinKind::Pinned;
    int64_t created_at = 0; // ms since the epoch
    int64_t used_at = 0;
};

// Pins that point at nodes present in neither whole tree and are older than ten minutes, in
// ascending id order. Only excluded pins are candidates for a drive that keeps everything, only
// pinned and cached ones for a drive that keeps pinned items only. The root's pin is never stale.
std::vector<Uuid> stale_pin_ids(std::map<Uuid, PlanPin> const& pins, bool keeps_pinned_only, Uuid const& root_id,
    NodeMap const& remote, NodeMap const& local, int64_t now);

}
