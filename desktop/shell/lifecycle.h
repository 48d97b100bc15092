#pragma once

// The client lives in the tray: closing its window hides it, and the process ends only through a
// quit (the tray's "quit", or an exit request of the host such as SIGTERM). A quit runs once, on
// a thread of its own, in order: the file-status relay stops (its socket closed and removed
// first); the on-demand drives' roots are
// disconnected when the web client gave the "notRunning" badge text; sync stops (at most 5 s);
// a downloaded update is installed (which ends the process); then the exit is allowed and the
// host exits with 0. A second launch hands its command line to the running process instead.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/host/app_host.h"

namespace drive {

// A shared state of the host, registered before setup.
struct Lifecycle {
    std::atomic<bool> quitting { false };     // false -> true once, by request_quit
    std::atomic<bool> exit_allowed { false }; // false -> true once, at the end of the quit
    // The longest wait for sync to stop.
    std::chrono::milliseconds stop_limit { std::chrono::seconds(5) };
    // Told each quit step as it is done ("relay", "roots", "sync", "update", "exit"); for a host
    // that reports its progress. Set before the loop runs.
    std::function<void(std::string_view step)> on_step;
};

// A close request of the main window: Refuse (and hide the window) while no quit runs.
Verdict handle_window_event(AppHost& host);
// An exit request of the host: Refuse (and start the quit) until the quit allows it.
Verdict handle_run_event(AppHost& host, int code);
// Starts the quit unless one runs; returns at once.
void request_quit(AppHost& host);
// The quit thread's body.
void shutdown_and_exit(AppHost& host);
// A later launch's command line (program path first) and working folder: its links to the deep
// links, the window shown, its files offered, a relative one taken from `working_folder`.
void handle_second_instance(AppHost& host, std::vector<std::string> const& arguments, std::string const& working_folder);

// At quit: disconnects every on-demand drive's sync root, errors dropped; the providers stay.
class SyncService;
void disconnect_sync_roots(SyncService& service);

}
