/*
 * Reports a failure through one process-wide hook, then ends either the failing piece of work or
 * the whole process. A counter kept per thread decides which: above zero, an exception unwinds to
 * the nearest run_catching_fatal on that thread; at zero the process exits.
 */
#include "desktop/platform/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace drive {

namespace {

// Thrown by fatal_error inside run_catching_fatal; it carries nothing, the hooks have reported.
struct ThreadEnded {};

// How many run_catching_fatal calls the current thread is inside.
thread_local int catching_depth = 0;

struct HookSlot {
    std::mutex lock;
    FatalHook hook = write_fatal_report; // guarded by lock
};

HookSlot& hook_slot()
{
    static HookSlot slot;
    return slot;
}

}

std::string fatal_failure_text(FatalFailure const& failure)
{
    return failure.message + " at " + failure.location.file_name() + ":" + std::to_string(failure.location.line());
}

void write_fatal_report(FatalFailure const& failure)
{
    std::fprintf(stderr, "tarvik-drive: fatal error: %s\n", fatal_failure_text(failure).c_str());
    std::fflush(stderr);
}

FatalHook install_fatal_hook(FatalHook hook)
{
    auto& slot = hook_slot();
    std::lock_guard guard(slot.lock);
    return std::exchange(slot.hook, std::move(hook));
}

void fatal_error(std::string_view message, std::source_location location)
{
    FatalFailure failure { std::string(message), location };
    // The hook is copied under the lock and called after its release, so a hook may itself call
    // install_fatal_hook without deadlocking.
    FatalHook hook;
    {
        auto& slot = hook_slot();
        std::lock_guard guard(slot.lock);
        hook = slot.hook;
    }
    if (hook)
        hook(failure);
    if (catching_depth > 0)
        throw ThreadEnded {};
    // _Exit runs no static destructors or exit handlers, so buffered output is flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(fatal_exit_status);
}

bool run_catching_fatal(std::function<void()> const& work)
{
    // The destructor also runs when another exception leaves `work`, so the count stays right and
    // calls can nest.
    struct Depth {
        Depth() { ++catching_depth; }
        ~Depth() { --catching_depth; }
    } depth;
    try {
        work();
    } catch (ThreadEnded const&) {
        return false;
    }
    return true;
}

}
