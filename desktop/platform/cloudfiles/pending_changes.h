#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/platform/cloudfiles/cf_types.h"

namespace drive {

// Deletes and renames of placeholders that wait for the provider's acknowledgement
// (ACK_DELETE, ACK_RENAME) by request key. The answer runs the change on the acknowledging
// thread; no answer within the time limit, or closing, refuses it. Safe from any thread.
class PendingChanges {
public:
    // Carries the change out (accepted) or reports the refusal (not accepted, with the errno
    // the requester gets: EACCES for STATUS_ACCESS_DENIED, EIO otherwise). Returns the change's
    // errno, 0 on success; that is also what the acknowledgement returns.
    using Answer = std::function<int(bool accepted, int refusal)>;

    explicit PendingChanges(std::chrono::milliseconds time_limit);
    PendingChanges(PendingChanges const&) = delete;
    PendingChanges& operator=(PendingChanges const&) = delete;
    // close(), then stops the timer.
    ~PendingChanges();

    // Records a change and returns its request key; once closed, refuses it (EIO) and returns 0.
    CfRequestKey add(CfOperationType acknowledgement, Answer answer);

    // Answers the change with that key: the errno of the change, or ENOENT when no change of
    // that key and kind waits.
    int answer(CfRequestKey key, CfOperationType acknowledgement, CfStatus status);

    // Refuses every waiting change (EIO) and every later one.
    void close();

private:
    using Clock = std::chrono::steady_clock;
    struct Change {
        CfOperationType acknowledgement;
        Answer answer;
        Clock::time_point deadline;
    };

    void run_timer();

    std::chrono::milliseconds const m_time_limit;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<CfRequestKey, Change> m_changes; // guarded by m_lock
    CfRequestKey m_next_key = 1;              // guarded by m_lock
    bool m_closed = false;                    // guarded by m_lock
    bool m_stopping = false;                  // guarded by m_lock
    std::thread m_timer;                      // "cloudfs-acks"
};

}
