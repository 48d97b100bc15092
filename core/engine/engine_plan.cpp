// Recording local scans and planning into the queue.

#include "core/engine/engine.h"

#include <algorithm>
#include <malloc.h>
#include <unordered_map>

#include "core/planner/planner.h"
#include "core/planner/reachability.h"

namespace drive {

namespace {

// glibc keeps the pages of freed chunks for the process: after a scan or a plan of a large drive
// that is the scan's copy of the tree, the planner's working set and the trees the view let go,
// and the next plan peaks on top of them. A trim of the heap of a 50k-file drive takes a few
// milliseconds.
void release_freed_pages()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}

Op PlanBacklog::stand_in(LeftOutOp const& item) const
{
    NodeState node;
    node.id = item.node_id;
    node.kind = NodeKind::File;
    auto place = std::lower_bound(places.begin(), places.end(), item.node_id,
        [](auto const& entry, Uuid const& id) { return std::get<0>(entry) < id; });
    if (place != places.end() && std::get<0>(*place) == item.node_id) {
        node.parent_id = std::get<1>(*place);
        node.name = std::get<2>(*place);
    }
    switch (item.kind) {
    case 0:
        return ops::CreateRemote { node };
    case 1:
        return ops::CreateLocal { node };
    case 2:
        return ops::Upload { node, std::nullopt };
    case 3:
        return ops::Download { node };
    default:
        return ops::RestoreRemote { node };
    }
}

Result<uint64_t> Engine::record_scan(std::vector<NodeState> nodes, LocalIndex index, std::optional<FolderIdentity> folder)
{
    std::vector<Uuid> scanned;
    scanned.reserve(nodes.size());
    std::vector<NodeState const*> changed_nodes;
    for (auto const& node : nodes) {
        scanned.push_back(node.id);
        auto found = m_view.local.find(node.id);
        if (found == m_view.local.end() || !(found->second == node))
            changed_nodes.push_back(&node);
    }
    std::sort(scanned.begin(), scanned.end());
    std::vector<Uuid> removed_ids;
    for (auto const& [id, node] : m_view.local) {
        if (!std::binary_search(scanned.begin(), scanned.end(), id))
            removed_ids.push_back(id);
    }
    scanned = {};
    std::vector<LocalIndexEntry const*> changed_entries;
    for (auto const& [path, entry] : index) {
        auto found = m_view.index.find(path);
        if (found == m_view.index.end() || !(found->second == entry))
            changed_entries.push_back(&entry);
    }
    std::vector<std::string const*> removed_paths;
    for (auto const& [path, entry] : m_view.index) {
        if (!index.contains(path))
            removed_paths.push_back(&path);
    }
    uint64_t count = changed_nodes.size() + removed_ids.size() + changed_entries.size() + removed_paths.size();
    if (count == 0) {
        nodes = {};
        index = {};
        release_freed_pages();
        if (folder)
            TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
                scope_set_drive_folder(scope, *folder);
                return {};
            }));
        return 0;
    }

    // The rows go into the commit's transaction straight from the scan: a first scan differs
    // in every node and entry of the drive, and a journal of copies would hold the drive twice.
    StoreRows rows { changed_nodes.size(), [&](StoreRowWriter& writer) -> Result<void> {
                        for (auto const& id : removed_ids)
                            TRY(writer.delete_node(Tree::Local, id));
                        for (auto const* node : changed_nodes)
                            TRY(writer.put_node(Tree::Local, *node));
                        for (auto const* path : removed_paths)
                            TRY(writer.delete_index_entry(*path));
                        for (auto const* entry : changed_entries)
                            TRY(writer.put_index_entry(*entry));
                        return {};
                    } };
    auto scope = TRY(load_scope(false));
    if (folder)
        scope_set_drive_folder(scope, *folder);
    TRY(commit(std::move(scope), &rows));

    m_view.local = {};
    for (auto& node : nodes) {
        Uuid id = node.id;
        m_view.local.insert_or_assign(id, std::move(node));
    }
    m_view.index = std::move(index);
    nodes = {};
    release_freed_pages();
    return count;
}

