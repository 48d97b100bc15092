// Remote tree upkeep: the view from the store, the change feed page by page, and the bootstrap
// from the service's snapshot.

#include "core/engine/engine.h"

namespace drive {

namespace {

// SmallPagesTransport in the remote tests finds these limits in request URLs as the literal texts
// limit=500 and limit=1000, so changing a value here means changing it there too.
constexpr uint32_t change_page_limit = 500;
constexpr uint32_t snapshot_page_limit = 1000;
constexpr uint32_t children_page_limit = 1000;

// Looks at the node as well as the op: any kind of change to a node that is in the trash counts as
// a removal, so trashed nodes do not enter the remote tree.
bool is_removal(RemoteChange const& change)
{
    return change.op == ChangeOp::Trash || change.op == ChangeOp::Purge || change.node.trashed;
}

}

// Loads the store with its trees and refreshes the view from it. A restarted engine gets its
// stored cursor this way and does not have to bootstrap again.
Result<void> Engine::refresh_snapshot()
{
    auto snapshot = TRY(m_store.load(true));
    view_refresh(m_view, snapshot);
    m_view_complete = true;
    return {};
}

// Replaces the whole remote tree with the service's snapshot. All pages are collected before the
// store is touched, so a failed request leaves both store and view as they were.
Result<void> Engine::bootstrap_snapshot()
{
    if (!m_api)
        return fail(CoreError::invalid_value("this engine has no service client"));
    std::vector<NodeState> kept;
    std::optional<int64_t> cursor;
    std::optional<std::string> token;
    do {
        auto page = TRY(m_api->list_snapshot(m_view.root_id, token, snapshot_page_limit));
        // The first page's cursor is kept. A node changed after its page was read is then seen
        // again in the feed, whereas a later page's cursor could skip that change.
        if (!cursor)
            cursor = page.cursor;
        for (auto& item : page.nodes) {
            // The root itself is not stored as a node; children refer to it by id only.
            if (!item.trashed && item.node.id != m_view.root_id)
                kept.push_back(std::move(item.node));
        }
        token = std::move(page.next_page_token);
    } while (token);

    // The clear, the puts and the cursor share one journal, so the stored tree and the feed
    // position it belongs to change together.
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        scope_clear_tree(scope, Tree::Remote);
        for (auto const& node : kept)
            scope_put_node(scope, Tree::Remote, node);
        scope_set_cursor(scope, *cursor);
        return {};
    }));

    // Built only once the transaction has succeeded. The nodes can be moved now because the lambda
    // copied them.
    NodeMap remote;
    for (auto& node : kept) {
        Uuid id = node.id;
        remote.insert_or_assign(id, std::move(node));
    }
    m_view.remote = std::move(remote);
    m_view.cursor = *cursor;
    m_bootstrap_done = true;
    return {};
}

// Applies one feed page to the store, then to the view. The result counts removal entries in the
// page, including those for nodes that were not held.
Result<uint64_t> Engine::commit_change_page(RemoteChangePage const& page)
{
    uint64_t removed = 0;
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        for (auto const& change : page.changes) {
            NodeState const& node = change.node.node;
            if (node.id == m_view.root_id)
                continue;
            if (is_removal(change)) {
                // Bounded by version: a removal at version 4 leaves a node already held at version
                // 5.
                scope_delete_node_up_to_version(scope, Tree::Remote, node.id, node.version);
                ++removed;
            } else {
                scope_put_node(scope, Tree::Remote, node);
            }
        }
        // Stored with the page's changes, so a run cut off later resumes after the last committed
        // page.
        scope_set_cursor(scope, page.cursor);
        return {};
    }));
    // The same page is applied again because the scope above had no trees loaded and the view is a
    // separate copy. Both passes must use the same skip, removal and version rules, or view and
    // store drift apart.
    for (auto const& change : page.changes) {
        NodeState const& node = change.node.node;
        if (node.id == m_view.root_id)
            continue;
        if (is_removal(change))
            tree_remove_up_to_version(m_view.remote, node.id, node.version);
        else
            tree_put(m_view.remote, Tree::Remote, node);
    }
    m_view.cursor = page.cursor;
    return removed;
}

