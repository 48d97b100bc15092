/*
 * Runs a drive from the start of its two threads to its end or removal. Each turn of the loop runs
 * a sync cycle and then sleeps until a command, a due retry or the next periodic scan; a failed
 * cycle is classified instead, which chooses the status, the wait or the end of the loop. Commands
 * mostly change flags on the runner, and the next turn acts on them. The watcher thread shares the
 * stop, the command channel and the cursor with the runner, and begins polling once the runner has
 * published a cursor.
 */
#include "core/runner/run_loop.h"

#include "core/runner/sync_cycle.h"
#include "core/util/time.h"

namespace drive {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds max_backoff { 60'000 };
constexpr milliseconds block_wait { 300'000 };

// Starts from what is left of ten minutes since the last full scan, or all ten without one, and
// only ever shortens that. With a scan 4 minutes ago and a retry due in 30 s, the 6 minutes left
// become 30 s; a retry already overdue gives 0.
milliseconds idle_wait(Runner const& runner, std::optional<int64_t> next_retry)
{
    milliseconds wait { 600'000 };
    if (auto const& last = runner.times.last_full_scan) {
        auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - *last);
        wait = std::max(milliseconds(0), wait - elapsed);
    }
    if (next_retry)
        wait = std::min(wait, milliseconds(std::clamp<int64_t>(*next_retry - now_ms(), 0, 3'600'000)));
    if (runner.flags.dirty)
        wait = std::min(wait, runner.config.timings.dirty_wait);
    return wait;
}

// A 404 on the namespace may be a passing fault of one request; the drive counts as removed
// only when a second request confirms it. Otherwise the error of the confirmation (or none
// when the drive answered) decides the class.
std::optional<CoreError> confirm_removal(Runner& runner)
{
    auto answer = runner.api->list_snapshot(runner.namespace_id(), std::nullopt, 1);
    if (answer)
        return std::nullopt;
    return answer.error();
}

RunnerResult remove_drive(Runner& runner)
{
    // The engine owns the store, and the store can be reset only when every handle on it is
    // closed, so the engine goes first. Code that runs after this must cope with an empty
    // `engine`, as publish_status does.
    runner.engine.reset();
    auto removed = complete_drive_removal(runner.config);
    runner.problems.clear_all();
    auto& status = runner.publisher.status();
    status.uploads = 0;
    status.downloads = 0;
    status.pending = 0;
    std::optional<std::string> message;
    if (!removed)
        message = error_text(removed.error());
    publish_status(runner, SyncState::Removed, SyncReason::AccessRemoved, std::move(message));
    return removed ? RunnerResult::Removed : RunnerResult::RemovalIncomplete;
}

// Sleeps without a time limit until a command comes, then takes those queued behind it, so that a
// Resume followed by a Pause is settled before the loop looks at the flag again. An empty result
// does not mean resumed: after a Wake the flag still stands and the loop comes straight back here.
std::optional<RunnerResult> paused_iteration(Runner& runner)
{
    publish_status(runner, SyncState::Paused, SyncReason::User);
    auto received = runner.commands.receive(std::nullopt, runner.stop_token());
    // A closed channel can bring no Resume, so it counts as a stop.
    if (received.status == ReceiveStatus::Closed)
        runner.request_stop();
    if (received.status != ReceiveStatus::Command)
        return RunnerResult::Stopped;
    bool keep_going = handle_command(runner, received.command);
    for (;;) {
        auto next = runner.commands.try_receive(runner.stop_token());
        if (next.status == ReceiveStatus::Closed)
            runner.request_stop();
        if (next.status != ReceiveStatus::Command)
            break;
        if (!handle_command(runner, next.command))
            return RunnerResult::Stopped;
    }
    if (!keep_going || runner.stopping())
        return RunnerResult::Stopped;
    return std::nullopt;
}

// Reacts to a failed cycle; a result ends the loop.
std::optional<RunnerResult> after_failure(Runner& runner, CoreError const& error)
{
    auto error_class = classify_error(error);
    if (error_class.kind == ErrorClassKind::Removed) {
        // Only a second 404 removes the drive. If the service answers this time, or the new error
        // is classed as Removed without being a 404, the failure is treated as Other with the
        // first error's text. Another error, such as a lost connection, is handled by its own
        // class.
        auto confirmation = confirm_removal(runner);
        if (confirmation && confirmation->has_status(404))
            return remove_drive(runner);
        error_class = confirmation ? classify_error(*confirmation) : ErrorClass {};
        if (!confirmation || error_class.kind == ErrorClassKind::Removed)
            error_class = { ErrorClassKind::Other, SyncReason::None, error_text(error) };
    }
    // Hands out the current wait and doubles the stored one, up to a minute. From the 1 s that a
    // clean cycle sets, failures in a row wait 1, 2, 4, 8, 16, 32 and then 60 s.
    auto backoff_wait = [&] {
        auto wait = runner.times.backoff;
        runner.times.backoff = std::min(runner.times.backoff * 2, max_backoff);
        return wait;
    };
    milliseconds wait { 0 };
    switch (error_class.kind) {
    case ErrorClassKind::Transient:
        runner.flags.retry_now = true;
        publish_status(runner, SyncState::Offline, SyncReason::None, error_class.message);
        wait = backoff_wait();
        break;
    case ErrorClassKind::Other:
        // The scan found the folder missing: the drive's error says so in plain words.
        if (runner.missing_folder && error.is_not_found_io())
            error_class.message = *runner.missing_folder;
        publish_status(runner, SyncState::Error, SyncReason::None, error_class.message);
        wait = backoff_wait();
        break;
    // A block waits a fixed five minutes and leaves the backoff as it is; a command ends the wait
    // early.
    case ErrorClassKind::Blocked:
        publish_status(runner, SyncState::Paused, error_class.reason);
        wait = block_wait;
        break;
    case ErrorClassKind::UpdateRequired:
        publish_status(runner, SyncState::Paused, SyncReason::UpdateRequired);
        wait = block_wait;
        break;
    case ErrorClassKind::SignedOut:
        publish_status(runner, SyncState::SignedOut, error_class.reason);
        return RunnerResult::SignedOut;
    case ErrorClassKind::Cancelled:
        // A stop or a pause is under way, and the loop's next turn takes it up; nothing failed,
        // so nothing is published. Without either (transfers paused only in the limiter) the
        // work waits as after a failure, so that it does not spin.
        if (runner.stopping() || runner.flags.paused_by_user)
            return std::nullopt;
        wait = backoff_wait();
        break;
    // Not reached: the confirmation above has either returned or put another class in its place.
    case ErrorClassKind::Removed:
        break;
    }
    if (!wait_for_command(runner, wait))
        return RunnerResult::Stopped;
    return std::nullopt;
}

RunnerResult loop_body(Runner& runner)
{
    for (;;) {
        if (runner.stopping())
            return RunnerResult::Stopped;
        if (runner.flags.paused_by_user) {
            if (auto ended = paused_iteration(runner))
                return *ended;
            continue;
        }
        auto cycle = run_cycle(runner);
        if (!cycle) {
            if (auto ended = after_failure(runner, cycle.error()))
                return *ended;
            continue;
        }
        // A Pause taken during the cycle goes to the paused branch at once instead of sitting out
        // the idle wait; the backoff is not reset on this way.
        if (runner.flags.paused_by_user)
            continue;
        runner.times.backoff = milliseconds(1000);
        if (!wait_for_command(runner, idle_wait(runner, *cycle)))
            return RunnerResult::Stopped;
    }
}

}

RunnerResult run_loop(Runner& runner)
{
    if (runner.config.overlay)
        runner.config.overlay->add_root(runner.namespace_id(), runner.config.folder.string());
    auto& engine = runner.live_engine();
    // Unresolved ones too: a run killed again before it settled the last run's transfers left
    // them unresolved, and their effects may still wait for their records. Settling only takes
    // an effect that is provably the op's own, so a transfer that merely failed yields nothing.
    if (auto queued = engine.list_pending_ops()) {
        for (auto const& op : *queued) {
            if (op.state == OpState::Pending)
                continue;
            if (op_receives_content(op.op))
                runner.interrupted_downloads.push_back(op);
            else if (op_sends_content(op.op))
                runner.interrupted_uploads.push_back(op);
        }
    }
    // Must come after the list above is read, which needs the states as the last run left them. A
    // failure here or in the refresh is published but does not keep the loop from starting.
    auto started = engine.mark_in_flight_unresolved();
    Result<void> refreshed = started ? engine.refresh_snapshot() : fail(started.error());
    if (!refreshed)
        publish_status(runner, SyncState::Error, SyncReason::None, error_text(refreshed.error()));
    // Lets the watcher begin from the stored position. Without a cursor above 0 the shared value
    // stays as it is, and at the initial -1 the watcher keeps waiting.
    if (engine.view().cursor > 0)
        runner.shared_cursor->exchange(engine.view().cursor);
    if (runner.flags.paused_by_user)
        publish_status(runner, SyncState::Paused, SyncReason::User);
    else
        publish_status(runner, SyncState::Starting, SyncReason::None);
    // `engine` must not be used after this call, since a removal inside the loop destroys what it
    // refers to.
    auto result = loop_body(runner);
    if (runner.config.overlay)
        runner.config.overlay->remove_root(runner.namespace_id());
    return result;
}

RunnerResult run_sync_thread(RunnerInputs inputs)
{
    auto runner = std::make_unique<Runner>(std::move(inputs));
    auto result = run_loop(*runner);
    runner.reset();
    return result;
}

Result<void> complete_drive_removal(RunnerConfig const& config)
{
    // Unsynced local work is never deleted with the folder: only a store that can be read and
    // shows none lets the folder go.
    bool remove_folder = false;
    if (may_remove_folder(config.mode)) {
        std::error_code missing;
        // Without a store nothing shows that the work was synced, so the folder stays. A store
        // that exists but cannot be opened or read returns its error from here, before anything is
        // deleted.
        if (std::filesystem::exists(config.store_path, missing)) {
            // The handle lives only in this block, so it is closed again before the reset at the
            // end.
            auto store = TRY(Store::open_existing(config.store_path));
            remove_folder = !TRY(store.has_unsynced_work());
        }
    }
    if (remove_folder) {
        std::error_code error;
        std::filesystem::remove_all(config.folder, error);
        if (error)
            return fail(CoreError::io(error, "cannot remove the drive's folder " + config.folder.string() + ": " + error.message()));
    }
    return Store::reset(config.store_path);
}

std::unique_ptr<DriveThreads> start_drive(RunnerConfig config, Store store, std::shared_ptr<ApiClient> api,
    std::shared_ptr<StatusCallback> status_callback, bool initially_paused)
{
    auto [sender, receiver] = command_channel();
    auto threads = std::make_unique<DriveThreads>(sender);
    threads->shared_cursor = std::make_shared<std::atomic<int64_t>>(-1);
    threads->result = std::make_shared<std::atomic<int>>(-1);
    auto stop = threads->stop.get_token();
    auto id = config.identity.namespace_id.to_string();
    // Built before the runner's inputs, which move `config` and `api` away. Its client carries the
    // stop, so that a stop also ends a long-poll in progress.
    WatcherInputs watcher { sender, stop, threads->shared_cursor, api->with_cancel(stop), config.identity.namespace_id,
        follows_change_feed(config.mode), config.timings.long_poll_seconds };
    RunnerInputs inputs { std::move(config), std::move(store), std::move(api), std::move(receiver), threads->shared_cursor,
        std::move(status_callback), stop, initially_paused };
    // Set before either thread starts: a watcher that is not enabled returns at once and may count
    // out before the worker exists.
    threads->running->threads = 2;
    threads->poller = std::thread([watcher = std::move(watcher), running = threads->running]() mutable {
        watch_remote_changes(std::move(watcher));
        running->count_out();
    });
    name_thread(threads->poller, "sync-poll-" + id);
    threads->worker = std::thread([inputs = std::move(inputs), result = threads->result, running = threads->running]() mutable {
        // The result is stored before the thread counts out, so it is there once the thread counts
        // as ended; until then the -1 from above stands.
        result->store(static_cast<int>(run_sync_thread(std::move(inputs))));
        running->count_out();
    });
    name_thread(threads->worker, "sync-" + id);
    return threads;
}

}
