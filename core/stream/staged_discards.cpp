/*
 * Frees the names of staged files quickly: small ones are removed on the caller's thread, large
 * ones are renamed and queued for a single thread started on first need. The queue and both flags
 * change only under m_lock. m_changed serves both directions, waking the thread for work or
 * stopping, and wait_idle after a deletion.
 */
#include "core/stream/staged_discards.h"

#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace drive {

StagedDiscards::~StagedDiscards()
{
    // Joined from a local after m_lock is released: run() needs that lock to finish the queue, so
    // joining under it would deadlock.
    std::thread thread;
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        thread = std::move(m_thread);
    }
    m_changed.notify_all();
    if (thread.joinable())
        thread.join();
}

void StagedDiscards::discard(std::filesystem::path const& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return;
    // With a threshold of 16, a 15-byte file is removed here and a 16-byte one goes on to the
    // rename.
    if (!S_ISREG(status.st_mode) || uint64_t(status.st_size) < m_background_min_size) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return;
    }
    auto moved = path.parent_path() / (std::string(discarded_prefix) + path.filename().string());
    if (::rename(path.c_str(), moved.c_str()) != 0) {
        ::unlink(path.c_str());
        return;
    }
    {
        std::lock_guard guard(m_lock);
        if (!m_stopping) {
            if (!m_thread.joinable()) {
                try {
                    m_thread = std::thread([this] { run(); });
                    pthread_setname_np(m_thread.native_handle(), "stage-discard");
                } catch (std::system_error const&) {
                    // No thread: the file goes now, below.
                }
            }
            if (m_thread.joinable()) {
                m_queue.push_back(std::move(moved));
                m_changed.notify_all();
                return;
            }
        }
    }
    ::unlink(moved.c_str());
}

void StagedDiscards::wait_idle()
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_queue.empty() && !m_deleting; });
}

void StagedDiscards::run()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // Stopping alone does not end the loop; the queue must also be empty, so files queued
        // before destruction are still deleted.
        if (m_queue.empty())
            return;
        auto path = std::move(m_queue.front());
        m_queue.pop_front();
        // Set before the lock is dropped, or wait_idle would see an empty queue and return while
        // this file still exists.
        m_deleting = true;
        lock.unlock();
        ::unlink(path.c_str());
        lock.lock();
        m_deleting = false;
        m_changed.notify_all();
    }
}

void sweep_discarded(std::filesystem::path const& stage)
{
    std::error_code code;
    std::filesystem::directory_iterator entries(stage, code);
    if (code)
        return;
    for (auto const& entry : entries) {
        if (!entry.path().filename().string().starts_with(discarded_prefix))
            continue;
        struct stat status;
        if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
            ::unlink(entry.path().c_str());
    }
}

}
