#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/model/node.h"
#include "core/model/op.h"
#include "core/store/snapshot.h"
#include "core/store/store_change.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

// The working set of one engine transaction: what a load read, changed in memory, with every
// change also journaled as the StoreChange that makes the store match. Owned by one operation on
// one thread; never shared.
namespace drive {

// What an executed op, an import step or an eviction hands back to be recorded. Each list keeps
// its producer's order.
struct WriteSet {
    std::vector<std::pair<Tree, NodeState>> node_puts;
    std::vector<std::pair<Tree, Uuid>> node_deletes;
    std::vector<LocalIndexEntry> index_puts;
    std::vector<std::string> index_deletes;

    void put_node(Tree tree, NodeState node) { node_puts.emplace_back(tree, std::move(node)); }
    void delete_node(Tree tree, Uuid id) { node_deletes.emplace_back(tree, id); }
    void put_index_entry(LocalIndexEntry entry) { index_puts.push_back(std::move(entry)); }
    void delete_index_entry(std::string path) { index_deletes.push_back(std::move(path)); }
    bool empty() const { return node_puts.empty() && node_deletes.empty() && index_puts.empty() && index_deletes.empty(); }
};

struct EngineScope {
    EngineScope() = default;
    EngineScope(EngineScope&&) = default;
    EngineScope& operator=(EngineScope&&) = default;
    EngineScope(EngineScope const&) = delete;
    EngineScope& operator=(EngineScope const&) = delete;

