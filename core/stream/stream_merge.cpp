#include "core/stream/stream_merge.h"

#include <algorithm>

#include "core/api/api_client.h"
#include "core/model/local_path.h"
#include "core/store/row_codec.h"
#include "core/stream/write_exec.h"

namespace drive {

namespace {

// The staged listing has the columns of `items`, so that the swap is a rename.
constexpr char create_staging_sql[] = R"sql(
DROP TABLE IF EXISTS stream_bootstrap;
CREATE TABLE stream_bootstrap (
    id TEXT PRIMARY KEY,
    parent_id TEXT,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    kind TEXT NOT NULL,
    size INTEGER,
    revision_id TEXT,
    content_hash TEXT,
    version INTEGER NOT NULL,
    modified_ms INTEGER,
    change INTEGER NOT NULL,
    removed INTEGER NOT NULL DEFAULT 0
);
)sql";

// Rows of nodes with queued writes stay as they were; everything else comes from the listing.
// The indexes are built once over the finished table, which is cheaper than keeping them up
// to date row by row.
constexpr char swap_sql[] = R"sql(
DELETE FROM stream_bootstrap WHERE id IN (SELECT node_id FROM writes);
INSERT INTO stream_bootstrap SELECT id, parent_id, name, name_key, kind, size, revision_id, content_hash, version, modified_ms, change, removed
    FROM items WHERE id IN (SELECT node_id FROM writes);
DROP TABLE items;
ALTER TABLE stream_bootstrap RENAME TO items;
CREATE INDEX items_children ON items(parent_id, removed, name_key, id);
CREATE INDEX items_change ON items(change, id);
DELETE FROM materialized WHERE node_id NOT IN (SELECT id FROM items);
)sql";

Result<void> unpin(sql::Database& db, Uuid id)
{
    auto* statement = TRY(db.cached("DELETE FROM pins WHERE node_id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    return statement->run();
}

bool is_removal(RemoteChange const& change)
{
    return change.op == ChangeOp::Trash || change.op == ChangeOp::Purge || change.node.trashed
        || !is_valid_name(change.node.node.name);
}

Result<void> stage_page(sql::Database& db, Uuid root_id, std::vector<RemoteNode> const& nodes, int64_t change)
{
    auto transaction = TRY(sql::Transaction::begin(db, sql::TransactionKind::Immediate));
    auto* insert = TRY(db.cached(
        "INSERT OR REPLACE INTO stream_bootstrap (id, parent_id, name, name_key, kind, size, revision_id, content_hash, version, modified_ms, change)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    for (auto const& node : nodes) {
        if (node.trashed || node.node.id == root_id || !is_valid_name(node.node.name))
            continue;
        rows::ResetGuard guard(insert);
        TRY(bind_item_values(*insert, item_from_node(node), change));
        TRY(insert->run());
    }
    return transaction.commit();
}

}

Result<void> merge_remote_change(sql::Database& db, Uuid root_id, RemoteChange const& change, int64_t change_number)
{
    auto const& node = change.node;
    auto id = node.node.id;
    if (id == root_id)
        return {};
    auto queued = TRY(writes_of_node(db, id));
    auto row = TRY(get_item(db, id));
    if (is_removal(change)) {
        if (row && row->version > node.node.version)
            return {};
        for (auto const& write : queued) {
            if (std::holds_alternative<writes::Upload>(write.payload))
                return {};
        }
        for (auto const& write : queued)
            TRY(delete_write(db, write.id));
        if (row)
            TRY(mark_item_removed(db, id, change_number));
        return unpin(db, id);
    }
    // A removed row takes an older change, except one removed here whose trash is queued: our own
    // earlier writes come back in the feed after it, and are no news.
    bool deleted_here = row && row->removed
        && std::ranges::any_of(queued, [](QueuedWrite const& write) { return std::holds_alternative<writes::Trash>(write.payload); });
    if (row && row->version > node.node.version && (!row->removed || deleted_here))
        return {};
    auto item = item_from_node(node);
    bool trash_remains = false;
    for (auto const& write : queued) {
        if (std::holds_alternative<writes::Upload>(write.payload)) {
            if (row) {
                item.size = row->size;
                item.revision_id = row->revision_id;
                item.content_hash = row->content_hash;
            }
        } else if (auto const* update = std::get_if<writes::Update>(&write.payload)) {
            if (node.node.parent_id == update->from_parent && node.node.name == update->from_name) {
                if (row) {
                    item.name = row->name;
                    item.parent_id = row->parent_id;
                }
            } else {
                // Renamed or moved on the service as well: the service's name and place win.
                TRY(delete_write(db, write.id));
            }
        } else if (auto const* trash = std::get_if<writes::Trash>(&write.payload)) {
            if (trash->base_revision == node.node.revision_id)
                trash_remains = true;
            else
                TRY(delete_write(db, write.id));
        }
    }
    TRY(upsert_item(db, item, change_number));
    if (trash_remains)
        TRY(mark_item_removed(db, id, change_number));
    return {};
}

Result<void> apply_change_page(StreamStore& store, RemoteChangePage const& page)
{
    auto db = store.lock_stream_db();
    auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    auto change = TRY(next_change(*db));
    for (auto const& remote : page.changes)
        TRY(merge_remote_change(*db, store.root_id(), remote, change));
    auto* cursor = TRY(db->cached("UPDATE stream_state SET cursor = ?1 WHERE singleton = 1"));
    {
        rows::ResetGuard guard(cursor);
        TRY(cursor->bind(1, page.cursor));
        TRY(cursor->run());
    }
    return transaction.commit();
}

namespace {

Result<void> relist(StreamStore& store)
{
    auto client = store.drive_api();
    if (!client)
        return fail(CoreError::invalid_value("the drive has no service client"));
    auto const& api = *client;
    auto root = store.root_id();
    // Taken before the first page: local changes made meanwhile take later numbers, and the new
    // listing generation makes every earlier token unusable anyway.
    int64_t change;
    {
        auto db = store.lock_stream_db();
        auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
        TRY(db->exec(create_staging_sql));
        change = TRY(next_change(*db));
        TRY(transaction.commit());
    }
    std::optional<int64_t> cursor;
    std::optional<std::string> page_token;
    for (;;) {
        auto page = TRY(api.list_snapshot(root, page_token, service_page_size));
        if (!cursor)
            cursor = page.cursor;
        {
            auto db = store.lock_stream_db();
            TRY(stage_page(*db, root, page.nodes, change));
        }
        if (!page.next_page_token)
            break;
        page_token = std::move(page.next_page_token);
    }
    auto db = store.lock_stream_db();
    auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
    auto* state = TRY(db->cached("UPDATE stream_state SET epoch = epoch + 1, cursor = ?1, bootstrapped = 1 WHERE singleton = 1"));
    {
        rows::ResetGuard guard(state);
        TRY(state->bind(1, *cursor));
        TRY(state->run());
    }
    TRY(db->exec(swap_sql));
    return transaction.commit();
}

}

Result<void> bootstrap_stream(StreamStore& store)
{
    auto relisted = relist(store);
    if (!relisted) {
        // The staged pages are of no use to a later re-listing, which starts from the first page.
        auto db = store.lock_stream_db();
        (void)db->exec("DROP TABLE IF EXISTS stream_bootstrap");
    }
    return relisted;
}

}
