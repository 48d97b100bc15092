/*
 * Sets up a runner's state and turns commands into changes of it. Commands mostly set flags, lift
 * blocks or make retries due, and leave the work itself to the loop. They come in by two ways:
 * wait_for_command sleeps until one arrives and then empties the channel, while drain_commands
 * takes what is queued without sleeping. A closed channel is turned into a stop in both. The
 * status helpers pass on the engine or null, so they also work after a removal has closed it.
 */
#include "core/runner/runner.h"

#include <cstdio>
#include <cstdlib>

#include "core/planner/conflict_name.h"
#include "core/util/time.h"

namespace drive {

namespace {

// The chunker's block sizes: every client must cut content as the others do.
LocalRoot local_root_of(std::filesystem::path const& folder)
{
    LocalRoot root;
    root.path = folder.string();
    root.manifests = std::make_shared<ManifestCache>();
    return root;
}

}

Runner::Runner(RunnerInputs inputs)
    : m_forward_stop(inputs.stop, ForwardStop { m_stop })
    , config(std::move(inputs.config))
    , local_root(local_root_of(config.folder))
    , api(inputs.api->with_cancel(m_stop.get_token()))
    , commands(std::move(inputs.commands))
    , shared_cursor(std::move(inputs.shared_cursor))
    , publisher(config, std::move(inputs.status_callback))
{
    flags.paused_by_user = inputs.initially_paused;
    // Reported once, for as long as this runner runs: the next start finds a sound store.
    if (auto const& note = inputs.store.rebuilt_note())
        problems.post(config.store_path.string(), *note, format_timestamp(now_ms()));
    // The store moves into the engine here, so its note has to be read before this.
    engine.emplace(std::move(inputs.store), api, conflict_name_context(config.device_name), config.mode);
    engine->set_transfer_floor(config.timings.queued_transfers);
}

// Ends the process rather than return a reference into an empty optional. Code that can run after
// a removal must test `engine` itself.
Engine& Runner::live_engine()
{
    if (!engine) {
        std::fputs("fatal: engine is open while running\n", stderr);
        std::abort();
    }
    return *engine;
}

DriveFacts Runner::facts() const
{
    return DriveFacts { problems, conflicts.ids, conflicts.made, flags.paused_by_user, blocks.uploads.active(),
        blocks.read_only.active() };
}

bool handle_command(Runner& runner, ControlCommand command)
{
    switch (command) {
    case ControlCommand::Wake:
        return true;
    // Gathers a burst of changes into one: returns once no command has come for the quiet time, or
    // at the latest when the window is over. With a quiet time of 1 s and a window of 5 s, a lone
    // change returns after 1 s, and changes every half second return after 5 s.
    case ControlCommand::LocalChange: {
        runner.flags.dirty = true;
        auto const& timings = runner.config.timings;
        auto deadline = Clock::now() + timings.local_change_window;
        for (;;) {
            auto now = Clock::now();
            if (now >= deadline)
                return true;
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            auto received = runner.commands.receive(std::min(remaining, timings.local_change_quiet), runner.stop_token());
            switch (received.status) {
            case ReceiveStatus::Stopped:
                return false;
            case ReceiveStatus::Closed:
                runner.request_stop();
                return false;
            case ReceiveStatus::Timeout:
                return true;
            case ReceiveStatus::Command:
                // Any other command ends the gathering and is carried out at once, so a Pause or
                // Stop does not wait for the window. The call goes one level deep, as LocalChange
                // is excluded.
                if (received.command != ControlCommand::Wake && received.command != ControlCommand::LocalChange)
                    return handle_command(runner, received.command);
                break;
            }
        }
    }
    case ControlCommand::RetryRefresh:
        // The blocks are lifted before the overlay refresh, which reads through facts() whether
        // they are active.
        runner.blocks.lift_all();
        runner.flags.dirty = true;
        runner.flags.force_refresh = true;
        runner.flags.force_conflicts_poll = true;
        refresh_overlay_status(runner);
        if (runner.engine)
            (void)runner.engine->retry_due_now(now_ms());
        return true;
    case ControlCommand::Pause:
        runner.flags.paused_by_user = true;
        return true;
    case ControlCommand::Resume:
        runner.flags.paused_by_user = false;
        // Resuming also ends the blocks early, so ops held for full storage or a read-only service
        // are tried again without waiting for the block's end.
        runner.blocks.lift_all();
        if (runner.engine)
            (void)runner.engine->retry_due_now(now_ms());
        return true;
    case ControlCommand::Stop:
        runner.request_stop();
        return false;
    }
    return true;
}

bool wait_for_command(Runner& runner, std::chrono::milliseconds timeout)
{
    if (runner.stopping())
        return false;
    auto received = runner.commands.receive(std::max(timeout, std::chrono::milliseconds(0)), runner.stop_token());
    switch (received.status) {
    case ReceiveStatus::Stopped:
        return false;
    case ReceiveStatus::Closed:
        runner.request_stop();
        return false;
    case ReceiveStatus::Timeout:
        return !runner.stopping();
    case ReceiveStatus::Command:
        break;
    }
    // Commands queued behind the first are taken too, so that a run of them leads to one cycle. A
    // channel found closed here only fires the stop; the check at the end turns that into false.
    bool keep_going = handle_command(runner, received.command);
    for (;;) {
        auto next = runner.commands.try_receive(runner.stop_token());
        if (next.status == ReceiveStatus::Closed)
            runner.request_stop();
        if (next.status != ReceiveStatus::Command)
            break;
        if (!handle_command(runner, next.command))
            return false;
    }
    return keep_going && !runner.stopping();
}

void drain_commands(Runner& runner)
{
    for (;;) {
        auto received = runner.commands.try_receive(runner.stop_token());
        if (received.status == ReceiveStatus::Closed)
            runner.request_stop();
        if (received.status != ReceiveStatus::Command)
            return;
        // A Wake serves to end a wait, and nothing waits here.
        if (received.command == ControlCommand::Wake)
            continue;
        // Only the flag is set, because handle_command would gather further changes and hold up
        // the caller for up to the whole window.
        if (received.command == ControlCommand::LocalChange)
            runner.flags.dirty = true;
        else
            // Its answer is the runner's state (a Stop has fired the stop), read before the
            // next op.
            (void)handle_command(runner, received.command);
    }
}

void publish_status(Runner& runner, SyncState state, SyncReason reason, std::optional<std::string> message)
{
    runner.publisher.publish(state, reason, std::move(message), runner.engine ? &*runner.engine : nullptr, runner.facts());
}

void refresh_overlay_status(Runner& runner)
{
    runner.publisher.refresh_overlay(runner.engine ? &*runner.engine : nullptr, runner.facts());
}

void post_notice(Runner& runner, std::string const& path, std::string const& message)
{
    runner.publisher.record_issue(path, OverlayState::Error, WriteSet {});
    runner.problems.post(path, message, format_timestamp(now_ms()));
}

Result<void> bump_last_full_sync(Engine& engine, int64_t now) { return engine.store().record_full_sync(now); }

}
