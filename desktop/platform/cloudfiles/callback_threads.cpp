/*
 * Starts each piece of work on a detached thread and counts those still running, so that closing
 * can wait for the count to reach zero. The count, the closed flag and the condition live in a
 * shared state that each thread also holds.
 */
#include "desktop/platform/cloudfiles/callback_threads.h"

#include <pthread.h>
#include <system_error>
#include <thread>

namespace drive {

CallbackThreads::CallbackThreads()
    : m_state(std::make_shared<State>())
{
}

CallbackThreads::~CallbackThreads()
{
    close_and_wait();
}

bool CallbackThreads::run(std::string const& name, std::function<void()> work)
{
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->closed)
            return false;
        // Counted before the thread exists, so a close that comes right after this call already
        // waits for it.
        m_state->running++;
    }
    try {
        std::thread([state = m_state, name = name.substr(0, 15), work = std::move(work)]() mutable {
            pthread_setname_np(pthread_self(), name.c_str());
            {
                // Whatever the work holds is released before the owner may go on.
                auto task = std::move(work);
                task();
            }
            std::lock_guard lock(state->lock);
            if (--state->running == 0)
                state->idle.notify_all();
        }).detach();
    } catch (std::system_error const&) {
        // No thread was started, so its place in the count is given back and a waiting close is
        // woken.
        std::lock_guard lock(m_state->lock);
        if (--m_state->running == 0)
            m_state->idle.notify_all();
        return false;
    }
    return true;
}

void CallbackThreads::close_and_wait()
{
    std::unique_lock lock(m_state->lock);
    m_state->closed = true;
    m_state->idle.wait(lock, [&] { return m_state->running == 0; });
}

}
