#pragma once

// Failures the program cannot go on after (an invariant broken, a thread it cannot do without
// that could not be started). fatal_error runs the installed hook chain with the message and
// the place it was raised, then ends the failing thread:
// - inside run_catching_fatal (the command pool's threads) the thread's work unwinds to that
//   call, every RAII holder on the way letting go, and the caller learns of the failure;
// - anywhere else the process ends with status 101.
//
// The hook chain is the one process-wide setting of this program: a failure may come from any
// thread without a handle to anything, and the shell installs its reporting hook once at
// start-up (install_fatal_hook hands back the hook it replaced, so the new one can call it).

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace drive {

struct FatalFailure {
    std::string message;
    std::source_location location;
};

using FatalHook = std::function<void(FatalFailure const& failure)>;

// The hook that runs when no other was installed: one line on standard error,
// "tarvik-drive: fatal error: <message> at <file>:<line>".
void write_fatal_report(FatalFailure const& failure);

// Installs `hook` and returns the one it replaces (write_fatal_report at first).
FatalHook install_fatal_hook(FatalHook hook);

// "<message> at <file>:<line>".
std::string fatal_failure_text(FatalFailure const& failure);

[[noreturn]] void fatal_error(std::string_view message, std::source_location location = std::source_location::current());

// Runs `work`; false when it ended through fatal_error (whose hooks have run by then).
bool run_catching_fatal(std::function<void()> const& work);

// The status the process ends with after a fatal error outside run_catching_fatal.
inline constexpr int fatal_exit_status = 101;

}
