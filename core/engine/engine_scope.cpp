/*
 * Keeps a working copy of a store snapshot in which functions edit the data and append matching
 * changes to scope.changes, the journal. scope_from_snapshot builds the scope, the edits follow,
 * and scope_into_changes hands over the journal with the generation the snapshot had. Trees and
 * index are optional: when they are not loaded, edits to them are only journalled. The queue lives
 * in three containers that must agree: ops by id, op ids by node, and the due order. scope_put_op
 * and remove_op_entry keep them in step, so single entries should be changed through those two.
 */
#include "core/engine/engine_scope.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace drive {

namespace {

// The enum value is used directly as the index into scope.trees, so the order of Tree and of the
// loaded trees must match.
size_t tree_slot(Tree tree) { return static_cast<size_t>(tree); }

// Null when the scope was loaded without trees; callers then journal the change and skip the copy
// in memory.
NodeMap* loaded_tree(EngineScope& scope, Tree tree)
{
    return scope.trees ? &(*scope.trees)[tree_slot(tree)] : nullptr;
}

// ErrorTextsNameTheOp checks for this wording and the id.
CoreError op_not_found(Uuid const& id) { return CoreError::not_found("pending op " + id.to_string()); }

bool is_file_node(NodeState const& node) { return node.kind == NodeKind::File; }

// Caps at INT64_MAX, since a plain cast of a larger count would turn negative.
int64_t byte_count(uint64_t bytes) { return static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)); }

}

// Takes the snapshot apart by moving and derives the two side indexes of the queue, which the
// snapshot does not carry.
EngineScope scope_from_snapshot(StoreSnapshot snapshot)
{
    EngineScope scope;
    scope.trees = std::move(snapshot.trees);
    scope.index = std::move(snapshot.index);
    scope.imports = std::move(snapshot.imports);
    scope.discards = std::move(snapshot.discards);
    scope.generation = snapshot.generation;
    scope.cursor = snapshot.cursor;
    scope.pins = std::move(snapshot.pins);
    scope.held = std::move(snapshot.held_nodes);
    for (auto& entry : snapshot.pending_ops) {
        // Copied first, and both side indexes are filled before the entry is moved into ops below.
        Uuid id = entry.id;
        scope.op_ids_by_node[op_node_id(entry.op)].insert(id);
        scope.due_order.emplace(entry.next_attempt_at, entry.created_at, id);
        scope.ops.insert_or_assign(id, std::move(entry));
    }
    return scope;
}

// Moves the queue out so that a later scope can have it back without rebuilding it. The generation
// says which store state the queue belongs to.
QueueCache take_queue(EngineScope& scope, int64_t generation)
{
    QueueCache cache;
    cache.generation = generation;
    cache.ops = std::move(scope.ops);
    cache.op_ids_by_node = std::move(scope.op_ids_by_node);
    cache.due_order = std::move(scope.due_order);
    // A moved-from container has unspecified contents, so all three are cleared to leave the scope
    // with an empty but consistent queue.
    scope.ops.clear();
    scope.op_ids_by_node.clear();
    scope.due_order.clear();
    return cache;
}

// Replaces the scope's whole queue without journalling anything. The cache's generation is not
// looked at here, so matching it to the scope is up to the caller.
void restore_queue(EngineScope& scope, QueueCache cache)
{
    scope.ops = std::move(cache.ops);
    scope.op_ids_by_node = std::move(cache.op_ids_by_node);
    scope.due_order = std::move(cache.due_order);
}

// Consumes the scope; anything else needed from it has to be read before.
std::pair<std::vector<StoreChange>, int64_t> scope_into_changes(EngineScope scope)
{
    return { std::move(scope.changes), scope.generation };
}

// Returns a copy, so later edits to the scope do not show in it.
Result<NodeMap> scope_tree(EngineScope const& scope, Tree tree)
{
    if (!scope.trees)
        return fail(CoreError::invalid_value("trees are not loaded in this scope"));
    return (*scope.trees)[tree_slot(tree)];
}

// The pointer leads into the scope itself: edits through it are not journalled, and it is valid
// only while the scope stays in place with its index loaded.
Result<LocalIndex*> scope_index(EngineScope& scope)
{
    if (!scope.index)
        return fail(CoreError::invalid_value("index is not loaded in this scope"));
    return &*scope.index;
}

