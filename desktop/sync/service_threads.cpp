/*
 * Starts detached threads that name themselves before running their body, and turns a failed start
 * into a false return so that the caller decides whether it can go on.
 */
#include "desktop/sync/service_threads.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "desktop/platform/fatal_error.h"

namespace drive {

void name_this_thread(std::string const& name)
{
    // Linux refuses a name over 15 bytes instead of shortening it, so the cut has to happen here.
    if (!name.empty())
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool spawn_detached(std::string const& name, std::function<void()> body)
{
    try {
        std::thread([name, body = std::move(body)] {
            name_this_thread(name);
            body();
        }).detach();
        return true;
    } catch (std::system_error const&) {
        // The one way std::thread reports that the system has no thread to give.
        return false;
    }
}

void fatal_error(char const* message, std::source_location location)
{
    drive::fatal_error(std::string_view(message), location);
}

}
