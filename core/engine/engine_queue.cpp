// The queue steps behind the engine's claim, outcome and retry operations.

#include "core/engine/engine_scope.h"

#include <algorithm>
#include <unordered_map>

namespace drive {

namespace {

CoreError op_not_found(Uuid const& id) { return CoreError::not_found("pending op " + id.to_string()); }

CoreError op_not_in_flight(Uuid const& id) { return CoreError::invalid_value("op " + id.to_string() + " is not in flight"); }

// A pending op waits while another op of its node is in flight or waiting for a retry.
bool node_has_busy_op(EngineScope const& scope, Uuid const& node, Uuid const& except)
{
    auto found = scope.op_ids_by_node.find(node);
    if (found == scope.op_ids_by_node.end())
        return false;
    for (auto const& id : found->second) {
        if (id == except)
            continue;
        // `at` relies on op_ids_by_node listing only ids present in scope.ops; a stale id in it
        // would throw here.
        if (scope.ops.at(id).state != OpState::Pending)
            return true;
    }
    return false;
}

// Looks only at state, replan flag and sibling ops. Callers check the due time and the held nodes
// themselves.
bool is_claimable(EngineScope const& scope, PendingOp const& entry)
{
    switch (entry.state) {
    case OpState::InFlight:
        return false;
    case OpState::Unresolved:
        // An unresolved op skips the sibling check: it is itself the busy op that its node's
        // pending ops wait for.
        return true;
    case OpState::Pending:
        return !entry.needs_replan && !node_has_busy_op(scope, op_node_id(entry.op), entry.id);
    }
    return false;
}

// The in-flight op with this id, or the error its caller reports.
Result<PendingOp*> in_flight_op(EngineScope& scope, Uuid const& id)
{
    auto found = scope.ops.find(id);
    if (found == scope.ops.end())
        return fail(op_not_found(id));
    if (found->second.state != OpState::InFlight)
        return fail(op_not_in_flight(id));
    return &found->second;
}

}

std::vector<PendingOp> scope_claim_ops(EngineScope& scope, int64_t now, uint32_t limit)
{
    if (limit == 0)
        return {};
    // The due order is the claim order, so the walk stops at the first op that is not due or
    // once the limit is reached.
    std::vector<PendingOp> chosen;
    // The states change only after the walk, so is_claimable can't see what was already picked.
    // Without this set, two unresolved ops of one node could be claimed together.
    std::set<Uuid> taken;
    for (auto const& [due, created, id] : scope.due_order) {
        if (due > now || chosen.size() >= limit)
            break;
        auto const& entry = scope.ops.at(id);
        Uuid node = op_node_id(entry.op);
        // Skipped ops don't count towards the limit, so the walk goes on to later due ops.
        if (scope.held.contains(node) || !is_claimable(scope, entry) || taken.contains(node))
            continue;
        taken.insert(node);
        chosen.push_back(entry);
    }
    // The writes wait until the walk over due_order has ended. The entries are copied into the
    // scope, so the returned ones also carry the new state and claim time.
    for (auto& entry : chosen) {
        entry.state = OpState::InFlight;
        entry.claimed_at = now;
        scope_put_op(scope, entry);
    }
    return chosen;
}

Result<void> scope_complete_op(EngineScope& scope, Uuid const& id)
{
    // The pointer isn't used: this only turns away an unknown op or one not in flight before the
    // scope is touched.
    TRY(in_flight_op(scope, id));
    return scope_update_op(scope, id);
}

// Doubles from one second up to an hour: attempt 1 gives 1000 ms, attempt 2 gives 2000, attempt 12
// gives 2,048,000, and attempt 13 would give 4,096,000 but is cut to 3,600,000.
int64_t retry_delay_ms(uint32_t attempts)
{
    // Zero attempts count as one, avoiding unsigned wraparound. The cap of 32 keeps the shift
    // defined and 1000 << 32 within 64 bits.
    uint64_t shift = attempts == 0 ? 0 : std::min<uint64_t>(attempts - 1, 32);
    uint64_t delay = uint64_t { 1000 } << shift;
    return static_cast<int64_t>(std::min<uint64_t>(delay, 3'600'000));
}

Result<int64_t> scope_fail_op(EngineScope& scope, Uuid const& id, std::string const& message, int64_t now)
{
    PendingOp* entry = TRY(in_flight_op(scope, id));
    PendingOp copy = *entry;
    copy.attempts += 1;
    // Uses the count already raised, so a first failure at time 5000 is retried at 6000.
    copy.next_attempt_at = now + retry_delay_ms(copy.attempts);
    copy.last_error = message;
    copy.claimed_at.reset();
    copy.state = OpState::Unresolved;
    int64_t next = copy.next_attempt_at;
    scope_put_op(scope, std::move(copy));
    return next;
}

// Puts a claimed op back until `at` without counting a failure: attempts stays as it is, so the
// backoff doesn't grow.
Result<void> scope_defer_op(EngineScope& scope, Uuid const& id, int64_t at, std::string const& message)
{
    PendingOp* entry = TRY(in_flight_op(scope, id));
    PendingOp copy = *entry;
    copy.claimed_at.reset();
    copy.next_attempt_at = at;
    copy.last_error = message;
    // An op that has failed before stays unresolved and keeps blocking its node's pending ops.
    // With attempts at 2, its next failure makes 3 and waits 4000 ms.
    if (copy.attempts > 0) {
        copy.state = OpState::Unresolved;
        scope_put_op(scope, std::move(copy));
        return {};
    }
    // If the lookup finds an op under this key, the claimed one is removed instead of becoming
    // pending beside it. The caller still gets success.
    if (scope_find_op_by_key(scope, op_key(copy.op))) {
        remove_op_entry(scope, id);
        return {};
    }
    copy.state = OpState::Pending;
    scope_put_op(scope, std::move(copy));
    return {};
}

// Leaves attempts and next_attempt_at alone, so giving up a claim adds no delay and counts as no
// failure.
uint64_t scope_unclaim_all(EngineScope& scope)
{
    std::vector<PendingOp> changed;
    for (auto const& [id, entry] : scope.ops) {
        if (entry.state == OpState::InFlight)
            changed.push_back(entry);
    }
    for (auto& entry : changed) {
        entry.state = OpState::Unresolved;
        entry.claimed_at.reset();
        scope_put_op(scope, std::move(entry));
    }
    return changed.size();
}

uint64_t scope_retry_now(EngineScope& scope, int64_t now)
{
    std::vector<PendingOp> changed;
    for (auto const& [id, entry] : scope.ops) {
        // Only times still ahead are pulled in; an op already due keeps its earlier time. Attempts
        // stay, so another failure continues the backoff.
        if (entry.state != OpState::InFlight && entry.next_attempt_at > now)
            changed.push_back(entry);
    }
    for (auto& entry : changed) {
        entry.next_attempt_at = now;
        scope_put_op(scope, std::move(entry));
    }
    return changed.size();
}

// Empty when no op qualifies. The result may lie in the past when an op is already due.
std::optional<int64_t> scope_next_retry_at(EngineScope const& scope)
{
    std::optional<int64_t> earliest;
    for (auto const& [id, entry] : scope.ops) {
        if (entry.state == OpState::InFlight || entry.needs_replan)
            continue;
        Uuid node = op_node_id(entry.op);
        if (scope.held.contains(node))
            continue;
        // Such an op can't be claimed at its own time, so reporting it would name a moment with
        // nothing to do.
        if (entry.state == OpState::Pending && node_has_busy_op(scope, node, entry.id))
            continue;
        if (!earliest || entry.next_attempt_at < *earliest)
            earliest = entry.next_attempt_at;
    }
    return earliest;
}

// `wanted` must be sorted for the binary search; plan_and_queue sorts it first. Ids in `kept`
// survive even when the plan no longer asks for them.
uint64_t scope_drop_unwanted_unresolved(EngineScope& scope, std::vector<Uuid> const& wanted, std::set<Uuid> const& kept)
{
    std::vector<Uuid> stale;
    for (auto const& [id, entry] : scope.ops) {
        if (entry.state == OpState::Unresolved && !kept.contains(id) && !std::binary_search(wanted.begin(), wanted.end(), id))
            stale.push_back(id);
    }
    for (auto const& id : stale)
        remove_op_entry(scope, id);
    return stale.size();
}

// Needs `planned` sorted as well. Only pending ops go; in-flight and unresolved ones stay whether
// or not the plan named them.
uint64_t scope_drop_unmarked_ops(EngineScope& scope, std::vector<Uuid> const& planned)
{
    std::vector<Uuid> stale;
    for (auto const& [id, entry] : scope.ops) {
        if (entry.state == OpState::Pending && !std::binary_search(planned.begin(), planned.end(), id))
            stale.push_back(id);
    }
    for (auto const& id : stale)
        remove_op_entry(scope, id);
    return stale.size();
}

// Applies the same tests as a claim, but to one op alone: it knows neither the claim's limit nor
// its one-op-per-node rule.
bool scope_op_ready(EngineScope const& scope, PendingOp const& entry, int64_t now)
{
    return entry.next_attempt_at <= now && !scope.held.contains(op_node_id(entry.op)) && is_claimable(scope, entry);
}

uint64_t scope_drop_node_ops(EngineScope& scope, Uuid const& node_id)
{
    std::vector<Uuid> dropped;
    if (auto ids = scope.op_ids_by_node.find(node_id); ids != scope.op_ids_by_node.end()) {
        for (auto const& id : ids->second) {
            // An in-flight op stays, because completing, failing or deferring it later looks it up
            // by id and would report it as not found.
            if (scope.ops.at(id).state != OpState::InFlight)
                dropped.push_back(id);
        }
    }
    // Removal runs on collected ids, since it may change the per-node list that was just being
    // walked.
    for (auto const& id : dropped)
        remove_op_entry(scope, id);
    return dropped.size();
}

}