std::vector<PendingOp> scope_list_ops(EngineScope const& scope)
{
    std::vector<PendingOp> list;
    list.reserve(scope.ops.size());
    for (auto const& [id, entry] : scope.ops)
        list.push_back(entry);
    // Oldest first. The stable sort keeps ops with the same creation time in the order of
    // scope.ops, so the result is repeatable.
    std::stable_sort(list.begin(), list.end(), [](PendingOp const& a, PendingOp const& b) { return a.created_at < b.created_at; });
    return list;
}

// Pinned ids come first in the pair and cached ids second; a pin of another kind goes into
// neither.
std::pair<std::vector<Uuid>, std::vector<Uuid>> pin_ids_by_kind(PinMap const& pins)
{
    std::pair<std::vector<Uuid>, std::vector<Uuid>> result;
    for (auto const& [id, pin] : pins) {
        if (pin.kind == PinKind::Pinned)
            result.first.push_back(id);
        else if (pin.kind == PinKind::Cached)
            result.second.push_back(id);
    }
    return result;
}

// Inserts or overwrites a node. In the remote tree a node never gives way to an older version, so
// replayed feed pages do no harm: with version 5 held, version 4 is ignored while another 5
// overwrites.
void tree_put(NodeMap& tree, Tree which, NodeState node)
{
    auto found = tree.find(node.id);
    if (found == tree.end()) {
        // The id is copied because the node it belongs to is moved in the next call.
        Uuid id = node.id;
        tree.emplace(id, std::move(node));
        return;
    }
    if (which == Tree::Remote && found->second.version > node.version)
        return;
    found->second = std::move(node);
}

// The counterpart of the version rule in tree_put: a removal at version 4 erases versions up to 4
// and leaves 5. An unknown id is ignored.
void tree_remove_up_to_version(NodeMap& tree, Uuid const& id, int64_t version)
{
    auto found = tree.find(id);
    if (found != tree.end() && version >= found->second.version)
        tree.erase(found);
}

// The journal gets its own copy before the node is moved on, and it records the put even when
// tree_put then ignores the node as older.
void scope_put_node(EngineScope& scope, Tree tree, NodeState node)
{
    scope.changes.emplace_back(changes::PutNode { tree, node });
    if (auto* map = loaded_tree(scope, tree))
        tree_put(*map, tree, std::move(node));
}

// Deletes whatever version is held, unlike scope_delete_node_up_to_version.
void scope_delete_node(EngineScope& scope, Tree tree, Uuid const& id)
{
    scope.changes.emplace_back(changes::DeleteNode { tree, id });
    if (auto* map = loaded_tree(scope, tree))
        map->erase(id);
}

void scope_delete_node_up_to_version(EngineScope& scope, Tree tree, Uuid const& id, int64_t version)
{
    scope.changes.emplace_back(changes::DeleteNodeUpToVersion { tree, id, version });
    if (auto* map = loaded_tree(scope, tree))
        tree_remove_up_to_version(*map, id, version);
}

void scope_clear_tree(EngineScope& scope, Tree tree)
{
    scope.changes.emplace_back(changes::ClearTree { tree });
    if (auto* map = loaded_tree(scope, tree))
        map->clear();
}

// Turns the tree into the given nodes by journalling only the differences, and returns how many
// there were. Four new nodes and one stale one give 4 puts + 1 delete = 5; an identical list gives
// 0.
Result<uint64_t> scope_replace_tree(EngineScope& scope, Tree tree, std::vector<NodeState> const& nodes)
{
    if (!scope.trees)
        return fail(CoreError::invalid_value("trees are not loaded in this scope"));
    // A copy, because the puts and deletes below change the loaded tree while this one is compared
    // and walked.
    NodeMap before = (*scope.trees)[tree_slot(tree)];
    std::set<Uuid> given;
    uint64_t count = 0;
    for (auto const& node : nodes) {
        given.insert(node.id);
        auto found = before.find(node.id);
        if (found != before.end() && found->second == node)
            continue;
        scope_put_node(scope, tree, node);
        ++count;
    }
    // Whatever was there before and is not in the list goes. An empty list therefore deletes the
    // nodes one by one.
    for (auto const& [id, node] : before) {
        if (given.contains(id))
            continue;
        scope_delete_node(scope, tree, id);
        ++count;
    }
    return count;
}

