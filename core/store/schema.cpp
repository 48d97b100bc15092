#include "core/store/schema.h"

#include <array>
#include <string_view>

namespace drive {

namespace {

// The statements of step N take the file from version N-1 to N. They are a file format: a
// file written at any version must reach exactly the form a new file gets, so never edit a
// step; add a new one.
constexpr std::array<std::string_view, store_schema_version> steps = {
    // 1: the three trees, the first queue and the change-feed cursor.
    R"sql(
CREATE TABLE remote_nodes (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, kind TEXT NOT NULL, content_hash TEXT, revision_id TEXT, version INTEGER NOT NULL);
CREATE TABLE local_nodes (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, kind TEXT NOT NULL, content_hash TEXT, revision_id TEXT, version INTEGER NOT NULL);
CREATE TABLE synced_nodes (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, kind TEXT NOT NULL, content_hash TEXT, revision_id TEXT, version INTEGER NOT NULL);
CREATE TABLE pending_ops (id TEXT PRIMARY KEY, dedupe_key TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL, last_error TEXT, created_at INTEGER NOT NULL);
CREATE INDEX pending_ops_due_idx ON pending_ops (next_attempt_at);
CREATE TABLE sync_state (namespace_id TEXT PRIMARY KEY, cursor INTEGER NOT NULL);
)sql",
    // 2: the identity row, and the queue with states and a node id per op. The node id is the
    // op's own: node.id, id, local.id of an adopt, remote.id of a conflict copy. A row that
    // names no node (or is not JSON) could never be loaded; it is dropped rather than left to
    // fail this step, which would make the file unopenable.
    R"sql(
CREATE TABLE store_identity (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), server TEXT NOT NULL, account_id TEXT NOT NULL, namespace_id TEXT NOT NULL, generation INTEGER NOT NULL DEFAULT 0);
CREATE TABLE pending_ops_next (id TEXT PRIMARY KEY, dedupe_key TEXT NOT NULL, kind TEXT NOT NULL, node_id TEXT NOT NULL, payload TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'in_flight', 'unresolved')), needs_replan INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL, last_error TEXT, created_at INTEGER NOT NULL, claimed_at INTEGER);
INSERT INTO pending_ops_next (id, dedupe_key, kind, node_id, payload, attempts, next_attempt_at, last_error, created_at)
SELECT id, dedupe_key, kind, node_id, payload, attempts, next_attempt_at, last_error, created_at FROM (
    SELECT id, dedupe_key, kind, payload, attempts, next_attempt_at, last_error, created_at,
        CASE WHEN json_valid(payload) THEN COALESCE(
            json_extract(payload, '$.node.id'),
            json_extract(payload, '$.id'),
            CASE WHEN json_extract(payload, '$.type') = 'adopt' THEN json_extract(payload, '$.local.id') END,
            json_extract(payload, '$.remote.id')) END AS node_id
    FROM pending_ops)
WHERE node_id IS NOT NULL;
DROP TABLE pending_ops;
ALTER TABLE pending_ops_next RENAME TO pending_ops;
CREATE UNIQUE INDEX pending_ops_pending_key_uq ON pending_ops (dedupe_key) WHERE state = 'pending';
CREATE UNIQUE INDEX pending_ops_active_node_uq ON pending_ops (node_id) WHERE state <> 'pending';
)sql",
    // 3: the local index.
    R"sql(
CREATE TABLE local_index (path TEXT PRIMARY KEY, id TEXT NOT NULL, kind TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER, content_hash TEXT, conflict_of TEXT, conflict_reason TEXT);
CREATE INDEX local_index_id_idx ON local_index (id);
)sql",
    // 4: pins, imports, discards and held nodes.
    R"sql(
CREATE TABLE pins (node_id TEXT PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('pinned', 'cached')), created_at INTEGER NOT NULL, used_at INTEGER NOT NULL);
CREATE TABLE imports (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL, name TEXT NOT NULL, source TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE discards (node_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
CREATE TABLE held_nodes (node_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
)sql",
    // 5: pins may also exclude a folder.
    R"sql(
CREATE TABLE pins_next (node_id TEXT PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('pinned', 'cached', 'excluded')), created_at INTEGER NOT NULL, used_at INTEGER NOT NULL);
INSERT INTO pins_next (node_id, kind, created_at, used_at) SELECT node_id, kind, created_at, used_at FROM pins;
DROP TABLE pins;
ALTER TABLE pins_next RENAME TO pins;
)sql",
    // 6: daily statistics.
    R"sql(
CREATE TABLE sync_stats (day INTEGER PRIMARY KEY, counts TEXT NOT NULL);
CREATE TABLE sync_stats_state (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), last_full_sync INTEGER);
INSERT INTO sync_stats_state (singleton, last_full_sync) VALUES (1, NULL);
)sql",
    // 7: import options.
    R"sql(
ALTER TABLE imports ADD COLUMN folders TEXT NOT NULL DEFAULT '[]';
ALTER TABLE imports ADD COLUMN keep INTEGER NOT NULL DEFAULT 1;
ALTER TABLE imports ADD COLUMN replaces INTEGER NOT NULL DEFAULT 0;
)sql",
    // 8: the identity of the folder the synced tree was last seen in. A file of an earlier
    // version has none until its next scan records the folder found then.
    R"sql(
CREATE TABLE drive_folder (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), device INTEGER NOT NULL, inode INTEGER NOT NULL);
)sql",
};

}

Result<void> migrate_store_schema(sql::Database& database, int64_t target)
{
    if (target > store_schema_version)
        target = store_schema_version;
    int64_t version = TRY(database.user_version());
    if (version < 0 || version >= target)
        return {};
    for (int64_t step = version + 1; step <= target; ++step) {
        auto transaction = TRY(sql::Transaction::begin(database, sql::TransactionKind::Immediate));
        // Another connection may have run this step since the version was read.
        int64_t current = TRY(database.user_version());
        if (current < 0 || current >= step) {
            transaction.rollback();
            continue;
        }
        TRY(database.exec(steps[size_t(step - 1)]));
        TRY(database.set_user_version(step));
        TRY(transaction.commit());
    }
    return {};
}

}
