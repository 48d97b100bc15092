#include "core/planner/reachability.h"

#include <algorithm>
#include <optional>

namespace drive {

namespace {

constexpr size_t max_chain = 4096;

// The outcome memo of one reachability pass: an open-addressing table of the nodes that are
// some other node's parent. Leaves (every file, and empty folders) are left out, so the table
// stays small enough for the CPU caches however large the drive.
class OutcomeMemo {
public:
    OutcomeMemo() { m_slots.resize(1024); }

    // The remembered outcome, if any.
    std::optional<bool> find(Uuid const& id) const
    {
        for (size_t i = index_of(id);; i = (i + 1) & (m_slots.size() - 1)) {
            Slot const& slot = m_slots[i];
            if (slot.state == 0)
                return std::nullopt;
            if (slot.id == id)
                return slot.state == 2;
        }
    }

    // Keeps the first outcome stored for an id.
    void insert(Uuid const& id, bool outcome)
    {
        if ((m_used + 1) * 2 > m_slots.size())
            grow();
        for (size_t i = index_of(id);; i = (i + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[i];
            if (slot.state == 0) {
                slot = Slot { id, static_cast<uint8_t>(outcome ? 2 : 1) };
                ++m_used;
                return;
            }
            if (slot.id == id)
                return;
        }
    }

private:
    struct Slot {
        Uuid id;
        uint8_t state = 0; // 0 empty, 1 unreachable, 2 reachable
    };

    size_t index_of(Uuid const& id) const { return UuidHash {}(id) & (m_slots.size() - 1); }

    void grow()
    {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(old.size() * 2, Slot {});
        m_used = 0;
        for (auto const& slot : old) {
            if (slot.state != 0)
                insert(slot.id, slot.state == 2);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_used = 0;
};

// The outcome of the walk that started at `node` and was not remembered: a walk of one step
// (the parent is the root, absent, missing from the tree or the node itself) or one that
// remembered the parent's outcome.
bool walked_outcome(NodeState const& node, Uuid const& root_id, OutcomeMemo const& memo)
{
    if (!node.parent_id)
        return false;
    if (*node.parent_id == root_id)
        return true;
    return memo.find(*node.parent_id).value_or(false);
}

bool chain_holds(std::vector<Uuid> const& chain, Uuid const& id)
{
    return std::find(chain.begin(), chain.end(), id) != chain.end();
}

}

NodeState const* ReachMap::find(Uuid const& id) const
{
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), id,
        [](Entry const& entry, Uuid const& key) { return entry.first < key; });
    if (it == m_entries.end() || it->first != id)
        return nullptr;
    return it->second;
}

ReachMap reachable_ids(Uuid const& root_id, NodeMap const& tree, std::vector<Uuid>* unreachable)
{
    ReachMap result;
    result.reserve(tree.size());
    OutcomeMemo memo;
    std::vector<Uuid> chain;
    for (auto const& [id, node] : tree) {
        if (id == root_id)
            continue;
        chain.clear();
        bool reachable = false;
        Uuid current = id;
        NodeState const* current_node = &node; // the entry itself needs no lookup
        while (true) {
            if (current == root_id) {
                reachable = true;
                break;
            }
            if (auto known = memo.find(current)) {
                reachable = *known;
                break;
            }
            if (!chain.empty() && current < id) {
                // An earlier walk started here; the memo skipped it as a leaf. Its outcome is
                // the one that walk found, taken from its parent as that walk did: a walk
                // through it stops here as it would at a remembered outcome, so how deep a
                // walk goes (and where the depth limit cuts it) is the same as with every
                // node remembered.
                if (auto it = tree.find(current); it != tree.end()) {
                    reachable = walked_outcome(it->second, root_id, memo);
                    memo.insert(current, reachable);
                    break;
                }
            }
            if (chain_holds(chain, current) || chain.size() > max_chain)
                break;
            if (!current_node) {
                auto it = tree.find(current);
                if (it == tree.end())
                    break;
                current_node = &it->second;
            }
            chain.push_back(current);
            if (!current_node->parent_id)
                break;
            current = *current_node->parent_id;
            current_node = nullptr;
        }
        // chain[0] is the node itself, remembered only once some other node's walk passes it.
        for (size_t i = 1; i < chain.size(); ++i)
            memo.insert(chain[i], reachable);
        if (reachable)
            result.append(id, &node);
        else if (unreachable)
            unreachable->push_back(id);
    }
    return result;
}

std::set<Uuid> content_changed_ancestors(Uuid const& root_id, ReachMap const& reach, NodeMap const& synced)
{
    std::set<Uuid> result;
    // Both run in ascending id order: one pass over the synced tree instead of a lookup per node.
    auto base = synced.begin();
    for (auto const& [id, node] : reach) {
        while (base != synced.end() && base->first < id)
            ++base;
        bool const known = base != synced.end() && base->first == id;
        bool changed = !known
            || (node->kind == NodeKind::File
                && (base->second.kind != NodeKind::File || base->second.content_hash != node->content_hash));
        if (!changed)
            continue;
        Uuid current = id;
        while (current != root_id) {
            if (!result.insert(current).second)
                break;
            NodeState const* up = reach.find(current);
            if (!up || !up->parent_id)
                break;
            current = *up->parent_id;
        }
    }
    return result;
}

bool within_set(WithinSetContext& context, Uuid const& id)
{
    std::vector<Uuid> chain;
    bool outcome = false;
    Uuid current = id;
    while (true) {
        if (context.marks.contains(current)) {
            outcome = true;
            break;
        }
        if (current == context.root_id)
            break;
        if (auto known = context.memo.find(current); known != context.memo.end()) {
            outcome = known->second;
            break;
        }
        if (chain_holds(chain, current) || chain.size() > max_chain)
            break;
        auto it = context.tree.find(current);
        if (it == context.tree.end())
            break;
        chain.push_back(current);
        if (!it->second.parent_id)
            break;
        current = *it->second.parent_id;
    }
    for (auto const& walked : chain)
        context.memo[walked] = outcome;
    return outcome;
}

std::vector<Uuid> stale_pin_ids(std::map<Uuid, PlanPin> const& pins, bool keeps_pinned_only, Uuid const& root_id,
    NodeMap const& remote, NodeMap const& local, int64_t now)
{
    std::vector<Uuid> result;
    for (auto const& [node_id, pin] : pins) {
        bool candidate = keeps_pinned_only ? pin.kind != PlanPinKind::Excluded : pin.kind == PlanPinKind::Excluded;
        if (!candidate || node_id == root_id || remote.contains(node_id) || local.contains(node_id))
            continue;
        if (pin.created_at < now - 600'000)
            result.push_back(node_id);
    }
    return result;
}

}
