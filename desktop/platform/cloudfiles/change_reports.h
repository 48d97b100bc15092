#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/platform/cloudfiles/cf_types.h"

namespace drive {

// The watchers of one root: changed paths are queued by whoever sees the change and handed to
// every handler in batches on the thread "cloudfs-watch", so that no file-system request waits
// for a handler. Safe from any thread.
class ChangeReports {
public:
    ChangeReports();
    ChangeReports(ChangeReports const&) = delete;
    ChangeReports& operator=(ChangeReports const&) = delete;
    ~ChangeReports();

    uint64_t add(CfWatchHandler handler);
    // After it returns the handler is not running and never runs again. Not from a handler.
    void remove(uint64_t id);

    // Queues a path; nothing happens without handlers.
    void report(std::filesystem::path path);

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<uint64_t, CfWatchHandler> m_handlers; // guarded by m_lock
    std::vector<std::filesystem::path> m_queue;     // guarded by m_lock
    uint64_t m_next_id = 1;                         // guarded by m_lock
    bool m_stopping = false;                        // guarded by m_lock
    std::mutex m_delivering; // held while handlers run; remove() waits on it
    std::thread m_thread;
};

}
