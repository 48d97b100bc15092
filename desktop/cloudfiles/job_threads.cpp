/*
 * Runs each job on its own detached thread and counts the ones a waiter has to wait for. spawn
 * raises the count before the thread exists, the thread lowers it as its last step, and wait_idle
 * sleeps until it is zero. The counters live in a shared state that each thread co-owns, so a job
 * can still finish after the JobThreads object is gone.
 */
#include "desktop/cloudfiles/job_threads.h"

#include <map>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace drive {

struct JobThreads::State {
    mutable std::mutex lock;
    mutable std::condition_variable idle;
    size_t running = 0;                     // guarded by lock
    std::map<std::string, size_t> started;  // guarded by lock
};

JobThreads::JobThreads()
    : m_state(std::make_shared<State>())
{
}

bool JobThreads::spawn(std::string const& name, std::function<void()> body, bool loop)
{
    {
        // Counted before the thread starts: otherwise a wait_idle right after spawn could see zero
        // while the job is about to run.
        std::lock_guard guard(m_state->lock);
        if (!loop)
            m_state->running++;
        m_state->started[name]++;
    }
    auto finish = [loop](State& state) {
        if (loop)
            return;
        std::lock_guard guard(state.lock);
        if (--state.running == 0)
            state.idle.notify_all();
    };
    try {
        std::thread([state = m_state, name, body = std::move(body), finish]() mutable {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
            // The body's captures go before the job counts as finished: a waiter may then
            // destroy what they refer to.
            body = nullptr;
            finish(*state);
        }).detach();
        return true;
    } catch (std::system_error const&) {
        // No thread exists to lower the count, so it is taken back here; otherwise wait_idle would
        // wait out its limit.
        finish(*m_state);
        return false;
    }
}

bool JobThreads::wait_idle(std::chrono::milliseconds limit) const
{
    std::unique_lock guard(m_state->lock);
    return m_state->idle.wait_for(guard, limit, [&] { return m_state->running == 0; });
}

size_t JobThreads::running() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->running;
}

size_t JobThreads::started(std::string const& name) const
{
    std::lock_guard guard(m_state->lock);
    auto found = m_state->started.find(name);
    return found == m_state->started.end() ? 0 : found->second;
}

}
