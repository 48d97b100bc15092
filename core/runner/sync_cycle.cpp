#include "core/runner/sync_cycle.h"

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <set>
#include <system_error>
#include <thread>

#include "core/executor/executor.h"
#include "core/executor/landed_download.h"
#include "core/model/local_path.h"
#include "core/planner/conflict_name.h"
#include "core/planner/reachability.h"
#include "core/runner/cache_eviction.h"
#include "core/runner/folder_scan.h"
#include "core/runner/imports.h"
#include "core/scan/local_tree_scanner.h"
#include "core/util/overloaded.h"
#include "core/util/time.h"

namespace drive {

namespace {

// Ops run in four classes: record-keeping first, then removals (deepest first), then moves,
// then creations and transfers.
int order_class(Op const& op)
{
    return std::visit(Overloaded {
                          [](ops::ConflictCopy const&) { return 0; },
                          [](ops::MarkSynced const&) { return 0; },
                          [](ops::ForgetSynced const&) { return 0; },
                          [](ops::Adopt const&) { return 0; },
                          [](ops::ConflictRename const&) { return 0; },
                          [](ops::DeleteRemote const&) { return 1; },
                          [](ops::DeleteLocal const&) { return 1; },
                          [](ops::Evict const&) { return 1; },
                          [](ops::MoveRemote const&) { return 2; },
                          [](ops::MoveLocal const&) { return 2; },
                          [](ops::CreateRemote const&) { return 3; },
                          [](ops::CreateLocal const&) { return 3; },
                          [](ops::Upload const&) { return 3; },
                          [](ops::Download const&) { return 3; },
                          [](ops::RestoreRemote const&) { return 3; },
                      },
        op);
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
    if (auto const* create = std::get_if<ops::CreateLocal>(&op.op)) {
        if (auto path = child_path(view, create->node.parent_id, create->node.name))
            return *path;
        // A name no path here can hold still tells the user which item it is.
        if (create->node.parent_id)
            if (auto parent = local_node_path(view, *create->node.parent_id))
                return parent->empty() ? create->node.name : *parent + "/" + create->node.name;
    }
    return id.to_string();
}

// Gives back every op of the batch from `from` on; the first failure becomes the result.
Result<void> give_back(Engine& engine, std::vector<PendingOp> const& batch, size_t from)
{
    for (size_t index = from; index < batch.size(); ++index)
        TRY(engine.defer_op(batch[index].id, now_ms(), "interrupted"));
    return {};
}

bool halted(Runner const& runner) { return runner.stopping() || runner.flags.paused_by_user; }

OpBlock& block_of(RunnerBlocks& blocks, BlockedGroup group)
{
    return group == BlockedGroup::Uploads ? blocks.uploads : blocks.read_only;
}

// Carries out the failure policy's decision for one op: nothing (the cycle goes on) or the
// error ending the cycle.
Result<void> handle_failure(Runner& runner, PendingOp const& op, std::string const& path, CoreError const& error)
{
    auto& engine = runner.live_engine();
    auto text = error_text(error);
    auto now = now_ms();
    auto decision = decide_op_failure(error, op.op, now);
    if (decision.block)
        block_of(runner.blocks, *decision.block).block(decision.retry_at, decision.block_reason);
    if (decision.queue == OpFailure::Queue::Defer)
        TRY(engine.defer_op(op.id, decision.retry_at, text));
    else
        TRY(engine.record_op_failure(op.id, text, now));
    if (decision.notice)
        post_notice(runner, path, *decision.notice);
    if (decision.ends_cycle)
        return fail(error);
    return {};
}

// What an applied op changes in the runner besides the store.
void after_applied(Runner& runner, PendingOp const& op)
{
    std::visit(Overloaded {
                   // The service freed room: uploads may go again.
                   [&](ops::DeleteRemote const&) { runner.blocks.uploads.lift(); },
                   [&](ops::DeleteLocal const&) { runner.blocks.uploads.lift(); },
                   [&](ops::ConflictCopy const&) { ++runner.conflicts.made, runner.flags.force_conflicts_poll = true; },
                   [&](ops::ConflictRename const&) { ++runner.conflicts.made, runner.flags.force_conflicts_poll = true; },
                   [](ops::CreateRemote const&) { },
                   [](ops::CreateLocal const&) { },
                   [](ops::Upload const&) { },
                   [](ops::Download const&) { },
                   [](ops::MoveRemote const&) { },
                   [](ops::MoveLocal const&) { },
                   [](ops::MarkSynced const&) { },
                   [](ops::ForgetSynced const&) { },
                   [](ops::RestoreRemote const&) { },
                   [](ops::Adopt const&) { },
                   [](ops::Evict const&) { },
               },
        op.op);
}

// Where an op's outcome is shown: its path for notices and, with an overlay, for file states.
struct OpPaths {
    std::string display;
    std::optional<std::string> overlay;
};

// The gates an op passes before it runs; the deferral when it does not.
std::optional<Result<void>> gate_op(Runner& runner, PendingOp const& op)
{
    auto& engine = runner.live_engine();
    if (runner.blocks.uploads.active() && op_sends_content(op.op))
        return engine.defer_op(op.id, runner.blocks.uploads.until(), "uploads paused");
    if (remote_read_only(runner.config.mode) && op_writes_remote(op.op))
        runner.blocks.read_only.block(now_ms() + block_duration_ms, SyncReason::ReadOnly);
    if (runner.blocks.read_only.active() && op_writes_remote(op.op))
        return engine.defer_op(op.id, runner.blocks.read_only.until(), "read only");
    return std::nullopt;
}

OpPaths paths_of(Runner const& runner, EngineView const& view, PendingOp const& op)
{
    OpPaths paths { display_path(view, op), std::nullopt };
    if (runner.config.overlay)
        paths.overlay = op_overlay_path(view, op);
    return paths;
}

ExecContext context_of(Runner const& runner)
{
    return ExecContext { *runner.api, runner.local_root, runner.namespace_id(), 4, runner.config.cache_accounting,
        runner.config.transfer_registry };
}

// Runs one op against the view; safe on several threads at once while nothing writes the view.
ExecOutcome run_op(Runner const& runner, EngineView const& view, PendingOp const& op)
{
    auto outcome = execute_op(context_of(runner), view, op);
    if (runner.config.transfer_registry)
        runner.config.transfer_registry->finish(op_node_id(op.op));
    return outcome;
}

// What the runner shows once an applied op is in the store.
void show_applied(Runner& runner, PendingOp const& op, OpPaths const& paths, Applied const& applied)
{
    if (!runner.problems.lasting(paths.display))
        runner.problems.clear(paths.display);
    runner.stuck.nodes.erase(op_node_id(op.op));
    if (paths.overlay) {
        bool conflict = runner.conflicts.ids.contains(op_node_id(op.op));
        runner.publisher.record_issue(*paths.overlay, conflict ? std::optional(OverlayState::Conflict) : std::nullopt, applied.write_set);
    }
    after_applied(runner, op);
}

// An effect that happened while its record did not make it into the store: kept so that the
// next refresh of the remote tree (an upload) or the next scan (a download) finds it and
// records it, rather than planning against it as someone else's change.
void keep_unrecorded(Runner& runner, PendingOp const& op)
{
    if (op_receives_content(op.op))
        runner.interrupted_downloads.push_back(op);
    else if (op_sends_content(op.op))
        runner.interrupted_uploads.push_back(op);
}

// Records one outcome.
Result<void> finish_op(Runner& runner, PendingOp const& op, OpPaths const& paths, ExecOutcome const& outcome)
{
    auto& engine = runner.live_engine();
    return std::visit(Overloaded {
                          [&](Applied const& applied) -> Result<void> {
                              if (auto recorded = engine.record_op_result(op.id, applied.write_set); !recorded) {
                                  keep_unrecorded(runner, op);
                                  return recorded;
                              }
                              show_applied(runner, op, paths, applied);
                              return {};
                          },
                          [&](Completed const& completed) -> Result<void> { return engine.complete_op(op.id, completed.write_set); },
                          [&](Deferred const& deferred) -> Result<void> {
                              if (deferred.rescan)
                                  runner.flags.dirty = true;
                              if (deferred.stuck) {
                                  runner.stuck.nodes.insert(op_node_id(op.op));
                                  post_notice(runner, paths.display, deferred.message);
                              }
                              return engine.defer_op(op.id, now_ms() + static_cast<int64_t>(deferred.delay_ms), deferred.message);
                          },
                          [&](Failed const& failed) -> Result<void> { return handle_failure(runner, op, paths.display, failed.error); },
                      },
        outcome);
}

// Gates, executes and records one claimed op.
Result<void> process_op(Runner& runner, PendingOp const& op)
{
    if (auto gated = gate_op(runner, op))
        return std::move(*gated);
    auto& engine = runner.live_engine();
    auto paths = paths_of(runner, engine.view(), op);
    auto outcome = run_op(runner, engine.view(), op);
    return finish_op(runner, op, paths, outcome);
}

// A file's transfer reads and writes only that file and its node, and one whose record a crash
// lost is found again (an upload by its revision id on the service, a download by its content
// in place), so transfers of different files may go at once. Folder work, moves and removals
// keep the batch's order; a file's transfer comes after its folders' creation in that order.
bool runs_alongside_others(Op const& op)
{
    return std::visit(Overloaded {
                          [](ops::Upload const&) { return true; },
                          [](ops::Download const&) { return true; },
                          [](ops::CreateRemote const& create) { return create.node.kind == NodeKind::File; },
                          [](ops::CreateLocal const& create) { return create.node.kind == NodeKind::File; },
                          [](auto const&) { return false; },
                      },
        op);
}

// Runs `ops` on up to `op_workers` threads, this one included, and returns their outcomes in
// order; the view must not be written meanwhile.
std::vector<ExecOutcome> run_together(Runner const& runner, EngineView const& view, std::vector<PendingOp const*> const& ops)
{
    std::vector<std::optional<ExecOutcome>> outcomes(ops.size());
    std::atomic<size_t> next { 0 };
    auto work = [&] {
        for (size_t index = next++; index < ops.size(); index = next++) {
            try {
                outcomes[index] = run_op(runner, view, *ops[index]);
            } catch (...) {
                outcomes[index] = ExecOutcome(Failed { CoreError::remote("op worker panicked") });
            }
        }
    };
    size_t count = std::min(ops.size(), op_workers);
    {
        std::vector<std::jthread> workers;
        for (size_t index = 1; index < count; ++index) {
            try {
                workers.emplace_back(work);
                auto name = "sync-op-" + std::to_string(index);
                pthread_setname_np(workers.back().native_handle(), name.substr(0, 15).c_str());
            } catch (std::system_error const&) {
                // The ops still run, on the threads that did start.
                break;
            }
        }
        work();
    }
    std::vector<ExecOutcome> result;
    result.reserve(ops.size());
    for (auto& outcome : outcomes)
        result.push_back(std::move(*outcome));
    return result;
}

void give_back_all(Engine& engine, std::vector<PendingOp const*> const& ops)
{
    for (auto const* op : ops)
        (void)engine.defer_op(op->id, now_ms(), "interrupted");
}

// Transfers batch[begin, end): gated one by one, run together, then recorded in batch order,
// the applied ones in one transaction. On an error every op of the range not yet recorded goes
// back to the queue (a transfer whose effect happened is found or repeated later) and the
// error is the result.
Result<void> process_group(Runner& runner, std::vector<PendingOp> const& batch, size_t begin, size_t end)
{
    auto& engine = runner.live_engine();
    std::vector<PendingOp const*> running;
    std::vector<OpPaths> paths;
    for (size_t index = begin; index < end; ++index) {
        auto const& op = batch[index];
        if (auto gated = gate_op(runner, op)) {
            if (!*gated) {
                give_back_all(engine, running);
                for (size_t rest = index + 1; rest < end; ++rest)
                    (void)engine.defer_op(batch[rest].id, now_ms(), "interrupted");
                return std::move(*gated);
            }
            continue;
        }
        running.push_back(&op);
        paths.push_back(paths_of(runner, engine.view(), op));
    }
    if (running.empty())
        return {};
    auto outcomes = run_together(runner, engine.view(), running);

    std::vector<OpResultRecord> applied;
    for (size_t index = 0; index < running.size(); ++index)
        if (auto const* done = std::get_if<Applied>(&outcomes[index]))
            applied.push_back(OpResultRecord { running[index]->id, &done->write_set });
    if (auto recorded = engine.record_op_results(applied); !recorded) {
        for (size_t index = 0; index < running.size(); ++index)
            if (std::holds_alternative<Applied>(outcomes[index]))
                keep_unrecorded(runner, *running[index]);
        give_back_all(engine, running);
        return recorded;
    }
    std::optional<CoreError> first_error;
    for (size_t index = 0; index < running.size(); ++index) {
        auto const& op = *running[index];
        if (auto const* done = std::get_if<Applied>(&outcomes[index])) {
            show_applied(runner, op, paths[index], *done);
            continue;
        }
        if (first_error) {
            (void)engine.defer_op(op.id, now_ms(), "interrupted");
            continue;
        }
        if (auto finished = finish_op(runner, op, paths[index], outcomes[index]); !finished)
            first_error = finished.error();
    }
    if (first_error)
        return fail(std::move(*first_error));
    return {};
}

// Where the run of transfers starting at batch[begin] ends: at most `op_group_limit` of them,
// each on a node and a path of its own.
size_t group_end(EngineView const& view, std::vector<PendingOp> const& batch, size_t begin)
{
    std::set<Uuid> nodes;
    std::set<std::string> places;
    size_t end = begin;
    while (end < batch.size() && end - begin < op_group_limit && runs_alongside_others(batch[end].op)) {
        auto const& op = batch[end];
        if (!nodes.insert(op_node_id(op.op)).second || !places.insert(display_path(view, op)).second)
            break;
        ++end;
    }
    return std::max(end, begin + 1);
}

// Runs the batch; on an error the ops not yet handled go back first.
Result<void> process_batch(Runner& runner, std::vector<PendingOp> const& batch)
{
    auto& engine = runner.live_engine();
    size_t index = 0;
    while (index < batch.size()) {
        if (halted(runner))
            return give_back(engine, batch, index);
        size_t end = group_end(engine.view(), batch, index);
        auto result = end - index > 1 ? process_group(runner, batch, index, end) : process_op(runner, batch[index]);
        if (!result) {
            TRY(give_back(engine, batch, end));
            return result;
        }
        index = end;
        drain_commands(runner);
    }
    return {};
}

void poll_conflicts(Runner& runner, bool pulled_changes)
{
    if (!runner.config.overlay || !polls_conflicts(runner.config.mode))
        return;
    auto now = Clock::now();
    auto const& last = runner.times.last_conflicts_poll;
    bool due = !last || now - *last >= std::chrono::seconds(300) || pulled_changes || runner.flags.force_conflicts_poll;
    if (!due)
        return;
    auto listed = runner.api->list_conflicts(runner.namespace_id());
    if (!listed)
        return;
    runner.conflicts.ids.clear();
    for (auto const& [original, copy] : *listed) {
        runner.conflicts.ids.insert(original);
        runner.conflicts.ids.insert(copy);
    }
    runner.times.last_conflicts_poll = now;
    runner.flags.force_conflicts_poll = false;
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
    auto& status = runner.publisher.status();
    status.removing = removing;
    status.excluded = excluded;
    status.cleared = removing && status.pending == 0 && local_empty;
}

Result<void> publish_final_state(Runner& runner)
{
    auto const& status = runner.publisher.status();
    auto const& uploads = runner.blocks.uploads;
    uint32_t read_only = status.blocked - runner.stuck.queued - runner.stuck.cut_off;
    // Items that cannot sync as they stand: the drive is not up to date while they wait.
    size_t cannot_sync = runner.stuck.queued + runner.problems.lasting_problems();
    if (uploads.active() && status.uploads != 0)
        publish_status(runner, SyncState::Paused, uploads.reason());
    else if (read_only != 0 && read_only == status.pending)
        publish_status(runner, SyncState::Paused, SyncReason::ReadOnly);
    else if (status.pending != 0 && runner.problems.size() >= status.pending)
        publish_status(runner, SyncState::Error, SyncReason::None);
    else if (status.pending != 0)
        publish_status(runner, SyncState::Syncing, SyncReason::None);
    else if (cannot_sync != 0)
        publish_status(runner, SyncState::Error, SyncReason::None,
            std::to_string(cannot_sync) + (cannot_sync == 1 ? " item cannot sync" : " items cannot sync"));
    else {
        auto now = now_ms();
        TRY(bump_last_full_sync(runner.live_engine(), now));
        runner.publisher.status().last_synced_at = format_timestamp(now);
        publish_status(runner, SyncState::UpToDate, SyncReason::None);
    }
    return {};
}

struct RemoteStep {
    bool changes = false;
    bool removed = false;
    bool refreshed = false; // the remote tree is as the service holds it now
};

Result<RemoteStep> remote_step(Runner& runner)
{
    auto& engine = runner.live_engine();
    if (!follows_change_feed(runner.config.mode)) {
        auto now = Clock::now();
        auto const& last = runner.times.last_remote_refresh;
        if (runner.flags.force_refresh || !last || now - *last >= std::chrono::seconds(300)) {
            TRY(engine.fetch_children());
            runner.times.last_remote_refresh = now;
            runner.flags.force_refresh = false;
            return RemoteStep { false, false, true };
        }
        return RemoteStep {};
    }
    auto summary = TRY(engine.pull_changes());
    return RemoteStep { summary.changes != 0, summary.removed != 0, true };
}

}

namespace {

// A download the previous run carried out to its place without recording it is that revision:
// recorded as such before the next plan, it is updated like any synced file instead of being
// taken for an edit made here and set aside as a conflict. Once a scan has read every file,
// what was not found in place never landed.
Result<void> settle_interrupted_downloads(Runner& runner, bool seen_whole)
{
    auto& engine = runner.live_engine();
    auto& interrupted = runner.interrupted_downloads;
    for (auto op = interrupted.begin(); op != interrupted.end();) {
        auto set = landed_download(engine.view(), op->op);
        if (!set)
            set = found_download(runner.local_root, engine.view(), op->op);
        if (set) {
            TRY(engine.record_found_effect(op->id, *set));
            op = interrupted.erase(op);
        } else {
            ++op;
        }
    }
    if (seen_whole)
        interrupted.clear();
    return {};
}

// An upload the previous run committed without recording it made the node the service now
// holds: recorded as that upload's result before the next plan, the file's later edits here go
// up as new revisions of it instead of being set aside as conflicts with our own upload. Once
// the remote tree was refreshed, a node that does not show the upload's revision is not ours.
Result<void> settle_interrupted_uploads(Runner& runner)
{
    auto& engine = runner.live_engine();
    for (auto const& op : runner.interrupted_uploads)
        if (auto set = landed_upload(engine.view(), op))
            TRY(engine.record_found_effect(op.id, *set));
    runner.interrupted_uploads.clear();
    return {};
}

// The ops of the last run's transfers that no refresh or scan has settled yet.
std::set<Uuid> unsettled_transfers(Runner const& runner)
{
    std::set<Uuid> ids;
    for (auto const* interrupted : { &runner.interrupted_uploads, &runner.interrupted_downloads })
        for (auto const& op : *interrupted)
            ids.insert(op.id);
    return ids;
}

// Items here that the service still lists in a tree that does not lead to them from the root
// (a parent it does not list, parents in a circle): the planner keeps them as they are, and the
// user sees each topmost one as a problem until the service's tree is whole again.
void report_cut_off_items(Runner& runner)
{
    auto const& view = runner.live_engine().view();
    std::set<std::string> found;
    uint32_t holding_changes = 0;
    auto reach = reachable_ids(view.root_id, view.remote);
    // The map holds no root; the remote tree may (a drive that keeps pinned items only).
    size_t listed = view.remote.size() - (view.remote.contains(view.root_id) ? 1 : 0);
    if (reach.size() < listed) {
        auto cut_off = [&](Uuid const& id) { return id != view.root_id && view.remote.contains(id) && !reach.contains(id); };
        for (auto const& [id, node] : view.local) {
            if (!cut_off(id))
                continue;
            // Changes made here to a cut-off item wait with it: they are work that cannot go.
            auto synced = view.synced.find(id);
            if (synced == view.synced.end() || synced->second.content_hash != node.content_hash || synced->second.name != node.name
                || synced->second.parent_id != node.parent_id)
                ++holding_changes;
            if (node.parent_id && cut_off(*node.parent_id))
                continue;
            if (auto path = local_node_path(view, id))
                found.insert(*path);
        }
    }
    runner.stuck.cut_off = holding_changes;
    for (auto const& path : runner.problems.take_resolved(cut_off_message, found))
        runner.publisher.record_issue(path, std::nullopt, WriteSet {});
    for (auto const& path : found)
        if (!runner.problems.contains(path))
            post_notice(runner, path, cut_off_message);
}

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
    auto scanned = TRY(scan_drive_folder(runner.live_engine(), runner.local_root));
    switch (scanned.kind) {
    case FolderScanKind::Missing: {
        // Nothing is planned from it: the drive waits, its synced tree kept, until the folder
        // is back (or the drive is turned off and on, which downloads it afresh).
        auto text = missing_folder_text(runner.config);
        if (!runner.problems.contains(missing_folder_path) || runner.problems.at(missing_folder_path).message != text)
            post_notice(runner, missing_folder_path, text);
        runner.missing_folder = text;
        return fail(CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory), text));
    }
    case FolderScanKind::Changed:
        return fail(CoreError::io(std::make_error_code(std::errc::resource_unavailable_try_again),
            "the drive's folder was replaced while it was scanned"));
    case FolderScanKind::Restarted:
        // Their effects belong to the folder that was synced; the service's tree and this scan
        // are all the merge goes by.
        runner.interrupted_downloads.clear();
        runner.interrupted_uploads.clear();
        break;
    case FolderScanKind::Recorded:
        break;
    }
    if (runner.missing_folder) {
        runner.missing_folder.reset();
        if (runner.problems.clear(missing_folder_path))
            runner.publisher.record_issue(missing_folder_path, std::nullopt, WriteSet {});
    }
    auto& scan = scanned.scan;
    std::set<std::string> found(scan.problems.begin(), scan.problems.end());
    for (auto const& held : scan.held)
        found.insert(held.path);
    for (auto const& path : runner.problems.take_resolved_scan_problems(found))
        runner.publisher.record_issue(path, std::nullopt, WriteSet {});
    for (auto const& path : scan.problems)
        if (!runner.problems.contains(path))
            post_notice(runner, path, unreadable_message);
    for (auto const& held : scan.held)
        if (!runner.problems.contains(held.path) || runner.problems.at(held.path).message != held.reason)
            post_notice(runner, held.path, held.reason);
    TRY(settle_interrupted_downloads(runner, scan.deferred == 0));
    runner.flags.dirty = scan.deferred != 0;
    runner.times.last_full_scan = Clock::now();
    return {};
}

