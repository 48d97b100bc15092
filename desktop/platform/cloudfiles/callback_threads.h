#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace drive {

// Runs each callback of a connected root on a thread of its own, the way the platform's thread
// pool would, and lets disconnecting wait until none runs. Safe from any thread.
class CallbackThreads {
public:
    CallbackThreads();
    CallbackThreads(CallbackThreads const&) = delete;
    CallbackThreads& operator=(CallbackThreads const&) = delete;
    // close_and_wait().
    ~CallbackThreads();

    // Starts `work` on a new thread named `name` (cut to 15 bytes); false once closed or when
    // no thread can be started.
    bool run(std::string const& name, std::function<void()> work);

    // Refuses new work and waits until every started callback has returned. Never call it from
    // a callback of this object.
    void close_and_wait();

private:
    struct State {
        std::mutex lock;
        std::condition_variable idle;
        int running = 0;     // guarded by lock
        bool closed = false; // guarded by lock
    };
    std::shared_ptr<State> m_state; // shared with the threads, which may outlive this object by
                                    // their last instructions
};

}