void scope_set_cursor(EngineScope& scope, int64_t cursor)
{
    scope.cursor = cursor;
    scope.changes.emplace_back(changes::SetCursor { cursor });
}

// Only journalled: the scope keeps no copy, so the new folder cannot be read back from it.
void scope_set_drive_folder(EngineScope& scope, FolderIdentity const& folder)
{
    scope.changes.emplace_back(changes::SetDriveFolder { folder });
}

void scope_put_index_entry(EngineScope& scope, LocalIndexEntry entry)
{
    scope.changes.emplace_back(changes::PutIndexEntry { std::make_unique<LocalIndexEntry>(entry) });
    if (scope.index) {
        // The key is copied out first, as the entry that holds it is moved in the same call.
        std::string path = entry.path;
        scope.index->insert_or_assign(std::move(path), std::move(entry));
    }
}

void scope_delete_index_entry(EngineScope& scope, std::string const& path)
{
    scope.changes.emplace_back(changes::DeleteIndexEntry { path });
    if (scope.index)
        scope.index->erase(path);
}

// Deletes run before puts for both index and nodes. A path or node that appears in both lists
// therefore ends up present, with the new contents.
void scope_apply_write_set(EngineScope& scope, WriteSet const& write_set)
{
    for (auto const& path : write_set.index_deletes)
        scope_delete_index_entry(scope, path);
    for (auto const& entry : write_set.index_puts)
        scope_put_index_entry(scope, entry);
    for (auto const& [tree, id] : write_set.node_deletes)
        scope_delete_node(scope, tree, id);
    for (auto const& [tree, node] : write_set.node_puts)
        scope_put_node(scope, tree, node);
}

// Replaces any pin the node already has, so a node has at most one.
void scope_put_pin(EngineScope& scope, Pin const& pin)
{
    scope.changes.emplace_back(changes::PutPin { pin.node_id, pin.kind, pin.created_at, pin.used_at });
    scope.pins.insert_or_assign(pin.node_id, pin);
}

// Journals only when the pin was there; scope_delete_import below journals its delete in either
// case.
void scope_delete_pin(EngineScope& scope, Uuid const& node_id)
{
    if (scope.pins.erase(node_id) > 0)
        scope.changes.emplace_back(changes::DeletePin { node_id });
}

void scope_delete_import(EngineScope& scope, Uuid const& id)
{
    std::erase_if(scope.imports, [&](Import const& import) { return import.id == id; });
    scope.changes.emplace_back(changes::DeleteImport { id });
}

// Lifts both a discard and a hold. The discard's delete is always journalled, the hold's only if
// the node was held in this scope.
void scope_release_node(EngineScope& scope, Uuid const& node_id)
{
    std::erase(scope.discards, node_id);
    scope.changes.emplace_back(changes::DeleteDiscard { node_id });
    if (scope.held.erase(node_id) > 0)
        scope.changes.emplace_back(changes::DeleteHeldNode { node_id });
}

// Reads the kind of op from the queue, so it has to be called before the op is removed. For an id
// that is no longer queued it records nothing.
void scope_add_op_stats(EngineScope& scope, Uuid const& op_id, uint64_t bytes, bool conflict, int64_t at)
{
    auto found = scope.ops.find(op_id);
    if (found == scope.ops.end())
        return;
    Counts counts;
    // Separate from the byte count, so that an empty file still counts as one file transferred.
    bool counted = false;
    std::visit(
        [&](auto const& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, ops::Upload>) {
                counts.upload_files = 1;
                counts.upload_bytes = byte_count(bytes);
                counted = true;
            } else if constexpr (std::is_same_v<T, ops::CreateRemote> || std::is_same_v<T, ops::RestoreRemote>) {
                // Creating or restoring a folder transfers no contents, so it does not count as an
                // upload. The same goes for folders created locally.
                if (is_file_node(op.node)) {
                    counts.upload_files = 1;
                    counts.upload_bytes = byte_count(bytes);
                    counted = true;
                }
            } else if constexpr (std::is_same_v<T, ops::Download>) {
                counts.download_files = 1;
                counts.download_bytes = byte_count(bytes);
                counted = true;
            } else if constexpr (std::is_same_v<T, ops::CreateLocal>) {
                if (is_file_node(op.node)) {
                    counts.download_files = 1;
                    counts.download_bytes = byte_count(bytes);
                    counted = true;
                }
            }
        },
        found->second.op);
    counts.conflicts = conflict ? 1 : 0;
    // Ops that transfer nothing still leave a record if they met a conflict.
    if (!counted && !conflict)
        return;
    // A negative time is raised to zero.
    scope.changes.emplace_back(changes::AddStats { std::max<int64_t>(at, 0), counts });
}

