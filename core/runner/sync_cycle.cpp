#include "core/runner/sync_cycle.h"

#include <algorithm>

#include "core/api/upload_rejection.h"
#include "core/model/local_path.h"
#include "core/executor/executor.h"
#include "core/runner/cache_eviction.h"
#include "core/runner/imports.h"
#include "core/planner/conflict_name.h"
#include "core/scan/local_tree_scanner.h"
#include "core/util/time.h"

namespace drive {

namespace {

template<typename T>
bool is_file_op(Op const& op)
{
    auto const* value = std::get_if<T>(&op);
    return value && value->node.kind == NodeKind::File;
}

int order_class(Op const& op)
{
    if (std::holds_alternative<ops::DeleteRemote>(op) || std::holds_alternative<ops::DeleteLocal>(op)
        || std::holds_alternative<ops::Evict>(op))
        return 1;
    if (std::holds_alternative<ops::MoveRemote>(op) || std::holds_alternative<ops::MoveLocal>(op))
        return 2;
    if (std::holds_alternative<ops::CreateRemote>(op) || std::holds_alternative<ops::CreateLocal>(op)
        || std::holds_alternative<ops::Upload>(op) || std::holds_alternative<ops::Download>(op)
        || std::holds_alternative<ops::RestoreRemote>(op))
        return 3;
    return 0;
}

std::optional<std::string> op_overlay_path(EngineView const& view, PendingOp const& op)
{
    auto id = op_node_id(op.op);
    if (auto path = local_node_path(view, id))
        return path;
    if (auto const* create = std::get_if<ops::CreateLocal>(&op.op))
        return child_path(view, create->node.parent_id, create->node.name);
    return node_path(view.remote, view.root_id, id);
}

std::string display_path(EngineView const& view, PendingOp const& op)
{
    auto id = op_node_id(op.op);
    if (auto path = local_node_path(view, id))
        return *path;
    if (auto const* create = std::get_if<ops::CreateLocal>(&op.op))
        if (auto path = child_path(view, create->node.parent_id, create->node.name))
            return *path;
    return id.to_string();
}

bool is_forbidden(CoreError const& error)
{
    auto const* http = error.http_error();
    return http && http->status == 403 && http->code == "forbidden";
}

// Gives back every op of the batch from `from` on; the first failure becomes the result.
Result<void> give_back(Engine& engine, std::vector<PendingOp> const& batch, size_t from)
{
    for (size_t index = from; index < batch.size(); ++index)
        TRY(engine.defer_op(batch[index].id, now_ms(), "interrupted"));
    return {};
}

bool halted(Runner const& runner) { return runner.stopping || runner.stop_requested->load() || runner.paused_by_user; }

void drain_commands(Runner& runner)
{
    for (;;) {
        auto received = runner.commands.try_receive();
        if (received.status != ReceiveStatus::Command)
            return;
        if (received.command == ControlCommand::Wake)
            continue;
        if (received.command == ControlCommand::LocalChange)
            runner.dirty = true;
        else
            (void)handle_command(runner, received.command);
    }
}

// What one op's failure does: nothing (the cycle goes on) or the error ending the cycle.
Result<void> handle_failure(Runner& runner, PendingOp const& op, std::string const& path, CoreError const& error)
{
    auto& engine = runner.live_engine();
    auto text = error_text(error);
    auto now = now_ms();
    auto const* http = error.http_error();
    if (is_forbidden(error) && is_remote_write(op.op)) {
        runner.read_only_until = now + block_duration_ms;
        return engine.defer_op(op.id, *runner.read_only_until, text);
    }
    if (http && http->status == 507) {
        runner.uploads_paused_reason = http->code == "member_quota_exceeded" ? SyncReason::MemberQuotaExceeded : SyncReason::QuotaExceeded;
        runner.uploads_paused_until = now + block_duration_ms;
        return engine.defer_op(op.id, runner.uploads_paused_until, text);
    }
    if (auto kind = upload_rejection_kind(error)) {
        post_notice(runner, path, std::string(*kind));
        return engine.defer_op(op.id, now + 21'600'000, text);
    }
    if (http && http->status == 402) {
        post_notice(runner, path, "plan_limit");
        return engine.defer_op(op.id, now + 3'600'000, text);
    }
    auto error_class = classify_error(error);
    switch (error_class.kind) {
    case ErrorClassKind::Transient:
        TRY(engine.record_op_failure(op.id, text, now));
        if (error.is(CoreError::Kind::Offline))
            return fail(error);
        return {};
    case ErrorClassKind::Removed:
    case ErrorClassKind::Other:
        TRY(engine.record_op_failure(op.id, text, now));
        post_notice(runner, path, text);
        return {};
    case ErrorClassKind::SignedOut:
    case ErrorClassKind::Blocked:
    case ErrorClassKind::UpdateRequired:
        TRY(engine.defer_op(op.id, now, text));
        return fail(error);
    }
    return {};
}

// Gates, executes and records one claimed op.
Result<void> process_op(Runner& runner, PendingOp const& op)
{
    auto& engine = runner.live_engine();
    if (uploads_paused(runner) && is_upload_op(op.op))
        return engine.defer_op(op.id, runner.uploads_paused_until, "uploads paused");
    if (runner.config.mode == 2 && is_remote_write(op.op))
        runner.read_only_until = now_ms() + block_duration_ms;
    if (read_only(runner) && is_remote_write(op.op))
        return engine.defer_op(op.id, *runner.read_only_until, "read only");
    auto path = display_path(engine.view(), op);
    std::optional<std::string> overlay_path;
    if (runner.config.overlay)
        overlay_path = op_overlay_path(engine.view(), op);
    ExecContext context { *runner.api, runner.local_root, runner.namespace_id(), 4, runner.config.cache_accounting,
        runner.config.transfer_registry };
    auto outcome = execute_op(context, engine.view(), op);
    if (runner.config.transfer_registry)
        runner.config.transfer_registry->finish(op_node_id(op.op));
    if (auto const* applied = std::get_if<Applied>(&outcome)) {
        TRY(engine.record_op_result(op.id, applied->write_set));
        runner.problems.erase(path);
        if (overlay_path) {
            bool conflict = runner.conflict_ids.contains(op_node_id(op.op));
            record_overlay_issue(runner, *overlay_path, conflict ? std::optional(OverlayState::Conflict) : std::nullopt, applied->write_set);
        }
        if (std::holds_alternative<ops::DeleteRemote>(op.op) || std::holds_alternative<ops::DeleteLocal>(op.op)) {
            runner.uploads_paused_reason = SyncReason::None;
            runner.uploads_paused_until = 0;
        }
        if (std::holds_alternative<ops::ConflictCopy>(op.op) || std::holds_alternative<ops::ConflictRename>(op.op)) {
            ++runner.conflicts_made;
            runner.force_conflicts_poll = true;
        }
        return {};
    }
    if (auto const* completed = std::get_if<Completed>(&outcome))
        return engine.complete_op(op.id, completed->write_set);
    if (auto const* deferred = std::get_if<Deferred>(&outcome)) {
        if (deferred->rescan)
            runner.dirty = true;
        return engine.defer_op(op.id, now_ms() + static_cast<int64_t>(deferred->delay_ms), deferred->message);
    }
    return handle_failure(runner, op, path, std::get<Failed>(outcome).error);
}

// Runs the batch; on an error the ops not yet handled go back first.
Result<void> process_batch(Runner& runner, std::vector<PendingOp> const& batch)
{
    auto& engine = runner.live_engine();
    for (size_t index = 0; index < batch.size(); ++index) {
        if (halted(runner))
            return give_back(engine, batch, index);
        auto result = process_op(runner, batch[index]);
        if (!result) {
            TRY(give_back(engine, batch, index + 1));
            return result;
        }
        drain_commands(runner);
    }
    return {};
}

void poll_conflicts(Runner& runner, bool pulled_changes)
{
    if (!runner.config.overlay || runner.config.mode != 0)
        return;
    auto now = Clock::now();
    bool due = !runner.last_conflicts_poll || now - *runner.last_conflicts_poll >= std::chrono::seconds(300)
        || pulled_changes || runner.force_conflicts_poll;
    if (!due)
        return;
    auto listed = runner.api->list_conflicts(runner.namespace_id());
    if (!listed)
        return;
    runner.conflict_ids.clear();
    for (auto const& [original, copy] : *listed) {
        runner.conflict_ids.insert(original);
        runner.conflict_ids.insert(copy);
    }
    runner.last_conflicts_poll = now;
    runner.force_conflicts_poll = false;
}

void removal_figures(Runner& runner)
{
    auto const& view = runner.live_engine().view();
    uint32_t excluded = 0;
    bool removing = false;
    for (auto const& [id, pin] : view.pins) {
        if (pin.kind != PinKind::Excluded)
            continue;
        if (id == view.root_id)
            removing = true;
        else
            ++excluded;
    }
    bool local_empty = std::all_of(view.local.begin(), view.local.end(), [&](auto const& entry) { return entry.first == view.root_id; });
    runner.status.removing = removing;
    runner.status.excluded = excluded;
    runner.status.cleared = removing && runner.status.pending == 0 && local_empty;
}

Result<void> publish_final_state(Runner& runner)
{
    auto const& status = runner.status;
    if (uploads_paused(runner) && status.uploads != 0)
        publish_status(runner, SyncState::Paused, runner.uploads_paused_reason);
    else if (status.blocked != 0 && status.blocked == status.pending)
        publish_status(runner, SyncState::Paused, SyncReason::ReadOnly);
    else if (status.pending != 0 && runner.problems.size() >= status.pending)
        publish_status(runner, SyncState::Error, SyncReason::None);
    else if (status.pending != 0)
        publish_status(runner, SyncState::Syncing, SyncReason::None);
    else {
        auto now = now_ms();
        TRY(bump_last_full_sync(runner.live_engine(), now));
        runner.status.last_synced_at = format_timestamp(now);
        publish_status(runner, SyncState::UpToDate, SyncReason::None);
    }
    return {};
}

struct RemoteStep {
    bool changes = false;
    bool removed = false;
};

Result<RemoteStep> remote_step(Runner& runner)
{
    auto& engine = runner.live_engine();
    if (runner.config.mode == 2) {
        auto now = Clock::now();
        if (runner.force_refresh || !runner.last_remote_refresh || now - *runner.last_remote_refresh >= std::chrono::seconds(300)) {
            TRY(engine.fetch_children());
            runner.last_remote_refresh = now;
            runner.force_refresh = false;
        }
        return RemoteStep {};
    }
    auto summary = TRY(engine.pull_changes());
    return RemoteStep { summary.changes != 0, summary.removed != 0 };
}

}

bool is_upload_op(Op const& op)
{
    return std::holds_alternative<ops::Upload>(op) || is_file_op<ops::CreateRemote>(op) || is_file_op<ops::RestoreRemote>(op);
}

bool is_download_op(Op const& op) { return std::holds_alternative<ops::Download>(op) || is_file_op<ops::CreateLocal>(op); }

bool is_remote_write(Op const& op)
{
    return std::holds_alternative<ops::CreateRemote>(op) || std::holds_alternative<ops::Upload>(op)
        || std::holds_alternative<ops::MoveRemote>(op) || std::holds_alternative<ops::DeleteRemote>(op)
        || std::holds_alternative<ops::RestoreRemote>(op);
}

void sort_claimed_ops(EngineView const& view, std::vector<PendingOp>& ops)
{
    struct Keyed {
        int order;
        int64_t depth;
        int64_t created_at;
        PendingOp op;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(ops.size());
    for (auto& op : ops) {
        int order = order_class(op.op);
        auto depth = static_cast<int64_t>(node_depth(view, op_node_id(op.op)));
        keyed.push_back({ order, order == 1 ? -depth : depth, op.created_at, std::move(op) });
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](Keyed const& a, Keyed const& b) {
        return std::tie(a.order, a.depth, a.created_at) < std::tie(b.order, b.depth, b.created_at);
    });
    ops.clear();
    for (auto& entry : keyed)
        ops.push_back(std::move(entry.op));
}

Result<void> scan_local_changes(Runner& runner)
{
    auto& engine = runner.live_engine();
    auto scan = TRY(scan_local_tree(runner.local_root, engine.view().root_id, engine.view().index));
    TRY(engine.record_scan(scan.nodes, scan.index));
    std::set<std::string> unreadable(scan.problems.begin(), scan.problems.end());
    std::erase_if(runner.problems, [&](auto const& entry) {
        bool gone = entry.second.message == "unreadable" && !unreadable.contains(entry.first);
        if (gone)
            record_overlay_issue(runner, entry.first, std::nullopt, WriteSet {});
        return gone;
    });
    for (auto const& path : scan.problems)
        if (!runner.problems.contains(path))
            post_notice(runner, path, "unreadable");
    runner.dirty = scan.deferred != 0;
    runner.last_full_scan = Clock::now();
    return {};
}

Result<void> count_queued_ops(Runner& runner)
{
    auto queued = TRY(runner.live_engine().list_pending_ops());
    uint32_t uploads = 0, downloads = 0, writes = 0;
    for (auto const& op : queued) {
        uploads += is_upload_op(op.op);
        downloads += is_download_op(op.op);
        writes += is_remote_write(op.op);
    }
    runner.status.uploads = uploads;
    runner.status.downloads = downloads;
    runner.status.pending = static_cast<uint32_t>(queued.size());
    runner.status.blocked = read_only(runner) ? writes : 0;
    return {};
}

Result<std::optional<int64_t>> run_cycle(Runner& runner)
{
    auto& engine = runner.live_engine();
    engine.set_conflict_names(conflict_name_context(runner.config.device_name));
    if (runner.config.mode != 0) {
        ImportContext imports { engine, runner.local_root, runner.config.device_name, runner.config.transfer_registry.get(),
            [&runner](std::string const& path, std::string const& message) { post_notice(runner, path, message); } };
        if (TRY(process_imports(imports)))
            runner.dirty = true;
    }

    auto pulled = remote_step(runner);
    if (!pulled) {
        if (runner.config.mode != 0 && is_transient_error(pulled.error())) {
            if (runner.dirty)
                TRY(scan_local_changes(runner));
            TRY(engine.plan_and_queue(now_ms()));
        }
        return fail(pulled.error());
    }
    runner.shared_cursor->exchange(engine.view().cursor);
    if (runner.retry_now) {
        runner.retry_now = false;
        TRY(engine.retry_due_now(now_ms()));
    }
    auto now = now_ms();
    if (pulled->removed || (uploads_paused(runner) && runner.uploads_paused_until <= now)) {
        runner.uploads_paused_reason = SyncReason::None;
        runner.uploads_paused_until = 0;
    }
    if (runner.read_only_until && *runner.read_only_until <= now)
        runner.read_only_until.reset();

    if (!runner.last_full_scan || Clock::now() - *runner.last_full_scan >= std::chrono::seconds(600) || runner.dirty)
        TRY(scan_local_changes(runner));

    for (uint32_t pass = 0; pass < max_passes && !halted(runner); ++pass) {
        if (runner.dirty)
            TRY(scan_local_changes(runner));
        TRY(engine.plan_and_queue(now_ms()));
        auto claimed = TRY(engine.claim_due_ops(now_ms(), claim_limit));
        if (claimed.empty()) {
            if (TRY(eviction_step(runner)))
                continue;
            break;
        }
        sort_claimed_ops(engine.view(), claimed);
        if (auto counted = count_queued_ops(runner); !counted) {
            TRY(give_back(engine, claimed, 0));
            return fail(counted.error());
        }
        if (runner.status.pending != 0) {
            auto reason = uploads_paused(runner) ? runner.uploads_paused_reason
                : read_only(runner)              ? SyncReason::ReadOnly
                                                 : SyncReason::None;
            publish_status(runner, SyncState::Syncing, reason);
        }
        TRY(process_batch(runner, claimed));
        account_cache_bytes(runner);
    }

    account_cache_bytes(runner);
    poll_conflicts(runner, pulled->changes);
    TRY(count_queued_ops(runner));
    removal_figures(runner);
    TRY(publish_final_state(runner));
    return engine.next_retry_at();
}

}