Result<void> Engine::restart_from_scan(std::vector<NodeState> nodes, LocalIndex index, FolderIdentity const& folder)
{
    StoreRows rows { nodes.size(), [&](StoreRowWriter& writer) -> Result<void> {
                        for (auto const& node : nodes)
                            TRY(writer.put_node(Tree::Local, node));
                        for (auto const& [path, entry] : index)
                            TRY(writer.put_index_entry(entry));
                        return {};
                    } };
    auto scope = TRY(load_scope(false));
    // The journal goes before the rows: the old trees and index are gone before the scan's
    // rows go in.
    scope_clear_tree(scope, Tree::Synced);
    scope_clear_tree(scope, Tree::Local);
    scope.changes.emplace_back(changes::ClearIndex {});
    scope_set_drive_folder(scope, folder);
    TRY(commit(std::move(scope), &rows));

    m_view.synced = {};
    m_view.local = {};
    for (auto& node : nodes) {
        Uuid id = node.id;
        m_view.local.insert_or_assign(id, std::move(node));
    }
    m_view.index = std::move(index);
    nodes = {};
    release_freed_pages();
    return {};
}

std::set<Uuid> collect_ids(PinMap const& pins)
{
    std::set<Uuid> ids;
    for (auto const& [id, pin] : pins) {
        if (pin.kind == PinKind::Excluded)
            ids.insert(id);
    }
    return ids;
}

namespace {

NodeState const* find_either(NodeMap const& remote, NodeMap const& local, Uuid const& id)
{
    if (auto found = remote.find(id); found != remote.end())
        return &found->second;
    if (auto found = local.find(id); found != local.end())
        return &found->second;
    return nullptr;
}

}

std::set<Uuid> collect_subtree_ids(Uuid const& root_id, NodeMap const& remote, NodeMap const& local,
    std::vector<Uuid> const& pinned, std::vector<Uuid> const& cached)
{
    std::unordered_map<Uuid, std::vector<Uuid>> children;
    for (auto const& [id, node] : remote) {
        if (node.parent_id)
            children[*node.parent_id].push_back(id);
    }
    std::set<Uuid> result;
    std::vector<Uuid> starts;
    for (auto const& id : pinned) {
        if (id == root_id || !result.insert(id).second)
            continue;
        starts.push_back(id);
        std::vector<Uuid> stack { id };
        while (!stack.empty()) {
            Uuid current = stack.back();
            stack.pop_back();
            auto found = children.find(current);
            if (found == children.end())
                continue;
            for (auto const& child : found->second) {
                if (result.insert(child).second)
                    stack.push_back(child);
            }
        }
    }
    for (auto const& id : cached) {
        if (id == root_id || !result.insert(id).second)
            continue;
        starts.push_back(id);
    }
    for (auto const& start : starts) {
        NodeState const* node = find_either(remote, local, start);
        if (!node || !node->parent_id)
            continue;
        Uuid parent = *node->parent_id;
        size_t inserted = 0;
        while (parent != root_id && inserted < 4096) {
            result.insert(parent);
            ++inserted;
            NodeState const* up = find_either(remote, local, parent);
            if (!up || !up->parent_id)
                break;
            parent = *up->parent_id;
        }
    }
    result.erase(root_id);
    return result;
}

