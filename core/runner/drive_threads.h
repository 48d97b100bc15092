#pragma once

// A drive's two threads (its worker and its long poll) under one stop, as a full-sync drive and
// an on-demand drive both run them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/runner/control_channel.h"

namespace drive {

// A drive's worker (the runner, or the on-demand worker) and its long poll (the remote watcher,
// or the on-demand poller), running. One stop source ends both threads' waits and cancels every
// request of the drive.
class DriveThreads {
public:
    explicit DriveThreads(CommandSender sender_end);
    DriveThreads(DriveThreads const&) = delete;
    DriveThreads& operator=(DriveThreads const&) = delete;
    // Stops and joins both threads when still running.
    ~DriveThreads();

    // Fires the drive's stop and sends Stop; returns at once. Every wait of the worker and the
    // long poll ends, and every request of the drive is cancelled.
    void request_stop();
    // request_stop, then waits until both threads have ended or `deadline` has passed. True when
    // both ended (they are then joined); false leaves them ending in the background, to be
    // joined by a later call or the destructor.
    bool stop_and_join(std::chrono::steady_clock::time_point deadline);
    // request_stop, then joins the worker and the long poll however long they take.
    void stop_and_join();
    // Lets both threads end by themselves; nothing joins them afterwards.
    void detach();

    CommandSender sender;
    // Fired by request_stop, and by an on-demand worker once the drive is gone on the service.
    std::stop_source stop;
    std::shared_ptr<std::atomic<int64_t>> shared_cursor;
    std::thread poller;
    std::thread worker;
    // -1 while the worker runs, then its result: a RunnerResult for a runner, 0 for an on-demand
    // worker.
    std::shared_ptr<std::atomic<int>> result;

    // Counts the threads still running; each thread's last act is to count itself out.
    struct Running {
        std::mutex lock;
        std::condition_variable ended;
        int threads = 0; // guarded by lock
        void count_out();
    };
    std::shared_ptr<Running> running;
};

// Names a thread from the thread that started it, so the name is in place before the start
// returns. The kernel keeps at most 15 bytes of a name; the rest is cut.
void name_thread(std::thread& thread, std::string name);

}
