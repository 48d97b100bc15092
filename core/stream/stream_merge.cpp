#include "core/stream/stream_merge.h"

#include <algorithm>
#include <sqlite3.h>
#include <unordered_set>

#include "core/api/api_client.h"
#include "core/model/local_path.h"
#include "core/store/row_codec.h"
#include "core/stream/items_table.h"
#include "core/stream/stream_status.h"
#include "core/stream/write_exec.h"

namespace drive {

namespace {

// The staged listing has the columns of `items`, so that the swap is a rename.
std::string const& create_staging_sql()
{
    static std::string const sql = "DROP TABLE IF EXISTS stream_bootstrap;\n" + create_items_table_sql("stream_bootstrap");
    return sql;
}

// Rows of nodes with queued writes stay as they were; everything else comes from the listing.
// The indexes are built once over the finished table, which is cheaper than keeping them up
// to date row by row.
std::string const& swap_sql()
{
    static std::string const sql = "DELETE FROM stream_bootstrap WHERE id IN (SELECT node_id FROM writes);\n"
                                   "INSERT INTO stream_bootstrap SELECT "
        + std::string(items_column_list())
        + " FROM items WHERE id IN (SELECT node_id FROM writes);\n"
          "DROP TABLE items;\n"
          "ALTER TABLE stream_bootstrap RENAME TO items;\n"
        + std::string(create_items_indexes_sql()) + "DELETE FROM materialized WHERE node_id NOT IN (SELECT id FROM items);\n";
    return sql;
}

Result<void> unpin(sql::Database& db, Uuid id)
{
    auto* statement = TRY(db.cached("DELETE FROM pins WHERE node_id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, id));
    return statement->run();
}

bool is_trashed(RemoteChange const& change)
{
    return change.op == ChangeOp::Trash || change.op == ChangeOp::Purge || change.node.trashed;
}

bool is_removal(RemoteChange const& change)
{
    return is_trashed(change) || !is_valid_name(change.node.node.name);
}

// Where the user would look for a node named `name` in `parent`: the parent's path (as far as
// it can be formed) and the name.
std::string path_in_parent(sql::Database& db, Uuid root_id, std::optional<Uuid> parent, std::string const& name)
{
    if (!parent || *parent == root_id)
        return name;
    auto above = stream_node_path_in(db, root_id, *parent);
    if (!above || above->empty())
        return name;
    return *above + "/" + name;
}

StreamProblem invalid_name_problem(sql::Database& db, Uuid root_id, RemoteNode const& node)
{
    return StreamProblem { node.node.id, path_in_parent(db, root_id, node.node.parent_id, node.node.name),
        std::string(problem_invalid_name) };
}

// Whether `id` is `parent` or one of its ancestors in the mirror, removed rows included. The
// walk ends at the root, at a node without a row or parent, and at a loop that does not pass
// through `id` (left by an earlier listing; the projection hides it).
Result<bool> is_ancestor_or_self(sql::Database& db, Uuid root_id, Uuid id, Uuid parent)
{
    auto* statement = TRY(db.cached("SELECT parent_id FROM items WHERE id = ?1"));
    std::unordered_set<Uuid> seen;
    std::optional<Uuid> current = parent;
    while (current && *current != root_id) {
        if (*current == id)
            return true;
        if (!seen.insert(*current).second)
            return false;
        rows::ResetGuard guard(statement);
        TRY(rows::bind_uuid(*statement, 1, *current));
        current.reset();
        if (!TRY(statement->step()))
            break;
        if (sqlite3_column_type(statement->handle(), 0) == SQLITE_TEXT) {
            if (auto read = rows::uuid_column(*statement, 0))
                current = *read;
        }
    }
    return false;
}

// A node a listing left out for its name; its problem's path is found once the listing is in.
struct RefusedName {
    Uuid id;
    std::optional<Uuid> parent;
    std::string name;
};

Result<void> stage_page(sql::Database& db, Uuid root_id, std::vector<RemoteNode> const& nodes, int64_t change,
    std::vector<RefusedName>& refused)
{
    auto transaction = TRY(sql::Transaction::begin(db, sql::TransactionKind::Immediate));
    auto* insert = TRY(db.cached(
        "INSERT OR REPLACE INTO stream_bootstrap (id, parent_id, name, name_key, kind, size, revision_id, content_hash, version, modified_ms, change)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    for (auto const& node : nodes) {
        if (node.trashed || node.node.id == root_id)
            continue;
        if (!is_valid_name(node.node.name)) {
            refused.push_back({ node.node.id, node.node.parent_id, node.node.name });
            continue;
        }
        rows::ResetGuard guard(insert);
        TRY(bind_item_values(*insert, item_from_node(node), change));
        TRY(insert->run());
    }
    return transaction.commit();
}

}

Result<MergeNote> merge_remote_change(sql::Database& db, Uuid root_id, RemoteChange const& change, int64_t change_number)
{
    auto const& node = change.node;
    auto id = node.node.id;
    MergeNote note;
    if (id == root_id)
        return note;
    if (!is_trashed(change) && !is_valid_name(node.node.name))
        note.problem = invalid_name_problem(db, root_id, node);
    auto queued = TRY(writes_of_node(db, id));
    auto row = TRY(get_item(db, id));
    if (is_removal(change)) {
        if (row && row->version > node.node.version)
            return note;
        for (auto const& write : queued) {
            if (std::holds_alternative<writes::Upload>(write.payload))
                return note;
        }
        for (auto const& write : queued)
            TRY(delete_write(db, write.id));
        if (row) {
            TRY(mark_item_removed(db, id, change_number));
            note.wrote = true;
        }
        TRY(unpin(db, id));
        return note;
    }
    // A removed row takes an older change, except one removed here whose trash is queued: our own
    // earlier writes come back in the feed after it, and are no news.
    bool deleted_here = row && row->removed
        && std::ranges::any_of(queued, [](QueuedWrite const& write) { return std::holds_alternative<writes::Trash>(write.payload); });
    if (row && row->version > node.node.version && (!row->removed || deleted_here))
        return note;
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
    bool moves = !row || row->removed || row->parent_id != item.parent_id;
    if (moves && item.parent_id && TRY(is_ancestor_or_self(db, root_id, id, *item.parent_id))) {
        // A folder inside itself has no path at all: the mirror keeps the node where it was,
        // and one without a place stays out.
        if (!row || row->removed) {
            note.problem = StreamProblem { id, node.node.name, std::string(problem_folder_cycle) };
            return note;
        }
        item.parent_id = row->parent_id;
        item.name = row->name;
        auto path = stream_node_path_in(db, root_id, id);
        note.problem = StreamProblem { id, path ? *path : row->name, std::string(problem_folder_cycle) };
    }
    TRY(upsert_item(db, item, change_number));
    note.wrote = true;
    if (trash_remains)
        TRY(mark_item_removed(db, id, change_number));
    return note;
}

Result<void> apply_change_page(StreamStore& store, RemoteChangePage const& page)
{
    std::vector<std::pair<Uuid, std::optional<StreamProblem>>> notes;
    {
        auto db = store.lock_stream_db();
        auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
        // The number the page's rows take, claimed only when one of them is written.
        auto change = TRY(read_stream_state(*db)).change + 1;
        bool wrote = false;
        for (auto const& remote : page.changes) {
            auto note = TRY(merge_remote_change(*db, store.root_id(), remote, change));
            wrote = wrote || note.wrote;
            if (remote.node.node.id != store.root_id())
                notes.emplace_back(remote.node.node.id, std::move(note.problem));
        }
        // The same number as read above: the transaction holds the database.
        if (wrote)
            TRY(next_change(*db));
        auto* cursor = TRY(db->cached("UPDATE stream_state SET cursor = ?1 WHERE singleton = 1"));
        {
            rows::ResetGuard guard(cursor);
            TRY(cursor->bind(1, page.cursor));
            TRY(cursor->run());
        }
        TRY(transaction.commit());
    }
    auto& problems = store.problems();
    for (auto& [id, problem] : notes) {
        if (problem)
            problems.set(ProblemSource::Merge, std::move(*problem));
        else
            problems.clear(ProblemSource::Merge, id);
    }
    return {};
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
        TRY(db->exec(create_staging_sql()));
        change = TRY(next_change(*db));
        TRY(transaction.commit());
    }
    std::optional<int64_t> cursor;
    std::optional<std::string> page_token;
    std::vector<RefusedName> refused;
    for (;;) {
        auto page = TRY(api.list_snapshot(root, page_token, service_page_size));
        if (!cursor)
            cursor = page.cursor;
        {
            auto db = store.lock_stream_db();
            TRY(stage_page(*db, root, page.nodes, change, refused));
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
    TRY(db->exec(swap_sql()));
    std::vector<StreamProblem> problems;
    problems.reserve(refused.size());
    for (auto const& node : refused) {
        problems.push_back(
            StreamProblem { node.id, path_in_parent(*db, root, node.parent, node.name), std::string(problem_invalid_name) });
    }
    TRY(transaction.commit());
    // Every earlier note of the feed was about a mirror that is gone now.
    store.problems().replace(ProblemSource::Merge, std::move(problems));
    return {};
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
