#include "desktop/sync/service_threads.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace drive {

void name_this_thread(std::string const& name)
{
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

void fatal_error(char const* message)
{
    std::fprintf(stderr, "fatal: %s\n", message);
    std::abort();
}

}
