/*
 * Ends a drive's two threads with a stop and a Stop command, then joins them. Since std::thread
 * has no timed join, the bounded wait watches a shared count of running threads and joins only
 * once it reaches zero.
 */
#include "core/runner/drive_threads.h"

#include <algorithm>
#include <pthread.h>

namespace drive {

void DriveThreads::Running::count_out()
{
    {
        std::lock_guard guard(lock);
        --threads;
    }
    ended.notify_all();
}

DriveThreads::DriveThreads(CommandSender sender_end)
    : sender(std::move(sender_end))
    , running(std::make_shared<Running>())
{
}

DriveThreads::~DriveThreads() { stop_and_join(); }

void DriveThreads::request_stop()
{
    stop.request_stop();
    sender.send(ControlCommand::Stop);
}

bool DriveThreads::stop_and_join(std::chrono::steady_clock::time_point deadline)
{
    request_stop();
    {
        std::unique_lock guard(running->lock);
        if (!running->ended.wait_until(guard, deadline, [&] { return running->threads == 0; }))
            return false;
    }
    stop_and_join();
    return true;
}

void DriveThreads::stop_and_join()
{
    request_stop();
    // Not joinable when never started, already joined or detached, so the destructor can repeat an
    // earlier stop.
    if (worker.joinable())
        worker.join();
    if (poller.joinable())
        poller.join();
}

void DriveThreads::detach()
{
    if (worker.joinable())
        worker.detach();
    if (poller.joinable())
        poller.detach();
}

void name_thread(std::thread& thread, std::string name)
{
    // Linux refuses a name over 15 bytes with an error instead of shortening it, and the thread
    // would keep its old name.
    name.resize(std::min<size_t>(name.size(), 15));
    pthread_setname_np(thread.native_handle(), name.c_str());
}

}
