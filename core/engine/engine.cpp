/*
 * Runs the drive's store operations as transactions: load an EngineScope, change it, commit its
 * journal, and only then bring the in-memory view up to date, so a failed commit leaves the view
 * as it was. The queue travels with the scope: load_scope takes it out of m_queue, and commit or
 * keep_queue puts it back with its generation. An operation that fails in between leaves m_queue
 * empty, and the next load reads the queue from the store. Operations that only read end in
 * keep_queue instead of a commit.
 */
#include "core/engine/engine.h"

#include <algorithm>

#include "core/util/time.h"

namespace drive {

Engine::Engine(Store store, std::shared_ptr<ApiClient> api, ConflictNameContext conflict_names, DriveMode mode)
    : m_store(std::move(store))
    , m_api(std::move(api))
    , m_conflict_names(std::move(conflict_names))
    , m_mode(mode)
{
    m_view.root_id = m_store.identity().namespace_id;
}

Result<EngineScope> Engine::load_scope(bool load_trees, bool with_index)
{
    std::optional<QueueCache> cache = std::move(m_queue);
    // A moved-from optional still holds a value, so it is emptied by hand; otherwise a failed load
    // would leave a hollow queue that looks usable.
    m_queue.reset();
    auto snapshot = TRY(m_store.load(load_trees, cache ? std::optional(cache->generation) : std::nullopt, with_index));
    bool ops_loaded = snapshot.ops_loaded;
    auto scope = scope_from_snapshot(std::move(snapshot));
    // The store leaves the ops out only for a generation it was given, so the cache is present
    // whenever this branch runs.
    if (!ops_loaded)
        restore_queue(scope, std::move(*cache));
    return scope;
}

void Engine::keep_queue(EngineScope& scope) { m_queue = take_queue(scope, scope.generation); }

Result<void> Engine::commit(EngineScope scope, StoreRows const* rows)
{
    // The queue has to be taken out first, because the next line consumes the scope.
    QueueCache cache = take_queue(scope, scope.generation);
    auto [changes, generation] = scope_into_changes(std::move(scope));
    // With nothing to write the store is not touched, so its generation stays and the cache goes
    // back unchanged.
    if (changes.empty() && !rows) {
        m_queue = std::move(cache);
        return {};
    }
    TRY(m_store.apply(StoreCommit { std::move(changes), generation }, rows ? *rows : StoreRows {}));
    // The queue now is exactly what was committed, under the raised generation.
    cache.generation = generation + 1;
    m_queue = std::move(cache);
    return {};
}

Result<void> Engine::transact(bool load_trees, std::function<Result<void>(EngineScope&)> const& work)
{
    auto scope = TRY(load_scope(load_trees));
    TRY(work(scope));
    return commit(std::move(scope));
}

Result<std::vector<PendingOp>> Engine::claim_due_ops(int64_t now, uint32_t limit)
{
    std::vector<PendingOp> claimed;
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        // The claims reach the caller only once the commit has succeeded; if another commit came
        // between, the caller gets the error and no op to run.
        claimed = scope_claim_ops(scope, now, limit);
        return {};
    }));
    return claimed;
}

Result<void> Engine::complete_op(Uuid const& id, WriteSet const& write_set)
{
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        TRY(scope_complete_op(scope, id));
        scope_apply_write_set(scope, write_set);
        return {};
    }));
    view_apply_write_set(m_view, write_set);
    return {};
}

namespace {

// The statistics of one recorded op: its size and conflict flag, read from the same load the
// recording runs on.
void add_op_stats(EngineScope& scope, EngineView const& view, Uuid const& id, WriteSet const& write_set)
{
    uint64_t bytes = 0;
    bool conflict = false;
    if (auto found = scope.ops.find(id); found != scope.ops.end()) {
        Op const& op = found->second.op;
        Uuid node = op_node_id(op);
        // This transaction loads no trees, so the stored entry comes from the view. The view
        // changes only after the commit, so for a batch this is the entry from before its first
        // result.
        LocalIndexEntry const* stored = index_entry_for_path(view, node);
        bool sized = false;
        // A size in the write-set describes the file after the op and wins over the stored one.
        // Negative sizes become 0 before the cast, as -1 would turn into a huge unsigned count.
        for (auto const& put : write_set.index_puts) {
            if (put.id == node) {
                bytes = static_cast<uint64_t>(std::max<int64_t>(put.size, 0));
                sized = true;
                break;
            }
        }
        if (!sized && stored)
            bytes = static_cast<uint64_t>(std::max<int64_t>(stored->size, 0));
        conflict = stored && stored->conflict_of && op_sends_content(op);
    }
    scope_add_op_stats(scope, id, bytes, conflict, std::max<int64_t>(now_ms(), 0));
}

}

Result<void> Engine::record_op_result(Uuid const& id, WriteSet const& write_set)
{
    OpResultRecord record { id, &write_set };
    return record_op_results(std::span(&record, 1));
}

