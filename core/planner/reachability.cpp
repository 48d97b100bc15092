#include "core/planner/reachability.h"

#include <algorithm>

namespace drive {

namespace {

constexpr size_t max_chain = 4096;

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

ReachMap reachable_ids(Uuid const& root_id, NodeMap const& tree)
{
    ReachMap result;
    result.reserve(tree.size());
    std::unordered_map<Uuid, bool> memo;
    memo.reserve(tree.size());
    std::vector<Uuid> chain;
    for (auto const& [id, node] : tree) {
        if (id == root_id)
            continue;
        chain.clear();
        bool reachable = false;
        Uuid current = id;
        while (true) {
            if (current == root_id) {
                reachable = true;
                break;
            }
            if (auto known = memo.find(current); known != memo.end()) {
                reachable = known->second;
                break;
            }
            if (chain_holds(chain, current) || chain.size() > max_chain)
                break;
            auto it = tree.find(current);
            if (it == tree.end())
                break;
            chain.push_back(current);
            if (!it->second.parent_id)
                break;
            current = *it->second.parent_id;
        }
        for (auto const& walked : chain)
            memo.emplace(walked, reachable);
        if (reachable)
            result.append(id, &node);
    }
    return result;
}

std::set<Uuid> content_changed_ancestors(Uuid const& root_id, ReachMap const& reach, NodeMap const& synced)
{
    std::set<Uuid> result;
    for (auto const& [id, node] : reach) {
        auto base = synced.find(id);
        bool changed = base == synced.end()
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

std::vector<Uuid> stale_pin_ids(std::map<Uuid, PlanPin> const& pins, bool mode_flag, Uuid const& root_id,
    NodeMap const& remote, NodeMap const& local, int64_t now)
{
    std::vector<Uuid> result;
    for (auto const& [node_id, pin] : pins) {
        bool candidate = mode_flag ? pin.kind != PlanPinKind::Excluded : pin.kind == PlanPinKind::Excluded;
        if (!candidate || node_id == root_id || remote.contains(node_id) || local.contains(node_id))
            continue;
        if (pin.created_at < now - 600'000)
            result.push_back(node_id);
    }
    return result;
}

}