std::set<Uuid> selective_keep_ids(Uuid const& root_id, NodeMap const& remote, NodeMap const& local, NodeMap const& synced,
    std::set<Uuid> const& excluded)
{
    std::set<Uuid> candidates;
    for (auto const& [id, node] : remote)
        candidates.insert(id);
    for (auto const& [id, node] : local)
        candidates.insert(id);
    candidates.erase(root_id);

    WithinSetContext remote_side(remote, excluded, root_id);
    WithinSetContext local_side(local, excluded, root_id);
    std::set<Uuid> keep;
    for (auto const& id : candidates) {
        auto in_remote = remote.find(id);
        auto in_local = local.find(id);
        bool dropped = false;
        if (in_remote == remote.end()) {
            dropped = within_set(local_side, id);
        } else if (in_local == local.end()) {
            dropped = within_set(remote_side, id);
        } else if (within_set(remote_side, id)) {
            auto in_synced = synced.find(id);
            dropped = in_synced == synced.end()
                || (in_local->second.parent_id == in_synced->second.parent_id && in_local->second.name == in_synced->second.name)
                || within_set(local_side, id);
        }
        if (!dropped)
            keep.insert(id);
    }
    return keep;
}

namespace {

bool moves_content(Op const& op) { return op_sends_content(op) || op_receives_content(op); }

bool scope_has_ready_op(EngineScope const& scope, int64_t now)
{
    for (auto const& [due, created, id] : scope.due_order) {
        if (due > now)
            break;
        if (scope_op_ready(scope, scope.ops.at(id), now))
            return true;
    }
    return false;
}

// One plan on its way into the queue, an op at a time.
struct PlanStep {
    PlanStep(EngineScope& scope, int64_t now, uint64_t ready_limit)
        : scope(scope)
        , now(now)
        , ready_limit(ready_limit)
    {
    }

    EngineScope& scope;
    int64_t now;
    uint64_t ready_limit; // content transfers ready to claim before the rest is left out
    uint64_t ready = 0;
    uint64_t op_count = 0;
    std::vector<Uuid> planned; // the queued ids that stand for planned ops
    std::vector<Uuid> wanted;  // unresolved ops a planned op equals
    PlanBacklog backlog;

    void take(Op op)
    {
        ++op_count;
        Uuid node = op_node_id(op);
        if (auto ids = scope.op_ids_by_node.find(node); ids != scope.op_ids_by_node.end()) {
            for (auto const& id : ids->second) {
                auto const& entry = scope.ops.at(id);
                if (entry.state == OpState::Unresolved && entry.op == op)
                    wanted.push_back(id);
            }
        }
        bool transfer = moves_content(op);
        auto id = scope_queue_op_if(scope, op, now, !transfer || ready < ready_limit);
        if (!id) {
            leave_out(op);
            return;
        }
        planned.push_back(*id);
        if (transfer && scope_op_ready(scope, scope.ops.at(*id), now))
            ++ready;
    }

    void leave_out(Op const& op)
    {
        backlog.uploads += op_sends_content(op);
        backlog.downloads += op_receives_content(op);
        backlog.remote_writes += op_writes_remote(op);
        backlog.ops.push_back(LeftOutOp { op_node_id(op), static_cast<uint8_t>(op.index()) });
        if (auto const* create = std::get_if<ops::CreateLocal>(&op))
            backlog.places.emplace_back(create->node.id, create->node.parent_id, create->node.name);
    }
};

std::map<Uuid, PlanPin> plan_pins(PinMap const& pins)
{
    std::map<Uuid, PlanPin> result;
    for (auto const& [id, pin] : pins)
        result.emplace(id, PlanPin { pin.node_id, static_cast<PlanPinKind>(pin.kind), pin.created_at, pin.used_at });
    return result;
}

}

