#include "core/runner/run_loop.h"

#include <pthread.h>

#include "core/runner/sync_cycle.h"
#include "core/util/time.h"

namespace drive {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds max_backoff { 60'000 };
constexpr milliseconds block_wait { 300'000 };

void name_thread(std::string name)
{
    // The kernel keeps at most 15 bytes of a thread's name.
    name.resize(std::min<size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());
}

milliseconds idle_wait(Runner const& runner, std::optional<int64_t> next_retry)
{
    milliseconds wait { 600'000 };
    if (runner.last_full_scan) {
        auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - *runner.last_full_scan);
        wait = std::max(milliseconds(0), wait - elapsed);
    }
    if (next_retry)
        wait = std::min(wait, milliseconds(std::clamp<int64_t>(*next_retry - now_ms(), 0, 3'600'000)));
    if (runner.dirty)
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

void remove_drive(Runner& runner)
{
    // Unsynced local work is never deleted with the folder.
    bool unsynced = true;
    if (runner.engine) {
        if (auto has_work = runner.engine->store().has_unsynced_work())
            unsynced = *has_work;
    }
    runner.engine.reset();
    (void)Store::reset(runner.config.store_path);
    if (runner.config.mode != 0 && !unsynced) {
        std::error_code ignored;
        std::filesystem::remove_all(runner.config.folder, ignored);
    }
    runner.problems.clear();
    runner.status.uploads = 0;
    runner.status.downloads = 0;
    runner.status.pending = 0;
    publish_status(runner, SyncState::Removed, SyncReason::AccessRemoved);
}

std::optional<RunnerResult> paused_iteration(Runner& runner)
{
    publish_status(runner, SyncState::Paused, SyncReason::User);
    auto received = runner.commands.receive(std::nullopt);
    if (received.status == ReceiveStatus::Closed)
        return RunnerResult::Stopped;
    bool keep_going = handle_command(runner, received.command);
    for (;;) {
        auto next = runner.commands.try_receive();
        if (next.status == ReceiveStatus::Closed)
            return RunnerResult::Stopped;
        if (next.status != ReceiveStatus::Command)
            break;
        if (!handle_command(runner, next.command))
            return RunnerResult::Stopped;
    }
    if (!keep_going)
        return RunnerResult::Stopped;
    return std::nullopt;
}

// Reacts to a failed cycle; a result ends the loop.
std::optional<RunnerResult> after_failure(Runner& runner, CoreError const& error)
{
    auto error_class = classify_error(error);
    if (error_class.kind == ErrorClassKind::Removed) {
        auto confirmation = confirm_removal(runner);
        if (confirmation && confirmation->http_error() && confirmation->http_error()->status == 404) {
            remove_drive(runner);
            return RunnerResult::Removed;
        }
        error_class = confirmation ? classify_error(*confirmation) : ErrorClass {};
        if (!confirmation || error_class.kind == ErrorClassKind::Removed)
            error_class = { ErrorClassKind::Other, SyncReason::None, error_text(error) };
    }
    auto backoff_wait = [&] {
        auto wait = runner.backoff;
        runner.backoff = std::min(runner.backoff * 2, max_backoff);
        return wait;
    };
    milliseconds wait { 0 };
    switch (error_class.kind) {
    case ErrorClassKind::Transient:
        runner.retry_now = true;
        publish_status(runner, SyncState::Offline, SyncReason::None, error_class.message);
        wait = backoff_wait();
        break;
    case ErrorClassKind::Other:
        publish_status(runner, SyncState::Error, SyncReason::None, error_class.message);
        wait = backoff_wait();
        break;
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
        if (runner.stopping || runner.stop_requested->load())
            return RunnerResult::Stopped;
        if (runner.paused_by_user) {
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
        if (runner.paused_by_user)
            continue;
        runner.backoff = milliseconds(1000);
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
    auto started = engine.mark_in_flight_unresolved();
    Result<void> refreshed = started ? engine.refresh_snapshot() : fail(started.error());
    if (!refreshed)
        publish_status(runner, SyncState::Error, SyncReason::None, error_text(refreshed.error()));
    if (engine.view().cursor > 0)
        runner.shared_cursor->exchange(engine.view().cursor);
    if (runner.paused_by_user)
        publish_status(runner, SyncState::Paused, SyncReason::User);
    else
        publish_status(runner, SyncState::Starting, SyncReason::None);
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

DriveThreads::~DriveThreads() { stop_and_join(); }

void DriveThreads::stop_and_join()
{
    stop_requested->store(true);
    sender.send(ControlCommand::Stop);
    if (runner.joinable())
        runner.join();
    if (watcher.joinable())
        watcher.join();
}

std::unique_ptr<DriveThreads> start_drive(RunnerConfig config, Store store, std::shared_ptr<ApiClient> api,
    std::shared_ptr<StatusCallback> status_callback, bool initially_paused)
{
    auto [sender, receiver] = command_channel();
    auto threads = std::make_unique<DriveThreads>(sender);
    threads->stop_requested = std::make_shared<std::atomic<bool>>(false);
    threads->shared_cursor = std::make_shared<std::atomic<int64_t>>(-1);
    threads->result = std::make_shared<std::atomic<int>>(-1);
    auto id = config.identity.namespace_id.to_string();
    WatcherInputs watcher { sender, threads->stop_requested, threads->shared_cursor, api, config.identity.namespace_id,
        config.mode != 2, config.timings.long_poll_seconds };
    threads->watcher = std::thread([watcher = std::move(watcher), id]() mutable {
        name_thread("sync-poll-" + id);
        watch_remote_changes(std::move(watcher));
    });
    RunnerInputs inputs { std::move(config), std::move(store), std::move(api), std::move(receiver), threads->shared_cursor,
        std::move(status_callback), threads->stop_requested, initially_paused };
    threads->runner = std::thread([inputs = std::move(inputs), result = threads->result, id]() mutable {
        name_thread("sync-" + id);
        result->store(static_cast<int>(run_sync_thread(std::move(inputs))));
    });
    return threads;
}

}
