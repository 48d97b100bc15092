#pragma once

// Makes cache reports for any number of callers at a bounded cost. A report walks folders that
// may hold hundreds of thousands of files; the web client may ask for many at once (one per
// view, or on every refresh). Walks run one at a time on the thread "cache-report", at a lower
// CPU priority, so that the window's thread gets a core whenever it needs one. Callers that ask
// while a walk runs share the next walk, which starts after they asked: nobody is answered from
// a walk that began before their question, and a burst of questions costs two walks.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/cache/cache_report.h"

namespace drive {

class CacheReporter {
public:
    // Where the data lies, asked at the start of each walk.
    using Locate = std::function<CacheLocations()>;

    CacheReporter() = default;
    // Waits for the running walk. No caller may be inside report() any more (callers share the
    // reporter's ownership).
    ~CacheReporter();
    CacheReporter(CacheReporter const&) = delete;
    CacheReporter& operator=(CacheReporter const&) = delete;

    // The report of a walk that started after this call; blocks until it is done. The walk asks
    // the `locate` of the latest caller. Safe from any thread but "cache-report" itself.
    std::vector<CacheEntry> report(Locate locate);

    // How many walks were started so far.
    uint64_t walks() const;
    // How many callers wait in report().
    size_t waiting() const;

private:
    void run();

    mutable std::mutex m_lock;
    std::condition_variable m_asked; // a walk is wanted, or the reporter closes
    std::condition_variable m_done;  // a walk ended, or the reporter closes
    Locate m_locate;                 // guarded by m_lock
    uint64_t m_wanted = 0;           // guarded by m_lock: the last walk a caller waits for
    uint64_t m_started = 0;          // guarded by m_lock
    uint64_t m_finished = 0;         // guarded by m_lock
    size_t m_waiting = 0;            // guarded by m_lock
    std::vector<CacheEntry> m_last;  // guarded by m_lock: the report of walk m_finished
    bool m_closing = false;          // guarded by m_lock
    std::thread m_thread;            // started by the first report; joined by the destructor
};

}
