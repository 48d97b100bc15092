/*
 * Collects proposed states per path and builds the status table from them in one go. The
 * constructor resolves the excluded folders first, since add_operation asks for them; index
 * entries and single operations may then come in any order, because the highest proposal for a
 * path wins. finish adds the queued operations, conflicts and problems, then moves the results
 * out, so the planner is spent after it.
 */
#include "core/overlay/plan_states.h"

#include <algorithm>
#include <variant>

namespace drive {

StatePlanner::StatePlanner(Uuid const& root_id, NodeMap const& local, NodeMap const& synced,
    std::span<Uuid const> excluded_ids, size_t index_size)
    : m_local_paths(local, root_id)
    , m_synced_paths(synced, root_id)
    , m_known(index_size)
{
    for (auto const& id : excluded_ids) {
        if (auto path = m_local_paths.path_of(id))
            m_states.excluded_folders().insert(std::move(*path));
    }
}

void StatePlanner::add_index_entry(std::string_view path, Uuid const& id, NodeKind kind, bool is_conflict_copy)
{
    m_known.add(path, KnownPath { id, kind });
    if (is_conflict_copy)
        propose(std::string(path), OverlayState::Conflict);
}

void StatePlanner::propose(std::string path, OverlayState state)
{
    auto [it, inserted] = m_proposals.try_emplace(std::move(path), state);
    if (!inserted)
        it->second = std::max(it->second, state);
}

// Tries the local tree first, then, for a node still to be created locally, its parent's path plus
// its name, and at last the synced tree, for a node the local one does not have.
std::optional<std::string> StatePlanner::operation_path(Op const& op)
{
    Uuid id = op_node_id(op);
    if (auto path = m_local_paths.path_of(id))
        return path;
    if (auto const* create = std::get_if<ops::CreateLocal>(&op)) {
        if (auto path = m_local_paths.child_path(create->node.parent_id, create->node.name))
            return path;
    }
    return m_synced_paths.path_of(id);
}

// The first matching condition wins, so an operation in flight still shows Waiting while
// context.blocked is set.
OverlayState StatePlanner::operation_state(PendingOp const& pending, PlanContext const& context,
    int64_t now) const
{
    Op const& op = pending.op;
    if (context.read_only_block && op_writes_remote(op))
        return OverlayState::ReadOnly;
    if (context.blocked)
        return OverlayState::Waiting;
    if (context.uploads_paused && op_sends_content(op))
        return OverlayState::Waiting;
    if (pending.state == OpState::InFlight)
        return OverlayState::Syncing;
    // With now = 5000, an attempt at 6000 shows Syncing and one at 6001 shows Waiting.
    if (pending.next_attempt_at > saturating_add(now, waiting_threshold_ms))
        return OverlayState::Waiting;
    return OverlayState::Syncing;
}

void StatePlanner::add_operation(PendingOp const& pending, PlanContext const& context, int64_t now)
{
    if (std::holds_alternative<ops::Evict>(pending.op))
        return;
    auto path = operation_path(pending.op);
    if (!path)
        return;
    // Inside an excluded folder only what the server will see is worth a badge.
    if (!op_writes_remote(pending.op) && m_states.is_excluded(*path))
        return;
    propose(std::move(*path), operation_state(pending, context, now));
}

PathStates StatePlanner::finish(std::span<PendingOp const> operations, PlanContext const& context, int64_t now) &&
{
    m_proposals.reserve(m_proposals.size() + operations.size());
    for (auto const& pending : operations)
        add_operation(pending, context, now);
    for (auto const& id : context.conflict_ids) {
        auto path = m_local_paths.path_of(id);
        // The empty path is the drive root; it gets no conflict of its own here but still shows
        // those below it.
        if (path && !path->empty())
            propose(std::move(*path), OverlayState::Conflict);
    }
    for (auto const& path : context.problem_paths)
        propose(path, OverlayState::Error);

    m_states.known() = std::move(m_known).finish();
    m_states.assign_explicit(std::move(m_proposals));
    return std::move(m_states);
}

}
