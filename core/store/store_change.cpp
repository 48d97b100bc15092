/*
 * Turns the journal of one engine operation into SQL and commits it as a single transaction.
 * Store::apply first raises the stored generation, which also proves that the snapshot behind the
 * commit is still current, then writes the changes in list order, then lets an optional callback
 * stream further rows through StoreRowWriter. Journal and callback share the same statement texts
 * and binding helpers, so a row gets the same treatment by either route. An error at any step
 * returns before the commit, so the raised generation and the rows already written are dropped
 * together.
 */
#include "core/store/store_change.h"

#include <algorithm>
#include <array>

#include "core/store/row_codec.h"
#include "core/store/statistics.h"
#include "core/store/store.h"

namespace drive {

namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the type held. An alternative of StoreChange without a matching lambda fails to
// compile.
template<typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Statement texts per tree, indexed by Tree. The table name is part of the text, so each tree
// has its own cached statement.
constexpr std::string_view put_node_sql[3] = {
    "INSERT INTO remote_nodes (id, parent_id, name, kind, content_hash, revision_id, version)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET parent_id = excluded.parent_id,"
    " name = excluded.name, kind = excluded.kind, content_hash = excluded.content_hash,"
    " revision_id = excluded.revision_id, version = excluded.version WHERE excluded.version >= remote_nodes.version",
    "INSERT INTO local_nodes (id, parent_id, name, kind, content_hash, revision_id, version)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET parent_id = excluded.parent_id,"
    " name = excluded.name, kind = excluded.kind, content_hash = excluded.content_hash,"
    " revision_id = excluded.revision_id, version = excluded.version",
    "INSERT INTO synced_nodes (id, parent_id, name, kind, content_hash, revision_id, version)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET parent_id = excluded.parent_id,"
    " name = excluded.name, kind = excluded.kind, content_hash = excluded.content_hash,"
    " revision_id = excluded.revision_id, version = excluded.version",
};
// Unconditional, in the remote tree too: the version rule of the remote put has no counterpart
// here.
constexpr std::string_view delete_node_sql[3] = {
    "DELETE FROM remote_nodes WHERE id = ?1",
    "DELETE FROM local_nodes WHERE id = ?1",
    "DELETE FROM synced_nodes WHERE id = ?1",
};
// With a stored version of 7, a limit of 5 leaves the row and a limit of 7 removes it.
constexpr std::string_view delete_node_up_to_version_sql[3] = {
    "DELETE FROM remote_nodes WHERE id = ?1 AND version <= ?2",
    "DELETE FROM local_nodes WHERE id = ?1 AND version <= ?2",
    "DELETE FROM synced_nodes WHERE id = ?1 AND version <= ?2",
};
// The conflict clause matches on path alone. An entry that moved to another path is no match for
// its old row, so the old path needs a delete of its own.
constexpr std::string_view put_index_entry_sql
    = "INSERT INTO local_index (path, id, kind, size, mtime_ns, inode, content_hash, conflict_of, conflict_reason)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (path) DO UPDATE SET id = excluded.id,"
      " kind = excluded.kind, size = excluded.size, mtime_ns = excluded.mtime_ns, inode = excluded.inode,"
      " content_hash = excluded.content_hash, conflict_of = excluded.conflict_of,"
      " conflict_reason = excluded.conflict_reason";
constexpr std::string_view delete_index_entry_sql = "DELETE FROM local_index WHERE path = ?1";
// Position in the journal matters: puts listed after a clear refill the tree, puts listed before
// it are lost. Clearing the remote tree also forgets its versions, so a later put of a lower
// version is inserted, with no row left to compare against.
constexpr std::string_view clear_tree_sql[3] = {
    "DELETE FROM remote_nodes",
    "DELETE FROM local_nodes",
    "DELETE FROM synced_nodes",
};

// One function serves the three trees because their texts number the parameters alike. In the
// remote tree a stored version 9 keeps its row against an incoming 8, while an incoming 9 replaces
// it; the skipped update still counts as success, so the caller cannot tell that nothing was
// written.
Result<void> put_node(sql::Statement& statement, NodeState const& node)
{
    TRY(rows::bind_uuid(statement, 1, node.id));
    TRY(rows::bind_optional_uuid(statement, 2, node.parent_id));
    TRY(statement.bind(3, std::string_view(node.name)));
    TRY(statement.bind(4, node_kind_text(node.kind)));
    TRY(rows::bind_optional_hash(statement, 5, node.content_hash));
    TRY(rows::bind_optional_uuid(statement, 6, node.revision_id));
    TRY(statement.bind(7, node.version));
    return statement.run();
}

// An id that is not stored matches no row and still succeeds.
Result<void> delete_node(sql::Statement& statement, Uuid const& id)
{
    TRY(rows::bind_uuid(statement, 1, id));
    return statement.run();
}

// Key, tag and node id are derived from the op itself. They are bound each time but take effect
// only on insert, so an op written again under the same id should keep the same three, or the
// columns would no longer describe the payload.
Result<void> put_pending_op(sql::Statement& statement, PendingOp const& op)
{
    TRY(rows::bind_uuid(statement, 1, op.id));
    TRY(statement.bind(2, std::string_view(op_key(op.op))));
    TRY(statement.bind(3, op_tag(op.op)));
    TRY(rows::bind_uuid(statement, 4, op_node_id(op.op)));
    TRY(statement.bind(5, std::string_view(serialize_op(op.op))));
    TRY(statement.bind(6, op_state_text(op.state)));
    TRY(statement.bind(7, int64_t(op.attempts)));
    TRY(statement.bind(8, op.next_attempt_at));
    TRY(statement.bind(9, op.last_error));
    TRY(statement.bind(10, op.created_at));
    TRY(statement.bind(11, op.claimed_at));
    TRY(statement.bind(12, int64_t(op.needs_replan ? 1 : 0)));
    return statement.run();
}

// Apart from the path, each column is overwritten from the entry. An absent hash or conflict field
// therefore erases the stored one, and callers must pass the complete entry, not just what
// changed.
Result<void> put_index_entry(sql::Statement& statement, LocalIndexEntry const& entry)
{
    TRY(statement.bind(1, std::string_view(entry.path)));
    TRY(rows::bind_uuid(statement, 2, entry.id));
    TRY(statement.bind(3, node_kind_text(entry.kind)));
    TRY(statement.bind(4, entry.size));
    TRY(statement.bind(5, entry.mtime_ns));
    TRY(statement.bind(6, entry.inode));
    TRY(rows::bind_optional_hash(statement, 7, entry.content_hash));
    TRY(rows::bind_optional_uuid(statement, 8, entry.conflict_of));
    TRY(statement.bind(9, entry.conflict_reason));
    return statement.run();
}

Result<void> delete_index_entry(sql::Statement& statement, std::string_view path)
{
    TRY(statement.bind(1, path));
    return statement.run();
}

// The statement in `slot`, prepared on first use and reset for each later one.
Result<sql::Statement*> reuse(sql::Database& database, sql::Statement*& slot, std::string_view sql)
{
    // SQLite refuses new bindings on a statement that has been stepped and not reset, hence the
    // reset before it is handed out again. When preparing fails the slot stays null, so a later
    // call tries again.
    if (slot)
        slot->reset();
    else
        slot = TRY(database.cached(sql));
    return slot;
}

}

