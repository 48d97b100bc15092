#pragma once

// Threads the sync service starts and lets go.

#include <functional>
#include <source_location>
#include <string>

namespace drive {

// Starts `body` on a detached thread named `name` (cut to the kernel's 15 bytes; an empty name
// leaves the thread unnamed). False when no thread could be started.
bool spawn_detached(std::string const& name, std::function<void()> body);

// Names the calling thread, cut to 15 bytes.
void name_this_thread(std::string const& name);

// A failure the program cannot go on after (a thread it cannot do without could not be
// started): desktop/platform/fatal_error.h's fatal_error.
[[noreturn]] void fatal_error(char const* message, std::source_location location = std::source_location::current());

}
