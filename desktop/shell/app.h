#pragma once

// Where the program starts: run_app configures the application host (facilities, shared states,
// handlers), builds the application's context on a thread of its own, and runs the host's loop;
// once the loop is up, setup_app builds the shared state and brings the client up in order.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "desktop/context/generated_context.h"
#include "desktop/platform/host/app_host.h"
#include "desktop/platform/host/gtk_host.h"
#include "desktop/shell/core_state.h"

namespace drive {

// The context of this build: the web client's files as the program carries them.
Result<GeneratedContext> generate_program_context();

// The GTK host's settings for `context`: the window "main", its icon, the web client's files
// with the page's security policy, the frame and form hosts and the opener's scope. The context
// must outlive the host.
GtkHostSettings gtk_host_settings(GeneratedContext const& context);

struct RunSettings {
    // The process's command line, program path first.
    std::vector<std::string> arguments;
    // Builds the context; run on a thread with an 8 MiB stack.
    std::function<Result<GeneratedContext>()> context = generate_program_context;
    // Builds the host from the context, which lives as long as the process.
    std::function<std::shared_ptr<AppHost>(GeneratedContext const&)> make_host;
    CoreStateSettings core;
    // Runs on the main thread after a successful setup (the program's own additions).
    std::function<void(AppHost& host, std::shared_ptr<CoreState> const& state)> after_setup;
    // Called with the host once its states are registered, before its loop runs.
    std::function<void(AppHost& host)> before_run;
};

// Configures and runs the host, and ends the process with the host's exit code once an exit was
// allowed. A context that cannot be built ends it with status 101 after one line on standard
// error, before any host or window exists; a failed setup is a fatal error carrying its text
// (reported to the web client first). The host decides the page's calls through a PageCalls
// made from the context's access tables.
[[noreturn]] void run_app(RunSettings settings);

// The steps once the loop is up: the fatal-error hook, the shared state, the tray, launch at
// login, the window unless started with "--hidden", the updater, deep links, and the files named
// on the command line. The first failure is returned and the later steps do not run.
Result<void> setup_app(AppHost& host, RunSettings const& settings);

// Registers the shared states every handler may need before setup: DeepLinks, Drops, Lifecycle,
// the task pool, the cache reporter and the program's arguments; then the handlers of calls, closes, exits, menu
// entries and later launches.
void configure_host(AppHost& host, std::vector<std::string> const& arguments);

}