// Adds an op or overwrites the one with the same id, updating the journal and all three queue
// containers.
void scope_put_op(EngineScope& scope, PendingOp op)
{
    scope.changes.emplace_back(changes::PutPendingOp { std::make_unique<PendingOp>(op) });
    Uuid id = op.id;
    Uuid node = op_node_id(op.op);
    auto found = scope.ops.find(id);
    if (found != scope.ops.end()) {
        Uuid old_node = op_node_id(found->second.op);
        // An op whose node changed must leave the old node's set. A set that becomes empty is
        // erased, because other code takes a missing set to mean that the node has no ops.
        if (old_node != node) {
            auto& ids = scope.op_ids_by_node[old_node];
            ids.erase(id);
            if (ids.empty())
                scope.op_ids_by_node.erase(old_node);
        }
        // The due key is made of the entry's old times, so it must be erased before the entry is
        // overwritten. Moving an op from 100 to 9000 removes the key with 100 and adds one with
        // 9000; otherwise the stale key would stay behind.
        scope.due_order.erase({ found->second.next_attempt_at, found->second.created_at, id });
        scope.due_order.emplace(op.next_attempt_at, op.created_at, id);
        found->second = std::move(op);
    } else {
        scope.due_order.emplace(op.next_attempt_at, op.created_at, id);
        scope.ops.emplace(id, std::move(op));
    }
    scope.op_ids_by_node[node].insert(id);
}

// Takes an op out of all three containers and journals the delete. An unknown id returns nothing
// and journals nothing.
std::optional<PendingOp> remove_op_entry(EngineScope& scope, Uuid const& id_ref)
{
    // The caller's id may live inside the entry that is about to go.
    Uuid const id = id_ref;
    auto found = scope.ops.find(id);
    if (found == scope.ops.end())
        return std::nullopt;
    PendingOp removed = std::move(found->second);
    scope.ops.erase(found);
    // Uses the times of the moved-out entry, which are the ones its due key was built from.
    scope.due_order.erase({ removed.next_attempt_at, removed.created_at, id });
    Uuid node = op_node_id(removed.op);
    auto ids = scope.op_ids_by_node.find(node);
    if (ids != scope.op_ids_by_node.end()) {
        ids->second.erase(id);
        if (ids->second.empty())
            scope.op_ids_by_node.erase(ids);
    }
    scope.changes.emplace_back(changes::DeletePendingOp { id });
    return removed;
}

// Finishes an op in whatever state it is: removes it and flags the node's pending ops for
// replanning, since they were planned before this outcome. In-flight and unresolved ops on the
// node are left alone.
Result<void> scope_update_op(EngineScope& scope, Uuid const& id)
{
    auto removed = remove_op_entry(scope, id);
    if (!removed)
        return fail(op_not_found(id));
    Uuid node = op_node_id(removed->op);
    auto ids = scope.op_ids_by_node.find(node);
    // remove_op_entry erased the set, so the finished op was the last one on its node.
    if (ids == scope.op_ids_by_node.end())
        return {};
    // Copied out first, because scope_put_op writes to the same entries and sets this loop reads.
    std::vector<PendingOp> flagged;
    for (auto const& other : ids->second) {
        auto const& entry = scope.ops.at(other);
        if (entry.state == OpState::Pending)
            flagged.push_back(entry);
    }
    for (auto& entry : flagged) {
        entry.needs_replan = true;
        scope_put_op(scope, std::move(entry));
    }
    return {};
}