// The drive:: qualifier is needed: inside the class the plain name finds this member and hides the
// free function. The same index picks slot and text, so a slot never holds another tree's
// statement.
Result<void> StoreRowWriter::put_node(Tree tree, NodeState const& node)
{
    return drive::put_node(*TRY(reuse(m_database, m_put_node[size_t(tree)], put_node_sql[size_t(tree)])), node);
}

Result<void> StoreRowWriter::delete_node(Tree tree, Uuid const& id)
{
    return drive::delete_node(*TRY(reuse(m_database, m_delete_node[size_t(tree)], delete_node_sql[size_t(tree)])), id);
}

Result<void> StoreRowWriter::put_index_entry(LocalIndexEntry const& entry)
{
    return drive::put_index_entry(*TRY(reuse(m_database, m_put_index_entry, put_index_entry_sql)), entry);
}

Result<void> StoreRowWriter::delete_index_entry(std::string_view path)
{
    return drive::delete_index_entry(*TRY(reuse(m_database, m_delete_index_entry, delete_index_entry_sql)), path);
}

// The empty StoreRows has no callback and counts no puts, so only the journal is written.
Result<void> Store::apply(StoreCommit commit) { return apply(std::move(commit), StoreRows {}); }

// Takes the commit by value because the loop below releases ops and entries as it goes. Example:
// two handles load generation 41; the first commit raises it to 42, the second finds no row with
// 41 and gets StoreChanged, so its caller has to load and plan again.
Result<void> Store::apply(StoreCommit commit, StoreRows const& rows)
{
    // Puts are counted over the three trees together: 60,000 journaled and 40,000 announced by
    // `rows` reach the bulk limit of 100,000. Index entries do not count.
    size_t node_puts = size_t(std::count_if(commit.changes.begin(), commit.changes.end(),
        [](StoreChange const& change) { return std::holds_alternative<changes::PutNode>(change); }))
        + rows.node_puts;
    bool bulk = node_puts >= bulk_nodes;
    // A negative cache_size is read by SQLite as KiB, a positive one as pages.
    if (bulk)
        TRY(m_database.exec("PRAGMA cache_size = -" + std::to_string(bulk_page_cache_kib)));
    // Back to the usual size once the transaction has ended either way (declared before it);
    // lowering the size lets the pages beyond it go.
    struct CacheRestore {
        // Null for a commit that is not bulk, which turns the destructor into a no-op.
        sql::Database* database;
        int kib;
        ~CacheRestore()
        {
            // A destructor has no way to return the error, and the cache size affects speed, not
            // what is stored.
            if (database)
                (void)database->exec("PRAGMA cache_size = -" + std::to_string(kib));
        }
    } restore_cache { bulk ? &m_database : nullptr, page_cache_kib };
    // Deferred, but its first statement writes, so the write lock is taken (or waited for)
    // before anything is read and no stale read can make the commit fail.
    auto transaction = TRY(sql::Transaction::begin(m_database, sql::TransactionKind::Deferred));
    // Comparing and raising in one statement leaves no gap in which another handle could commit
    // between the two.
    auto* raise = TRY(m_database.cached(
        "UPDATE store_identity SET generation = generation + 1 WHERE singleton = 1 AND generation = ?1"));
    TRY(raise->bind(1, commit.generation));
    TRY(raise->run());
    // Must directly follow the update, since the count is that of the latest write statement. A
    // missing identity row also gives 0 and is reported as StoreChanged.
    if (m_database.changes() == 0)
        return fail(CoreError::store_changed());
    // A bootstrap is a million PutNodes: their statements are looked up once per commit.
    std::array<sql::Statement*, 3> put_node_statements {};
    // List order decides the result when several changes touch the same row: the last one stands,
    // except where a version or used_at rule holds it back.
    for (auto& change : commit.changes) {
        if (auto const* put = std::get_if<changes::PutNode>(&change)) {
            auto& statement = put_node_statements[size_t(put->tree)];
            if (statement)
                statement->reset();
            else
                statement = TRY(m_database.cached(put_node_sql[size_t(put->tree)]));
            TRY(put_node(*statement, put->node));
            continue;
        }
        TRY(apply_change(change));
        // A first plan of a large drive commits a copy of every op it queued: each copy goes
        // once written, so SQLite's pages take the copies' place instead of adding to them.
        if (auto* put = std::get_if<changes::PutPendingOp>(&change))
            put->op.reset();
        else if (auto* put = std::get_if<changes::PutIndexEntry>(&change))
            put->entry.reset();
    }
    // Runs after the journal, so a ClearTree in the journal empties the tree before the callback
    // fills it. The callback must pass on the errors of the writer's calls: one it swallows does
    // not stop the commit.
    if (rows.write) {
        StoreRowWriter writer(m_database);
        TRY(rows.write(writer));
    }
    return transaction.commit();
}

