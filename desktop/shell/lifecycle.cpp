/*
 * Keeps the program running when its window is closed and takes it down in a fixed order when it
 * quits. Closing hides the window, and an exit request is refused but starts the shutdown on a
 * thread of its own. That thread stops the services, sets exit_allowed and posts the exit to the
 * host, whose next exit request is then let through. Two atomic flags carry this: quitting says
 * the shutdown has begun, exit_allowed that it is done.
 */
#include "desktop/shell/lifecycle.h"

#include "desktop/platform/fatal_error.h"
#include "desktop/platform/overlay_socket.h"
#include "desktop/provider/providers.h"
#include "desktop/shell/core_state.h"
#include "desktop/shell/drops.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/overlay_server.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"

namespace drive {

namespace {

Lifecycle& lifecycle_of(AppHost& host)
{
    auto lifecycle = host.states().find<Lifecycle>();
    if (!lifecycle)
        fatal_error("the lifecycle state is not registered");
    return *lifecycle;
}

void report_step(Lifecycle const& lifecycle, std::string_view step)
{
    if (lifecycle.on_step)
        lifecycle.on_step(step);
}

}

Verdict handle_window_event(AppHost& host)
{
    // Once quitting is set the window may really close; before that a close only hides it.
    if (lifecycle_of(host).quitting.load())
        return Verdict::Allow;
    (void)host.window_request(WindowRequest::Hide);
    return Verdict::Refuse;
}

Verdict handle_run_event(AppHost& host, int code)
{
    (void)code;
    if (lifecycle_of(host).exit_allowed.load())
        return Verdict::Allow;
    request_quit(host);
    return Verdict::Refuse;
}

void request_quit(AppHost& host)
{
    // The exchange lets only the first caller start the shutdown, however many requests arrive and
    // from whichever thread.
    if (lifecycle_of(host).quitting.exchange(true))
        return;
    // The detached thread keeps just this pointer, so the host must outlive the shutdown.
    AppHost* target = &host;
    if (!spawn_detached("", [target] { shutdown_and_exit(*target); }))
        fatal_error("failed to spawn thread");
}

void disconnect_sync_roots(SyncService& service)
{
    disconnect_all_roots(*service.environment().providers, *service.environment().sync_roots);
}

void shutdown_and_exit(AppHost& host)
{
    auto& lifecycle = lifecycle_of(host);
    // Without a core state there is nothing to stop, and the exit follows directly.
    if (auto state = host.states().find<CoreState>()) {
        // The socket first: it hands clients to the server, and its file goes with it.
        if (state->overlay_socket)
            state->overlay_socket->stop();
        state->overlay_server->stop();
        report_step(lifecycle, "relay");
        if (auto text = state->overlay_server->label("notRunning")) {
            disconnect_sync_roots(*state->sync);
            report_step(lifecycle, "roots");
        }
        stop_sync_and_wait(state->sync, lifecycle.stop_limit);
        report_step(lifecycle, "sync");
        state->updater->stop();
        state->updater->install_pending();
        report_step(lifecycle, "update");
    }
    // Has to be set before the exit is posted, or handle_run_event would refuse that exit too, and
    // request_quit would do nothing because quitting is already set.
    lifecycle.exit_allowed.store(true);
    report_step(lifecycle, "exit");
    // The exit itself belongs to the main thread, where the host's handlers run.
    host.post([&host] { host.exit(0); });
}

void handle_second_instance(AppHost& host, std::vector<std::string> const& arguments, std::string const& working_folder)
{
    host.offer_links(arguments);
    show_main_window(host);
    if (auto drops = host.states().find<Drops>()) {
        // The first argument is the program itself, so it is skipped; an empty list gives an empty
        // range instead of stepping past the end.
        std::vector<std::string> files(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
        accept_dropped_paths(host, *drops, files, std::filesystem::path(working_folder));
    }
}

}