// Finds the pending op with this key, or null. The pointer leads into scope.ops and must not be
// used after that op is removed.
PendingOp const* scope_find_op_by_key(EngineScope const& scope, std::string_view key)
{
    // A key ends in its node id, so only that node's ops need a look.
    auto colon = key.rfind(':');
    // The last colon is used, as earlier parts of the key may contain colons too. If no id follows
    // it, the search falls through to all ops.
    if (colon != std::string_view::npos) {
        if (auto node = parse_id(key.substr(colon + 1))) {
            auto ids = scope.op_ids_by_node.find(*node);
            if (ids == scope.op_ids_by_node.end())
                return nullptr;
            for (auto const& id : ids->second) {
                auto const& entry = scope.ops.at(id);
                if (entry.state == OpState::Pending && op_key(entry.op) == key)
                    return &entry;
            }
            return nullptr;
        }
    }
    for (auto const& [id, entry] : scope.ops) {
        if (entry.state == OpState::Pending && op_key(entry.op) == key)
            return &entry;
    }
    return nullptr;
}

// With may_add set, scope_queue_op_if always returns an id, so the result can be dereferenced
// unchecked.
Uuid scope_queue_op(EngineScope& scope, Op const& op, int64_t now)
{
    return *scope_queue_op_if(scope, op, now, true);
}

// Queues an op unless the queue already covers it, and returns the id that stands for it. may_add
// matters only when the node has no busy op and the key has no twin; in the other cases a new
// entry can be added even if it is false.
std::optional<Uuid> scope_queue_op_if(EngineScope& scope, Op const& op, int64_t now, bool may_add)
{
    std::string key = op_key(op);
    Uuid node = op_node_id(op);

    // Any op on the node that is no longer pending, so in flight or unresolved; it cannot be
    // replaced here, only reused or waited for.
    PendingOp const* busy = nullptr;
    if (auto ids = scope.op_ids_by_node.find(node); ids != scope.op_ids_by_node.end()) {
        for (auto const& id : ids->second) {
            auto const& entry = scope.ops.at(id);
            if (entry.state != OpState::Pending) {
                busy = &entry;
                break;
            }
        }
    }
    PendingOp const* twin = scope_find_op_by_key(scope, key);

    if (busy) {
        Uuid busy_id = busy->id;
        // The same work is already under way, so a waiting twin is superseded and removed.
        if (busy->op == op) {
            if (twin)
                remove_op_entry(scope, twin->id);
            return busy_id;
        }
        // The twin waits its turn behind the busy op and is returned as it stands, even if its op
        // differs from the one passed in.
        if (twin)
            return twin->id;
    } else if (twin) {
        // Copied because the entry behind the pointer may be removed below.
        Uuid twin_id = twin->id;
        if (twin->op == op) {
            // Planning arrived at the same op again, so the flag is cleared. An unflagged twin is
            // returned without a put, which keeps repeated planning out of the journal.
            if (twin->needs_replan) {
                PendingOp copy = *twin;
                copy.needs_replan = false;
                scope_put_op(scope, std::move(copy));
            }
            return twin_id;
        }
        // Same key but a different op: the outdated entry goes and a new one with its own id, no
        // attempts and fresh times takes its place.
        remove_op_entry(scope, twin_id);
    } else if (!may_add) {
        return std::nullopt;
    }

    PendingOp entry;
    entry.id = new_id();
    entry.op = op;
    entry.state = OpState::Pending;
    entry.attempts = 0;
    entry.next_attempt_at = now;
    entry.created_at = now;
    entry.needs_replan = false;
    Uuid id = entry.id;
    scope_put_op(scope, std::move(entry));
    return id;
}

// Picks the first op of each node in the order given, up to the limit. taken is shared with the
// caller: nodes already in it are skipped, and the nodes picked here are added.
std::vector<PendingOp> scope_ops_matching(std::vector<PendingOp const*> const& entries, std::set<Uuid>& taken, size_t limit)
{
    std::vector<PendingOp> chosen;
    for (auto const* entry : entries) {
        // Tested before the insert, so the node of an op that did not fit is not marked as taken.
        if (chosen.size() >= limit)
            break;
        if (taken.insert(op_node_id(entry->op)).second)
            chosen.push_back(*entry);
    }
    return chosen;
}

}
