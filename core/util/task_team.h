#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drive {

// The calling thread and a few helper threads, which together run the parts of one step (the
// subtrees of a long hash, the blocks of a buffer) and return once every part is done. The
// helpers live as long as the team and wait between steps. Should a helper not start, the
// others take its share. One step at a time: run() must not be called from two threads at once,
// nor from inside a part.
class TaskTeam {
public:
    // `size`: threads in all, the caller's included (at least one). `name`: the helpers' thread
    // name (at most 15 bytes are kept).
    TaskTeam(size_t size, char const* name);
    ~TaskTeam();
    TaskTeam(TaskTeam const&) = delete;
    TaskTeam& operator=(TaskTeam const&) = delete;

    // Threads that take parts, the caller's included.
    size_t size() const { return m_helpers.size() + 1; }

    // Runs part(0) ... part(count - 1), each once, in any order and on any of the team's
    // threads. `part` must not throw.
    void run(size_t count, std::function<void(size_t)> const& part);

private:
    void help();
    // Takes and runs parts of the current step until none is left to take; the lock is held on
    // entry and on return.
    void take_parts(std::unique_lock<std::mutex>& guard);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void(size_t)> const* m_part = nullptr; // guarded by m_lock; the current step's
    size_t m_count = 0;    // guarded by m_lock; parts in the current step
    size_t m_next = 0;     // guarded by m_lock; parts below were taken
    size_t m_finished = 0; // guarded by m_lock; parts done
    bool m_closing = false; // guarded by m_lock
    std::vector<std::thread> m_helpers; // joined by the destructor
};

}
