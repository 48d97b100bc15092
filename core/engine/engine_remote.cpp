// Remote tree upkeep: the view from the store, the change feed page by page, and the bootstrap
// from the service's snapshot.

#include "core/engine/engine.h"

namespace drive {

namespace {

constexpr uint32_t change_page_limit = 500;
constexpr uint32_t snapshot_page_limit = 1000;

bool is_gone(CoreError const& error)
{
    auto const* http = error.http_error();
    return http && http->status == 410;
}

bool is_removal(RemoteChange const& change)
{
    return change.op == ChangeOp::Trash || change.op == ChangeOp::Purge || change.node.trashed;
}

}

Result<void> Engine::refresh_snapshot()
{
    auto snapshot = TRY(m_store.load(true));
    view_refresh(m_view, snapshot);
    return {};
}

Result<void> Engine::bootstrap_snapshot()
{
    std::vector<NodeState> kept;
    std::optional<int64_t> cursor;
    std::optional<std::string> token;
    do {
        auto page = TRY(m_api->list_snapshot(m_view.root_id, token, snapshot_page_limit));
        if (!cursor)
            cursor = page.cursor;
        for (auto& item : page.nodes) {
            if (!item.trashed && item.node.id != m_view.root_id)
                kept.push_back(std::move(item.node));
        }
        token = std::move(page.next_page_token);
    } while (token);

    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        scope_clear_tree(scope, Tree::Remote);
        for (auto const& node : kept)
            scope_put_node(scope, Tree::Remote, node);
        scope_set_cursor(scope, *cursor);
        return {};
    }));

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

Result<uint64_t> Engine::commit_change_page(RemoteChangePage const& page)
{
    uint64_t removed = 0;
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        for (auto const& change : page.changes) {
            NodeState const& node = change.node.node;
            if (node.id == m_view.root_id)
                continue;
            if (is_removal(change)) {
                scope_delete_node_up_to_version(scope, Tree::Remote, node.id, node.version);
                ++removed;
            } else {
                scope_put_node(scope, Tree::Remote, node);
            }
        }
        scope_set_cursor(scope, page.cursor);
        return {};
    }));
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

Result<PullSummary> Engine::pull_changes()
{
    PullSummary summary;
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
            if (!is_gone(page.error()) || summary.bootstrapped)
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

}
