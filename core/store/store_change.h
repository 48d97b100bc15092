#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/fs/folder_identity.h"
#include "core/model/node.h"
#include "core/model/op.h"
#include "core/store/snapshot.h"
#include "core/util/result.h"
#include "core/util/sqlite.h"

namespace drive {

// The durable changes an engine operation journals while it works on its snapshot, applied
// by Store::apply in list order. Their order is the variant index; never reorder.
namespace changes {
// Adds the counters to the statistics day of `at` (ms), saturating.
struct AddStats {
    int64_t at = 0;
    Counts counts;
};
// Inserts or replaces the node. In the remote tree a stored row with a higher version wins.
struct PutNode {
    Tree tree = Tree::Remote;
    NodeState node;
};
struct DeleteNode {
    Tree tree = Tree::Remote;
    Uuid id;
};
// Deletes the node only while its stored version is at most `version`.
struct DeleteNodeUpToVersion {
    Tree tree = Tree::Remote;
    Uuid id;
    int64_t version = 0;
};
struct ClearTree {
    Tree tree = Tree::Remote;
};
// The change-feed cursor of the store's own namespace.
struct SetCursor {
    int64_t cursor = 0;
};
// Inserts the op, or updates an existing one's payload, state, attempts, times, error and
// re-plan flag; its key, tag, node id and creation time stay as first written.
struct PutPendingOp {
    std::unique_ptr<PendingOp> op;
};
struct DeletePendingOp {
    Uuid id;
};
// Inserts or replaces the entry at its path.
struct PutIndexEntry {
    std::unique_ptr<LocalIndexEntry> entry;
};
struct DeleteIndexEntry {
    std::string path;
};
struct ClearIndex { };
// Inserts the pin; an existing pin keeps its kind and creation time and only moves its
// used_at forward.
struct PutPin {
    Uuid node_id;
    PinKind kind = PinKind::Pinned;
    int64_t created_at = 0;
    int64_t used_at = 0;
};
struct DeletePin {
    Uuid node_id;
};
struct DeleteImport {
    Uuid id;
};
struct DeleteDiscard {
    Uuid node_id;
};
struct DeleteHeldNode {
    Uuid node_id;
};
// Records the folder the drive's trees now describe, replacing the one recorded before.
struct SetDriveFolder {
    FolderIdentity folder;
};
}

using StoreChange = std::variant<changes::AddStats, changes::PutNode, changes::DeleteNode,
    changes::DeleteNodeUpToVersion, changes::ClearTree, changes::SetCursor, changes::PutPendingOp,
    changes::DeletePendingOp, changes::PutIndexEntry, changes::DeleteIndexEntry, changes::ClearIndex,
    changes::PutPin, changes::DeletePin, changes::DeleteImport, changes::DeleteDiscard, changes::DeleteHeldNode,
    changes::SetDriveFolder>;

// What Store::apply takes: the journal and the generation of the snapshot it was computed
// from. Deleting or updating something that is not stored is no error.
struct StoreCommit {
    std::vector<StoreChange> changes;
    int64_t generation = 0;
};

// Writes node and index rows straight into the transaction of Store::apply, with the rules of
// the matching StoreChange. Made only by Store::apply, for one commit; what it wrote is
// committed with the journal or not at all.
class StoreRowWriter {
public:
    explicit StoreRowWriter(sql::Database& database)
        : m_database(database)
    {
    }

    Result<void> put_node(Tree tree, NodeState const& node);
    Result<void> delete_node(Tree tree, Uuid const& id);
    Result<void> put_index_entry(LocalIndexEntry const& entry);
    Result<void> delete_index_entry(std::string_view path);

private:
    sql::Database& m_database;
    // Each kind of row's statement, looked up on first use: a first scan writes a row per
    // file.
    std::array<sql::Statement*, 3> m_put_node {};
    std::array<sql::Statement*, 3> m_delete_node {};
    sql::Statement* m_put_index_entry = nullptr;
    sql::Statement* m_delete_index_entry = nullptr;
};

// Rows a commit writes after its journal, one at a time as `write` produces them: for a change
// set so large that a journal of copies would double what is held (a first scan records the
// whole local tree and index).
struct StoreRows {
    size_t node_puts = 0; // at most this many put_node calls; sizes the page cache as journaled puts do
    std::function<Result<void>(StoreRowWriter&)> write;
};

}