Result<uint64_t> Engine::plan_and_queue(int64_t now, std::set<Uuid> const& unsettled)
{
    ConflictNameContext names = m_conflict_names;
    Uuid root_id = m_view.root_id;
    bool pinned_only = keeps_pinned_only(m_mode);

    // The view's trees go before the load makes them anew, so a large drive is never held
    // twice. Until a load succeeds the view is read back whole before it is used again.
    m_view.remote = {};
    m_view.local = {};
    m_view.synced = {};
    m_view.index = {};
    m_view_complete = false;
    // The planner has no use for the index, and a large drive's index is as large as one of its
    // trees: it is read after the plan, so it never shares the heap with the plan's working set.
    auto loaded = load_scope(true, false);
    if (!loaded) {
        (void)refresh_snapshot();
        return fail(loaded.error());
    }
    auto scope = std::move(*loaded);
    // The planner plans against these trees and the view takes them over afterwards, so the
    // executor re-checks every op against the state it was planned from.
    auto& trees = *scope.trees;
    NodeMap const& remote = trees[static_cast<size_t>(Tree::Remote)];
    NodeMap const& local = trees[static_cast<size_t>(Tree::Local)];
    NodeMap const& synced = trees[static_cast<size_t>(Tree::Synced)];

    for (auto const& id : stale_pin_ids(plan_pins(scope.pins), pinned_only, root_id, remote, local, now))
        scope_delete_pin(scope, id);
    std::set<Uuid> excluded = collect_ids(scope.pins);

    std::optional<std::set<Uuid>> keep;
    bool selective = false;
    if (pinned_only) {
        auto [pinned, cached] = pin_ids_by_kind(scope.pins);
        keep = collect_subtree_ids(root_id, remote, local, pinned, cached);
    } else if (!excluded.empty()) {
        keep = selective_keep_ids(root_id, remote, local, synced, excluded);
        selective = true;
    }

    PlanInput input { remote, local, synced, root_id, keep ? &*keep : nullptr, selective };
    uint64_t ready_limit = std::max<uint64_t>(m_transfer_floor, std::max(remote.size(), local.size()) / 16);
    uint64_t op_count = 0;
    PlanBacklog backlog;
    for (uint64_t limit : { ready_limit, UINT64_MAX }) {
        PlanStep step(scope, now, limit);
        plan_each(names, input, [&](Op op) { step.take(std::move(op)); });
        std::sort(step.planned.begin(), step.planned.end());
        std::sort(step.wanted.begin(), step.wanted.end());
        scope_drop_unmarked_ops(scope, step.planned);
        // A failed op waiting for its retry holds its node's newer ops back; once planning no
        // longer asks for exactly its work it would do so for good.
        scope_drop_unwanted_unresolved(scope, step.wanted, unsettled);
        op_count = step.op_count;
        backlog = std::move(step.backlog);
        std::sort(backlog.places.begin(), backlog.places.end(),
            [](auto const& a, auto const& b) { return std::get<0>(a) < std::get<0>(b); });
        // Whatever was counted ready may have gone again within the plan (a later op of its
        // node taking its place): with nothing to claim the rest would never be planned, so
        // then the plan is queued whole.
        if (backlog.ops.empty() || scope_has_ready_op(scope, now))
            break;
    }

    EngineView next;
    next.root_id = root_id;
    next.cursor = scope.cursor;
    next.pins = scope.pins;
    next.remote = std::move(trees[static_cast<size_t>(Tree::Remote)]);
    next.local = std::move(trees[static_cast<size_t>(Tree::Local)]);
    next.synced = std::move(trees[static_cast<size_t>(Tree::Synced)]);
    scope.trees.reset();

    auto committed = commit(std::move(scope));
    // A plan writes no index row and only this engine writes the index, so what is stored now
    // is the index of the trees the plan read.
    auto index = m_store.load_index();
    if (!index) {
        (void)refresh_snapshot();
        return fail(index.error());
    }
    next.index = std::move(*index);
    if (!committed) {
        // Planning changes no tree: what was loaded is still what is stored.
        m_view.remote = std::move(next.remote);
        m_view.local = std::move(next.local);
        m_view.synced = std::move(next.synced);
        m_view.index = std::move(next.index);
        m_view_complete = true;
        return fail(committed.error());
    }
    m_view = std::move(next);
    m_view_complete = true;
    m_backlog = std::move(backlog);
    release_freed_pages();
    return op_count;
}

}