    std::optional<std::array<NodeMap, 3>> trees; // present only when loaded with trees
    std::optional<LocalIndex> index;              // present only when loaded with trees
    std::vector<Import> imports;                  // created_at, id order
    std::vector<Uuid> discards;                   // created_at, node id order
    std::vector<StoreChange> changes;             // the journal, in the order made
    int64_t generation = 0;
    int64_t cursor = 0;
    // The queue in ascending id order. Change it only through the scope functions below: they
    // keep `op_ids_by_node` in step and journal every change.
    std::map<Uuid, PendingOp> ops;
    // Ids of the queued ops of each node, ascending; lets a queue step look at one node's ops
    // instead of walking the whole queue.
    std::map<Uuid, std::set<Uuid>> op_ids_by_node;
    // Every op as (next_attempt_at, created_at, id): the order a claim takes due ops in, so a
    // claim looks only at ops that are due.
    std::set<std::tuple<int64_t, int64_t, Uuid>> due_order;
    PinMap pins;
    std::set<Uuid> held;
};

// Takes the snapshot over; the journal starts empty.
EngineScope scope_from_snapshot(StoreSnapshot snapshot);

// The queue part of a scope, which an engine keeps between its transactions so that a queue
// step does not re-read and re-parse every queued op.
struct QueueCache {
    int64_t generation = 0; // the store generation the queue belongs to
    std::map<Uuid, PendingOp> ops;
    std::map<Uuid, std::set<Uuid>> op_ids_by_node;
    std::set<std::tuple<int64_t, int64_t, Uuid>> due_order;
};
QueueCache take_queue(EngineScope& scope, int64_t generation);
void restore_queue(EngineScope& scope, QueueCache cache);
// The journal and the generation to hand to Store::apply; the rest of the scope is dropped.
std::pair<std::vector<StoreChange>, int64_t> scope_into_changes(EngineScope scope);

// InvalidValue "trees are not loaded in this scope" without trees.
Result<NodeMap> scope_tree(EngineScope const& scope, Tree tree);
// InvalidValue "index is not loaded in this scope" without trees.
Result<LocalIndex*> scope_index(EngineScope& scope);
// Copies of every op ordered by created_at, then id.
std::vector<PendingOp> scope_list_ops(EngineScope const& scope);
// (pinned ids, cached ids), each ascending.
std::pair<std::vector<Uuid>, std::vector<Uuid>> pin_ids_by_kind(PinMap const& pins);

// Tree rules shared by scopes and the view: in the remote tree a stored node with a higher
// version wins over a put; a removal drops the node only when `version` is at least its own.
void tree_put(NodeMap& tree, Tree which, NodeState node);
void tree_remove_up_to_version(NodeMap& tree, Uuid const& id, int64_t version);

// Node and index changes: the in-memory maps change only when the scope holds them; the change
// is always journaled.
void scope_put_node(EngineScope& scope, Tree tree, NodeState node);
void scope_delete_node(EngineScope& scope, Tree tree, Uuid const& id);
void scope_delete_node_up_to_version(EngineScope& scope, Tree tree, Uuid const& id, int64_t version);
void scope_clear_tree(EngineScope& scope, Tree tree);
// Makes the tree equal to `nodes`, journaling only what differs; returns the number of changes.
Result<uint64_t> scope_replace_tree(EngineScope& scope, Tree tree, std::vector<NodeState> const& nodes);
void scope_set_cursor(EngineScope& scope, int64_t cursor);
void scope_set_drive_folder(EngineScope& scope, FolderIdentity const& folder);
void scope_put_index_entry(EngineScope& scope, LocalIndexEntry entry);
void scope_delete_index_entry(EngineScope& scope, std::string const& path);
// Index deletes, index puts, node deletes, node puts; each list in its order.
void scope_apply_write_set(EngineScope& scope, WriteSet const& write_set);

void scope_put_pin(EngineScope& scope, Pin const& pin);
// Journals only when a pin was there.
void scope_delete_pin(EngineScope& scope, Uuid const& node_id);
// Always journals, also for an unknown id.
void scope_delete_import(EngineScope& scope, Uuid const& id);
// DeleteDiscard always; DeleteHeldNode only when the node was held.
void scope_release_node(EngineScope& scope, Uuid const& node_id);
// Journals AddStats for a transfer op or a conflict, at `at` (ms).
void scope_add_op_stats(EngineScope& scope, Uuid const& op_id, uint64_t bytes, bool conflict, int64_t at);

// The queue.
void scope_put_op(EngineScope& scope, PendingOp op);
std::optional<PendingOp> remove_op_entry(EngineScope& scope, Uuid const& id);
// Removes the op and flags every pending op of its node needs_replan. NotFound "pending op <id>".
Result<void> scope_update_op(EngineScope& scope, Uuid const& id);
inline Result<void> scope_finish_op(EngineScope& scope, Uuid const& id) { return scope_update_op(scope, id); }
inline Result<void> scope_finish_op_any(EngineScope& scope, Uuid const& id) { return scope_update_op(scope, id); }
// The first pending op in id order whose key is `key`; busy ops are never found.
PendingOp const* scope_find_op_by_key(EngineScope const& scope, std::string_view key);
// Queues `op` unless equal work is queued or running; returns the id that stands for it.
Uuid scope_queue_op(EngineScope& scope, Op const& op, int64_t now);
// As scope_queue_op, but without `may_add` only an op that takes the place of queued work of
// its node is queued (one with its key, or one waiting behind a busy op of the node): none
// when `op` would be new work.
std::optional<Uuid> scope_queue_op_if(EngineScope& scope, Op const& op, int64_t now, bool may_add);
// True when a claim at `now` could take the op: due, its node not held, and not held back by
// another op of its node or a pending re-plan.
bool scope_op_ready(EngineScope const& scope, PendingOp const& entry, int64_t now);
// At most `limit` copies from `entries` (in the caller's order), at most one per node; `taken`
// carries the nodes already chosen.
std::vector<PendingOp> scope_ops_matching(std::vector<PendingOp const*> const& entries, std::set<Uuid>& taken, size_t limit);

// Engine queue steps behind claim_due_ops, complete_op, record_op_*, defer_op and the rest.
std::vector<PendingOp> scope_claim_ops(EngineScope& scope, int64_t now, uint32_t limit);
// NotFound "pending op <id>"; InvalidValue "op <id> is not in flight".
Result<void> scope_complete_op(EngineScope& scope, Uuid const& id);
Result<int64_t> scope_fail_op(EngineScope& scope, Uuid const& id, std::string const& message, int64_t now);
Result<void> scope_defer_op(EngineScope& scope, Uuid const& id, int64_t at, std::string const& message);
uint64_t scope_unclaim_all(EngineScope& scope);
uint64_t scope_retry_now(EngineScope& scope, int64_t now);
std::optional<int64_t> scope_next_retry_at(EngineScope const& scope);
// Removes every unresolved op that is neither in `wanted` (ascending: the unresolved ops a
// planned op equals) nor in `kept`: planning no longer asks for that work, and a waiting retry
// would otherwise hold its node's newer ops back for good. Returns how many.
uint64_t scope_drop_unwanted_unresolved(EngineScope& scope, std::vector<Uuid> const& wanted, std::set<Uuid> const& kept);
// Removes every pending op not in `planned` (ascending): the ids that stood for the ops of a
// plan. Returns how many.
uint64_t scope_drop_unmarked_ops(EngineScope& scope, std::vector<Uuid> const& planned);
// Removes every op of the node that is not in flight; returns how many.
uint64_t scope_drop_node_ops(EngineScope& scope, Uuid const& node_id);

// The wait after the n-th failure: 1 s doubling, at most one hour.
int64_t retry_delay_ms(uint32_t attempts);

}
