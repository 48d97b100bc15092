#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace drive {

// Detached threads started per request, counted so that the process (or a test) can wait for
// them at its end. Thread-safe; shared by the object that starts them and by every thread.
class BackgroundThreads {
public:
    // Starts `body` on a new detached thread named `name` (cut to 15 bytes). The body and
    // everything it holds are released before the thread counts as ended. False, with the body
    // dropped, when no thread can be started.
    static bool start(std::shared_ptr<BackgroundThreads> const& threads, std::string name, std::function<void()> body);

    // Waits until no started thread runs, at most `limit`; true when none runs.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    void finished();

    std::mutex m_lock;
    std::condition_variable m_idle;
    size_t m_running = 0; // guarded by m_lock
};

}