Result<void> Engine::record_op_results(std::span<OpResultRecord const> results)
{
    if (results.empty())
        return {};
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        for (auto const& result : results) {
            // The statistics come first: they look the op up in the scope's queue, and the next
            // call takes it out.
            add_op_stats(scope, m_view, result.id, *result.write_set);
            TRY(scope_update_op(scope, result.id));
            scope_apply_write_set(scope, *result.write_set);
        }
        return {};
    }));
    // A second loop, after the commit: if the third of five results fails, the view has taken none
    // of them.
    for (auto const& result : results)
        view_apply_write_set(m_view, *result.write_set);
    return {};
}

Result<void> Engine::record_found_effect(Uuid const& id, WriteSet const& write_set)
{
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        // The op may have left the queue already; its write-set is recorded all the same.
        if (scope.ops.contains(id))
            TRY(scope_update_op(scope, id));
        scope_apply_write_set(scope, write_set);
        return {};
    }));
    view_apply_write_set(m_view, write_set);
    return {};
}

Result<int64_t> Engine::record_op_failure(Uuid const& id, std::string const& message, int64_t now)
{
    int64_t next = 0;
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        next = TRY(scope_fail_op(scope, id, message, now));
        return {};
    }));
    return next;
}

Result<void> Engine::defer_op(Uuid const& id, int64_t at, std::string const& message)
{
    return transact(false, [&](EngineScope& scope) { return scope_defer_op(scope, id, at, message); });
}

Result<uint64_t> Engine::mark_in_flight_unresolved()
{
    uint64_t count = 0;
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        count = scope_unclaim_all(scope);
        return {};
    }));
    return count;
}

Result<uint64_t> Engine::retry_due_now(int64_t now)
{
    uint64_t count = 0;
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        count = scope_retry_now(scope, now);
        return {};
    }));
    return count;
}

Result<std::optional<int64_t>> Engine::next_retry_at()
{
    auto scope = TRY(load_scope(false));
    auto next = scope_next_retry_at(scope);
    keep_queue(scope);
    return next;
}

Result<std::vector<PendingOp>> Engine::list_pending_ops()
{
    auto scope = TRY(load_scope(false));
    auto list = scope_list_ops(scope);
    keep_queue(scope);
    return list;
}

Result<void> Engine::visit_pending_ops(std::function<void(PendingOp const&)> const& visit)
{
    auto scope = TRY(load_scope(false));
    // During the visit the queue lives in this scope and m_queue is empty. A call back into the
    // engine would read the whole queue again, and keep_queue below would then replace what that
    // call had cached.
    for (auto const& [id, op] : scope.ops)
        visit(op);
    keep_queue(scope);
    return {};
}

Result<void> Engine::refresh_pins()
{
    auto scope = TRY(load_scope(false));
    m_view.pins = std::move(scope.pins);
    keep_queue(scope);
    return {};
}

// Shared frame of the import, eviction and discard commits: `extra` makes its changes on the same
// scope as the write-set, so both are stored or neither. The write-set alone does not carry the
// pin changes to the view, so the pins are read back from the store at the end.
Result<void> Engine::record_commit(WriteSet const& write_set, std::function<void(EngineScope&)> const& extra)
{
    TRY(transact(false, [&](EngineScope& scope) -> Result<void> {
        scope_apply_write_set(scope, write_set);
        extra(scope);
        return {};
    }));
    view_apply_write_set(m_view, write_set);
    return refresh_pins();
}

Result<void> Engine::commit_eviction(WriteSet const& write_set, std::vector<Uuid> const& ids)
{
    return record_commit(write_set, [&](EngineScope& scope) {
        for (auto const& id : ids)
            scope_delete_pin(scope, id);
    });
}

Result<void> Engine::finish_import(WriteSet const& write_set, Import const& import, int64_t now)
{
    return record_commit(write_set, [&](EngineScope& scope) {
        // A kept import becomes a Cached pin in the same commit that removes the import, so no
        // stored state has lost the one without gaining the other.
        if (import.keep)
            scope_put_pin(scope, Pin { import.id, PinKind::Cached, now, now });
        scope_delete_import(scope, import.id);
    });
}

Result<void> Engine::reject_import(WriteSet const& write_set, Import const& import)
{
    return record_commit(write_set, [&](EngineScope& scope) { scope_delete_import(scope, import.id); });
}

Result<void> Engine::commit_discard(WriteSet const& write_set, std::vector<Uuid> const& subtree_ids,
    std::optional<Import> const& import, Uuid const& node_id)
{
    return record_commit(write_set, [&](EngineScope& scope) {
        for (auto const& id : subtree_ids) {
            scope_drop_node_ops(scope, id);
            auto pin = scope.pins.find(id);
            // Only Cached pins go with the discarded subtree; a pin of another kind stays, while
            // the queued ops are dropped for each id.
            if (pin != scope.pins.end() && pin->second.kind == PinKind::Cached)
                scope_delete_pin(scope, id);
        }
        if (import)
            scope_delete_import(scope, node_id);
        scope_release_node(scope, node_id);
    });
}

Result<std::pair<std::vector<Import>, std::vector<Uuid>>> list_imports(Store& store)
{
    // Loads without a known generation and outside the engine's load_scope, so the engine's cached
    // queue is neither used nor changed.
    auto snapshot = TRY(store.load(false));
    auto scope = scope_from_snapshot(std::move(snapshot));
    return std::pair { scope.imports, scope.discards };
}

}
