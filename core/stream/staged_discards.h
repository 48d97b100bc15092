#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

// Deleting a large file costs the file system time in proportion to its size (about a fifth of
// a second for 256 MiB on an ext4 disk with online discard). The staged copy of a finished
// upload is of no further use, so the worker moves it out of the way under another name and
// leaves the deletion to a thread of its own, going on with the next write meanwhile.
namespace drive {

// Staged files on their way out are renamed to this followed by their own name, in the same
// folder; sweep_discarded removes any a stopped process left behind.
inline constexpr std::string_view discarded_prefix = ".discarded-";

class StagedDiscards {
public:
    // Files at least this large go to the thread; smaller ones cost less to delete than to hand
    // over.
    static constexpr uint64_t default_background_min_size = 8 << 20;

    explicit StagedDiscards(uint64_t background_min_size = default_background_min_size)
        : m_background_min_size(background_min_size)
    {
    }
    StagedDiscards(StagedDiscards const&) = delete;
    StagedDiscards& operator=(StagedDiscards const&) = delete;
    // Deletes what is still queued, then ends the thread.
    ~StagedDiscards();

    // A regular file is gone from `path` when this returns (a missing one is no error): a large
    // one is renamed with discarded_prefix and deleted on the thread; a small one, or one whose
    // rename fails or whose thread cannot start, is deleted at once. Anything else goes as
    // std::filesystem::remove takes it (an empty folder, a link itself). Failures to delete are
    // ignored: a file left over is only disk space, swept at the next start.
    void discard(std::filesystem::path const& path);

    // Returns once every file handed to the thread so far is deleted.
    void wait_idle();

private:
    void run();

    uint64_t const m_background_min_size;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::filesystem::path> m_queue; // guarded by m_lock
    bool m_deleting = false;                   // guarded by m_lock: the thread holds a file out of the queue
    bool m_stopping = false;                   // guarded by m_lock
    std::thread m_thread;                      // guarded by m_lock; started on first use
};

// Deletes the files in `stage` named with discarded_prefix: left by a process that ended before
// its thread deleted them. A missing folder is nothing to do.
void sweep_discarded(std::filesystem::path const& stage);

}
