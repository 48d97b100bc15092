#include "core/runner/runner.h"

#include <cstdio>
#include <cstdlib>

#include "core/overlay/plan_states.h"
#include "core/planner/conflict_name.h"
#include "core/util/time.h"

namespace drive {

namespace {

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

// The chunker's block sizes: every client must cut content as the others do.
LocalRoot local_root_of(std::filesystem::path const& folder)
{
    LocalRoot root;
    root.path = folder.string();
    return root;
}

}

Runner::Runner(RunnerInputs inputs)
    : status(initial_status(inputs.config))
    , commands(std::move(inputs.commands))
    , config(std::move(inputs.config))
    , local_root(local_root_of(config.folder))
    , api(inputs.api)
    , shared_cursor(std::move(inputs.shared_cursor))
    , stop_requested(std::move(inputs.stop_requested))
    , status_callback(std::move(inputs.status_callback))
    , paused_by_user(inputs.initially_paused)
{
    engine.emplace(std::move(inputs.store), std::move(inputs.api), conflict_name_context(config.device_name), config.mode != 0);
}

Engine& Runner::live_engine()
{
    if (!engine) {
        std::fputs("fatal: engine is open while running\n", stderr);
        std::abort();
    }
    return *engine;
}

bool uploads_paused(Runner const& runner) { return runner.uploads_paused_reason != SyncReason::None; }
bool read_only(Runner const& runner) { return runner.read_only_until.has_value(); }

void lift_blocks(Runner& runner)
{
    runner.uploads_paused_reason = SyncReason::None;
    runner.uploads_paused_until = 0;
    runner.read_only_until.reset();
}

bool handle_command(Runner& runner, ControlCommand command)
{
    switch (command) {
    case ControlCommand::Wake:
        return true;
    case ControlCommand::LocalChange: {
        runner.dirty = true;
        auto const& timings = runner.config.timings;
        auto deadline = Clock::now() + timings.local_change_window;
        for (;;) {
            auto now = Clock::now();
            if (now >= deadline)
                return true;
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            auto received = runner.commands.receive(std::min(remaining, timings.local_change_quiet));
            if (received.status == ReceiveStatus::Closed)
                return false;
            if (received.status == ReceiveStatus::Timeout)
                return true;
            if (received.command != ControlCommand::Wake && received.command != ControlCommand::LocalChange)
                return handle_command(runner, received.command);
        }
    }
    case ControlCommand::RetryRefresh:
        lift_blocks(runner);
        runner.dirty = true;
        runner.force_refresh = true;
        runner.force_conflicts_poll = true;
        refresh_overlay_status(runner);
        if (runner.engine)
            (void)runner.engine->retry_due_now(now_ms());
        return true;
    case ControlCommand::Pause:
        runner.paused_by_user = true;
        return true;
    case ControlCommand::Resume:
        runner.paused_by_user = false;
        lift_blocks(runner);
        if (runner.engine)
            (void)runner.engine->retry_due_now(now_ms());
        return true;
    case ControlCommand::Stop:
        runner.stopping = true;
        return false;
    }
    return true;
}

bool wait_for_command(Runner& runner, std::chrono::milliseconds timeout)
{
    auto ending = [&] { return runner.stopping || runner.stop_requested->load(); };
    auto received = runner.commands.receive(std::max(timeout, std::chrono::milliseconds(0)));
    if (received.status == ReceiveStatus::Closed)
        return false;
    if (received.status == ReceiveStatus::Timeout)
        return !ending();
    bool keep_going = handle_command(runner, received.command);
    for (;;) {
        auto next = runner.commands.try_receive();
        if (next.status == ReceiveStatus::Closed)
            return false;
        if (next.status != ReceiveStatus::Command)
            break;
        if (!handle_command(runner, next.command))
            return false;
    }
    return keep_going && !ending();
}

void publish_status(Runner& runner, SyncState state, SyncReason reason, std::optional<std::string> message)
{
    if (runner.engine) {
        if (auto stats = runner.engine->store().stats_summary(now_ms()))
            runner.status.stats = *stats;
    }
    runner.status.state = state;
    runner.status.reason = reason;
    runner.status.message = std::move(message);
    runner.status.conflicts = runner.conflicts_made;
    runner.status.errors.clear();
    for (auto const& [path, item] : runner.problems)
        runner.status.errors.push_back(item);
    refresh_overlay_status(runner);
    if (runner.status_callback && *runner.status_callback)
        (*runner.status_callback)(runner.status);
}

void record_overlay_issue(Runner& runner, std::string const& path, std::optional<OverlayState> state, WriteSet const& write_set)
{
    if (!runner.config.overlay)
        return;
    OverlayWriteSet overlay_set;
    for (auto const& entry : write_set.index_puts)
        overlay_set.index_puts.push_back(OverlayIndexEntry { entry.path, entry.id, entry.kind, entry.conflict_of });
    overlay_set.index_deletes = write_set.index_deletes;
    runner.config.overlay->record_issue(runner.namespace_id(), path, state, overlay_set);
}

void refresh_overlay_status(Runner& runner)
{
    if (!runner.config.overlay || !runner.engine)
        return;
    auto& engine = *runner.engine;
    (void)engine.refresh_pins();
    auto queued = engine.list_pending_ops();
    if (!queued)
        return;
    auto const& status = runner.status;
    bool held = runner.paused_by_user || status.state == SyncState::Offline;
    if (status.state == SyncState::Paused) {
        switch (status.reason) {
        case SyncReason::User:
        case SyncReason::MfaRequired:
        case SyncReason::PasswordExpired:
        case SyncReason::IpNotAllowed:
        case SyncReason::UpdateRequired:
        case SyncReason::MemberSuspended:
        case SyncReason::OrganizationSuspended:
            held = true;
            break;
        default:
            break;
        }
    }
    PlanContext context;
    for (auto const& [path, item] : runner.problems)
        context.problem_paths.insert(path);
    context.conflict_ids = runner.conflict_ids;
    context.blocked = held;
    context.uploads_paused = uploads_paused(runner);
    context.read_only_block = read_only(runner);
    auto const& view = engine.view();
    std::vector<Uuid> excluded;
    for (auto const& [id, pin] : view.pins)
        if (pin.kind == PinKind::Excluded)
            excluded.push_back(id);
    auto states = plan_states(view.root_id, view.local, view.synced, view.index, excluded, *queued, context, now_ms());
    runner.config.overlay->apply_plan(runner.namespace_id(), std::move(states));
}

void post_notice(Runner& runner, std::string const& path, std::string const& message)
{
    record_overlay_issue(runner, path, OverlayState::Error, WriteSet {});
    if (runner.problems.size() >= max_problems && !runner.problems.contains(path))
        runner.problems.erase(runner.problems.begin());
    runner.problems[path] = StatusItem { path, message, format_timestamp(now_ms()) };
}

Result<void> bump_last_full_sync(Engine& engine, int64_t now) { return engine.store().record_full_sync(now); }

}