// Reads the feed until no page is left, bootstrapping first if neither the view nor the store has
// a cursor. At most one bootstrap happens per call.
Result<PullSummary> Engine::pull_changes()
{
    if (!m_api)
        return fail(CoreError::invalid_value("this engine has no service client"));
    PullSummary summary;
    // Zero stands for no cursor yet. The view may simply not have been refreshed, so the store is
    // asked before a full snapshot is fetched.
    if (!m_bootstrap_done && m_view.cursor == 0) {
        auto scope = TRY(load_scope(false));
        keep_queue(scope);
        if (scope.cursor == 0) {
            TRY(bootstrap_snapshot());
            summary.bootstrapped = true;
        } else {
            // Another run of this drive left a cursor; read the feed from there.
            m_view.cursor = scope.cursor;
        }
    }
    while (true) {
        auto page = m_api->list_changes(m_view.root_id, m_view.cursor, change_page_limit);
        if (!page) {
            // Status 410 means the cursor is too old for the feed. One bootstrap supplies a fresh
            // one; a second 410 in the same call is returned, which keeps this loop from running
            // forever.
            if (!page.error().has_status(410) || summary.bootstrapped)
                return fail(page.error());
            TRY(bootstrap_snapshot());
            summary.bootstrapped = true;
            continue;
        }
        summary.changes += page->changes.size();
        summary.removed += TRY(commit_change_page(*page));
        if (!page->has_more)
            return summary;
    }
}

// Rebuilds the remote tree from the pinned nodes and everything beneath their folders, and returns
// the number of puts and deletes this took. The feed cursor is left alone.
Result<uint64_t> Engine::fetch_children()
{
    if (!m_api)
        return fail(CoreError::invalid_value("this engine has no service client"));
    std::vector<Uuid> pinned;
    {
        auto scope = TRY(load_scope(false));
        for (auto const& [id, pin] : scope.pins)
            pinned.push_back(id);
        keep_queue(scope);
    }

    NodeMap collected;
    std::vector<std::pair<Uuid, std::optional<Uuid>>> tops;
    for (auto const& id : pinned) {
        // Already reached beneath a folder pinned earlier, so its subtree has been walked.
        if (collected.contains(id))
            continue;
        auto fetched = m_api->get_node(m_view.root_id, id);
        if (!fetched) {
            // A pinned node the service no longer has is skipped instead of failing the whole
            // fetch; its pin stays.
            if (fetched.error().has_status(404))
                continue;
            return fail(fetched.error());
        }
        if (fetched->trashed)
            continue;
        NodeState node = fetched->node;
        tops.emplace_back(id, node.parent_id);
        // Hangs under the root until its real parent turns up among the fetched nodes.
        node.parent_id = m_view.root_id;
        collected.insert_or_assign(id, node);
        if (node.kind != NodeKind::Folder)
            continue;
        // An explicit stack instead of recursion, so deep folder trees do not use up the call
        // stack.
        std::vector<Uuid> stack { id };
        while (!stack.empty()) {
            Uuid folder = stack.back();
            stack.pop_back();
            std::optional<std::string> token;
            do {
                auto page = m_api->list_children(m_view.root_id, folder, token, children_page_limit);
                if (!page) {
                    // The folder vanished during the walk: the pages read so far are kept and the
                    // walk goes on with the next folder.
                    if (page.error().has_status(404))
                        break;
                    return fail(page.error());
                }
                for (auto const& child : page->nodes) {
                    if (child.trashed)
                        continue;
                    // Met before, for instance as a pin fetched earlier and hung under the root.
                    // Only its parent is corrected; pushing it again would walk its subtree twice.
                    if (auto held = collected.find(child.node.id); held != collected.end()) {
                        held->second.parent_id = child.node.parent_id;
                        continue;
                    }
                    collected.insert_or_assign(child.node.id, child.node);
                    if (child.node.kind == NodeKind::Folder)
                        stack.push_back(child.node.id);
                }
                token = page->next_page_token;
            } while (token);
        }
    }
    // Runs after all pins are fetched, since a parent may have arrived later than its child. A
    // node whose parent was not fetched stays under the root.
    for (auto const& [id, parent] : tops) {
        if (parent && collected.contains(*parent))
            collected.at(id).parent_id = parent;
    }

    std::vector<NodeState> nodes;
    nodes.reserve(collected.size());
    for (auto const& [id, node] : collected)
        nodes.push_back(node);
    // The trees are needed here because scope_replace_tree compares against the stored one.
    auto scope = TRY(load_scope(true));
    uint64_t count = TRY(scope_replace_tree(scope, Tree::Remote, nodes));
    // The differences are already in scope.changes, so the loaded trees and index can be dropped
    // before the commit.
    scope.trees.reset();
    scope.index.reset();
    TRY(commit(std::move(scope)));
    m_view.remote = std::move(collected);
    m_bootstrap_done = true;
    return count;
}

}