namespace {

uint32_t saturated(uint64_t count) { return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)); }

}

Result<void> count_queued_ops(Runner& runner)
{
    uint64_t queued = 0, uploads = 0, downloads = 0, writes = 0, stuck = 0;
    std::set<Uuid> stuck_queued;
    TRY(runner.live_engine().visit_pending_ops([&](PendingOp const& op) {
        ++queued;
        Uuid node = op_node_id(op.op);
        if (runner.stuck.nodes.contains(node)) {
            ++stuck;
            stuck_queued.insert(node);
            return;
        }
        uploads += op_sends_content(op.op);
        downloads += op_receives_content(op.op);
        writes += op_writes_remote(op.op);
    }));
    // A node whose ops left the queue (replanned away, the item renamed) is stuck no more.
    runner.stuck.nodes = std::move(stuck_queued);
    runner.stuck.queued = stuck;
    // The transfers the last plan left for a later one are as much the user's pending work.
    auto const& backlog = runner.live_engine().backlog();
    auto& status = runner.publisher.status();
    status.uploads = saturated(uploads + backlog.uploads);
    status.downloads = saturated(downloads + backlog.downloads);
    status.pending = saturated(queued - stuck + backlog.ops.size());
    status.blocked = saturated((runner.blocks.read_only.active() ? writes + backlog.remote_writes : 0) + stuck + runner.stuck.cut_off);
    return {};
}