// Begins no transaction of its own. Changes that need more than one statement, such as the read
// and write of AddStats, rely on the one apply() holds.
Result<void> Store::apply_change(StoreChange const& change)
{
    return std::visit(
        Overloaded {
            [&](changes::AddStats const& add) -> Result<void> {
                int64_t day = stats_day(add.at);
                auto* select = TRY(m_database.cached("SELECT counts FROM sync_stats WHERE day = ?1"));
                Counts sum;
                {
                    // The inner scope ends the read before the same row is written. The text is
                    // parsed inside it because a column's text is valid only until its statement
                    // is stepped or reset.
                    rows::ResetGuard guard(select);
                    TRY(select->bind(1, day));
                    // Without a row for the day, `sum` stays as constructed and the day starts
                    // with just the added counts. Stored counts that do not parse fail the whole
                    // commit.
                    if (TRY(select->step()))
                        sum = TRY(deserialize_counts(TRY(select->column_text_view(0))));
                }
                sum += add.counts;
                auto* upsert = TRY(m_database.cached(
                    "INSERT INTO sync_stats VALUES (?1, ?2) ON CONFLICT(day) DO UPDATE SET counts = excluded.counts"));
                TRY(upsert->bind(1, day));
                TRY(upsert->bind(2, std::string_view(serialize_counts(sum))));
                return upsert->run();
            },
            [&](changes::PutNode const& put) -> Result<void> {
                // The loop in apply() writes node puts itself and skips this call, but the visitor
                // still needs a case for the type.
                return put_node(*TRY(m_database.cached(put_node_sql[size_t(put.tree)])), put.node);
            },
            [&](changes::DeleteNode const& remove) -> Result<void> {
                return delete_node(*TRY(m_database.cached(delete_node_sql[size_t(remove.tree)])), remove.id);
            },
            [&](changes::DeleteNodeUpToVersion const& remove) -> Result<void> {
                auto* statement = TRY(m_database.cached(delete_node_up_to_version_sql[size_t(remove.tree)]));
                TRY(rows::bind_uuid(*statement, 1, remove.id));
                TRY(statement->bind(2, remove.version));
                return statement->run();
            },
            [&](changes::ClearTree const& clear) -> Result<void> {
                return TRY(m_database.cached(clear_tree_sql[size_t(clear.tree)]))->run();
            },
            [&](changes::SetCursor const& set) -> Result<void> {
                auto* statement = TRY(m_database.cached(
                    "INSERT INTO sync_state (namespace_id, cursor) VALUES (?1, ?2)"
                    " ON CONFLICT (namespace_id) DO UPDATE SET cursor = excluded.cursor"));
                // The namespace comes from the handle's identity, not from the change. The cursor
                // is replaced whatever its old value, so it can also move backwards.
                TRY(rows::bind_uuid(*statement, 1, m_identity.namespace_id));
                TRY(statement->bind(2, set.cursor));
                return statement->run();
            },
            [&](changes::PutPendingOp const& put) -> Result<void> {
                // apply() empties the pointer once the op is written, so a change that has been
                // applied cannot be applied again.
                if (!put.op)
                    return fail(CoreError::invalid_value("a pending op change without its op"));
                auto* statement = TRY(m_database.cached(
                    "INSERT INTO pending_ops (id, dedupe_key, kind, node_id, payload, state, attempts, next_attempt_at,"
                    " last_error, created_at, claimed_at, needs_replan)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
                    " ON CONFLICT (id) DO UPDATE SET payload = excluded.payload, state = excluded.state,"
                    " attempts = excluded.attempts, next_attempt_at = excluded.next_attempt_at,"
                    " last_error = excluded.last_error, claimed_at = excluded.claimed_at,"
                    " needs_replan = excluded.needs_replan"));
                return put_pending_op(*statement, *put.op);
            },
            [&](changes::DeletePendingOp const& remove) -> Result<void> {
                auto* statement = TRY(m_database.cached("DELETE FROM pending_ops WHERE id = ?1"));
                TRY(rows::bind_uuid(*statement, 1, remove.id));
                return statement->run();
            },
            [&](changes::PutIndexEntry const& put) -> Result<void> {
                if (!put.entry)
                    return fail(CoreError::invalid_value("an index change without its entry"));
                return put_index_entry(*TRY(m_database.cached(put_index_entry_sql)), *put.entry);
            },
            [&](changes::DeleteIndexEntry const& remove) -> Result<void> {
                return delete_index_entry(*TRY(m_database.cached(delete_index_entry_sql)), remove.path);
            },
            [&](changes::ClearIndex const&) -> Result<void> {
                return TRY(m_database.cached("DELETE FROM local_index"))->run();
            },
            [&](changes::PutPin const& put) -> Result<void> {
                // With a stored used_at of 500, an incoming 300 leaves 500 and an incoming 800
                // moves it to 800. Changing a pin's kind takes a DeletePin followed by a PutPin.
                auto* statement = TRY(m_database.cached(
                    "INSERT INTO pins (node_id, kind, created_at, used_at) VALUES (?1, ?2, ?3, ?4)"
                    " ON CONFLICT (node_id) DO UPDATE SET used_at = MAX(pins.used_at, excluded.used_at)"));
                TRY(rows::bind_uuid(*statement, 1, put.node_id));
                TRY(statement->bind(2, pin_kind_text(put.kind)));
                TRY(statement->bind(3, put.created_at));
                TRY(statement->bind(4, put.used_at));
                return statement->run();
            },
            [&](changes::DeletePin const& remove) -> Result<void> {
                auto* statement = TRY(m_database.cached("DELETE FROM pins WHERE node_id = ?1"));
                TRY(rows::bind_uuid(*statement, 1, remove.node_id));
                return statement->run();
            },
            [&](changes::DeleteImport const& remove) -> Result<void> {
                // Imports, discards and held nodes have only a delete among the changes: a journal
                // can remove such rows, not add them.
                auto* statement = TRY(m_database.cached("DELETE FROM imports WHERE id = ?1"));
                TRY(rows::bind_uuid(*statement, 1, remove.id));
                return statement->run();
            },
            [&](changes::DeleteDiscard const& remove) -> Result<void> {
                auto* statement = TRY(m_database.cached("DELETE FROM discards WHERE node_id = ?1"));
                TRY(rows::bind_uuid(*statement, 1, remove.node_id));
                return statement->run();
            },
            [&](changes::DeleteHeldNode const& remove) -> Result<void> {
                auto* statement = TRY(m_database.cached("DELETE FROM held_nodes WHERE node_id = ?1"));
                TRY(rows::bind_uuid(*statement, 1, remove.node_id));
                return statement->run();
            },
            [&](changes::SetDriveFolder const& set) -> Result<void> {
                // The constant key 1 makes each write land on the same row. Device and inode are
                // replaced together, so the pair always belongs to one folder.
                auto* statement = TRY(m_database.cached(
                    "INSERT INTO drive_folder (singleton, device, inode) VALUES (1, ?1, ?2)"
                    " ON CONFLICT (singleton) DO UPDATE SET device = excluded.device, inode = excluded.inode"));
                TRY(statement->bind(1, set.folder.device));
                TRY(statement->bind(2, set.folder.inode));
                return statement->run();
            },
        },
        change);
}

}
