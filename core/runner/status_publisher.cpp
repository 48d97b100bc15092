/*
 * Keeps one status record for a drive and turns it, with the engine's queue and view, into a
 * callback and a per-path overlay plan. A publish first writes the new state into the record, then
 * rebuilds the overlay plan, which reads that state back, and calls the callback last. An issue on
 * a single path goes to the overlay directly, without a new plan. Overlay work is skipped when the
 * drive has no overlay.
 */
#include "core/runner/status_publisher.h"

#include "core/overlay/plan_states.h"
#include "core/util/time.h"

namespace drive {

namespace {

// Fills in just the fields fixed by the configuration; state, counts and figures keep their
// defaults until a cycle or a publish writes them.
RunnerStatus initial_status(RunnerConfig const& config)
{
    RunnerStatus status;
    status.namespace_id = config.identity.namespace_id.to_string();
    status.organization_id = config.organization_id;
    status.organization_name = config.organization_name;
    status.kind = config.kind;
    status.drive_name = config.drive_name;
    status.folder = config.folder.string();
    return status;
}

// Whether the published state holds back all of the drive's work.
bool holds_work(RunnerStatus const& status, bool paused_by_user)
{
    if (paused_by_user || status.state == SyncState::Offline)
        return true;
    if (status.state != SyncState::Paused)
        return false;
    // Paused for ReadOnly, for example, gives false: downloads may still run, and the narrower
    // hold reaches the planner through read_only_block instead.
    switch (status.reason) {
    case SyncReason::User:
    case SyncReason::MfaRequired:
    case SyncReason::PasswordExpired:
    case SyncReason::IpNotAllowed:
    case SyncReason::UpdateRequired:
    case SyncReason::MemberSuspended:
    case SyncReason::OrganizationSuspended:
        return true;
    default:
        return false;
    }
}

}

StatusPublisher::StatusPublisher(RunnerConfig const& config, std::shared_ptr<StatusCallback> callback)
    : m_status(initial_status(config))
    , m_callback(std::move(callback))
    , m_overlay(config.overlay)
    , m_namespace_id(config.identity.namespace_id)
{
}

void StatusPublisher::publish(SyncState state, SyncReason reason, std::optional<std::string> message, Engine* engine,
    DriveFacts const& facts)
{
    if (engine) {
        // When the summary fails, the figures of the previous publish stay in the record.
        if (auto stats = engine->store().stats_summary(now_ms()))
            m_status.stats = *stats;
    }
    m_status.state = state;
    m_status.reason = reason;
    m_status.message = std::move(message);
    m_status.conflicts = facts.conflicts_made;
    m_status.errors = facts.problems.items();
    // Must follow the assignments above, since holds_work reads state and reason from m_status.
    refresh_overlay(engine, facts);
    if (m_callback && *m_callback)
        (*m_callback)(m_status);
}

void StatusPublisher::refresh_overlay(Engine* engine, DriveFacts const& facts)
{
    if (!m_overlay || !engine)
        return;
    (void)engine->refresh_pins();
    auto queued = engine->list_pending_ops();
    // Without the queue no plan is applied, so a failed read is not shown as an empty queue.
    if (!queued)
        return;
    PlanContext context;
    context.problem_paths = facts.problems.paths();
    context.conflict_ids = facts.conflict_ids;
    context.blocked = holds_work(m_status, facts.paused_by_user);
    context.uploads_paused = facts.uploads_blocked;
    context.read_only_block = facts.read_only_blocked;
    auto const& view = engine->view();
    std::vector<Uuid> excluded;
    for (auto const& [id, pin] : view.pins)
        if (pin.kind == PinKind::Excluded)
            excluded.push_back(id);
    // One clock reading serves the whole plan, so a left-out transfer is due exactly at the time
    // the planner is given.
    auto now = now_ms();
    StatePlanner planner(view.root_id, view.local, view.synced, excluded, view.index.size());
    for (auto const& [path, entry] : view.index)
        planner.add_index_entry(path, entry.id, entry.kind, entry.conflict_of.has_value());
    // The transfers the last plan left for a later one show as they will once queued.
    PendingOp left_out;
    left_out.next_attempt_at = now;
    auto const& backlog = engine->backlog();
    for (auto const& item : backlog.ops) {
        left_out.op = backlog.stand_in(item);
        planner.add_operation(left_out, context, now);
    }
    // finish consumes the planner, so index entries and left-out transfers have to be added before
    // it.
    m_overlay->apply_plan(m_namespace_id, std::move(planner).finish(*queued, context, now));
}

void StatusPublisher::record_issue(std::string const& path, std::optional<OverlayState> state, WriteSet const& write_set)
{
    if (!m_overlay)
        return;
    // Only index changes are carried over; an empty write set, as used when an issue is cleared,
    // carries none.
    OverlayWriteSet overlay_set;
    for (auto const& entry : write_set.index_puts)
        overlay_set.index_puts.push_back(OverlayIndexEntry { entry.path, entry.id, entry.kind, entry.conflict_of });
    overlay_set.index_deletes = write_set.index_deletes;
    m_overlay->record_issue(m_namespace_id, path, state, overlay_set);
}

}