Result<std::optional<int64_t>> run_cycle(Runner& runner)
{
    auto& engine = runner.live_engine();
    engine.set_conflict_names(conflict_name_context(runner.config.device_name));
    if (!engine.view_complete())
        TRY(engine.refresh_snapshot());
    if (keeps_pinned_only(runner.config.mode)) {
        ImportContext imports { engine, runner.local_root, runner.config.device_name, runner.config.transfer_registry.get(),
            [&runner](std::string const& path, std::string const& message) { post_notice(runner, path, message); } };
        if (TRY(process_imports(imports)))
            runner.flags.dirty = true;
    }

    auto pulled = remote_step(runner);
    if (!pulled) {
        if (plans_while_offline(runner.config.mode) && is_transient_error(pulled.error())) {
            if (runner.flags.dirty)
                TRY(scan_local_changes(runner));
            // The last run's transfers stay queued until a refresh or a scan settles them:
            // dropped here, a restart before the service answers would forget them, and an edit
            // made meanwhile would meet our own upload as someone else's revision.
            TRY(engine.plan_and_queue(now_ms(), unsettled_transfers(runner)));
        }
        return fail(pulled.error());
    }
    runner.shared_cursor->exchange(engine.view().cursor);
    if (pulled->refreshed)
        TRY(settle_interrupted_uploads(runner));
    if (runner.flags.retry_now) {
        runner.flags.retry_now = false;
        TRY(engine.retry_due_now(now_ms()));
    }
    auto now = now_ms();
    if (pulled->removed)
        runner.blocks.uploads.lift();
    runner.blocks.uploads.expire(now);
    runner.blocks.read_only.expire(now);

    auto const& last_scan = runner.times.last_full_scan;
    if (!last_scan || Clock::now() - *last_scan >= std::chrono::seconds(600) || runner.flags.dirty)
        TRY(scan_local_changes(runner));

    // Planning reads and compares the whole drive, so it runs only when something new may
    // have come: at the start of the cycle, after a scan or an eviction, and when the queue
    // has nothing left to claim (the results of the ops run so far may call for more work).
    // Between those, the passes keep draining what the last plan queued; the executor checks
    // each op against the current view either way.
    bool plan_due = true;
    for (uint32_t pass = 0; pass < max_passes && !halted(runner); ++pass) {
        if (runner.flags.dirty) {
            TRY(scan_local_changes(runner));
            plan_due = true;
        }
        std::vector<PendingOp> claimed;
        if (!plan_due) {
            claimed = TRY(engine.claim_due_ops(now_ms(), claim_limit));
            plan_due = claimed.empty();
        }
        if (plan_due) {
            TRY(engine.plan_and_queue(now_ms()));
            plan_due = false;
            claimed = TRY(engine.claim_due_ops(now_ms(), claim_limit));
        }
        if (claimed.empty()) {
            if (TRY(eviction_step(runner))) {
                plan_due = true;
                continue;
            }
            break;
        }
        sort_claimed_ops(engine.view(), claimed);
        if (auto counted = count_queued_ops(runner); !counted) {
            TRY(give_back(engine, claimed, 0));
            return fail(counted.error());
        }
        if (runner.publisher.status().pending != 0) {
            auto reason = runner.blocks.uploads.active() ? runner.blocks.uploads.reason()
                : runner.blocks.read_only.active()       ? SyncReason::ReadOnly
                                                         : SyncReason::None;
            publish_status(runner, SyncState::Syncing, reason);
        }
        TRY(process_batch(runner, claimed));
        account_cache_bytes(runner);
    }

    account_cache_bytes(runner);
    report_cut_off_items(runner);
    poll_conflicts(runner, pulled->changes);
    TRY(count_queued_ops(runner));
    removal_figures(runner);
    TRY(publish_final_state(runner));
    auto next = TRY(engine.next_retry_at());
    // The transfers the last plan left out wait for a plan, and only a cycle plans: when the
    // passes ran out before the queue ran dry, the next cycle is due at once.
    if (!engine.backlog().ops.empty())
        return now_ms();
    return next;
}

}
