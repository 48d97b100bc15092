#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/manifest/local_file.h"
#include "core/util/result.h"
#include "desktop/platform/cloudfiles/byte_ranges.h"
#include "desktop/platform/cloudfiles/cf_types.h"
#include "desktop/platform/cloudfiles/file_key.h"

namespace drive {

// The readers of one connected root that wait for content not yet on disk, and the fetches that
// bring it: at most one fetch per file at a time, whatever the number of readers, each reader
// woken as soon as its own range is there. A fetch that makes no progress for the fetch timeout
// fails its readers. A reader's thread that asks again for a range that just failed (the kernel
// retries the page it could not read ahead, within the same read) fails at once, once: one read
// waits one fetch timeout at most. Shared by the FUSE file system and the simulator; safe from
// any thread.
class Hydration {
public:
    // 0 when the range is on disk; EIO when the fetch failed or timed out, EINTR after
    // interrupt(), ENOTCONN after close(). Never called under a lock of this class.
    using Completion = std::function<void(int error)>;

    // A FETCH_DATA to send: the owner turns it into the callback.
    struct FetchStart {
        CfTransferKey transfer_key = 0;
        FileKey key;
        UniqueFd path_fd; // the file (O_PATH)
        std::filesystem::path path;
        ByteRange required;
        uint32_t process_id = 0;
    };
    // A CANCEL_FETCH_DATA to send: a reader of [range) gave up or timed out.
    struct FetchCancel {
        CfTransferKey transfer_key = 0;
        FileKey key;
        UniqueFd path_fd;
        std::filesystem::path path;
        ByteRange range;
        uint32_t process_id = 0;
    };
    struct Events {
        std::function<void(FetchStart)> start_fetch;   // called outside every lock of this class
        std::function<void(FetchCancel)> cancel_fetch; // likewise
        std::function<void(FileKey)> became_local;     // a fetch brought the last missing byte
    };

    // Who waits, for which file.
    struct Target {
        FileKey key;
        int path_fd = -1; // borrowed; duplicated when kept
        std::filesystem::path path;
        uint32_t process_id = 0;
        uint32_t thread = 0; // the reader's thread; 0 when unknown (no retry is then recognised)
    };

    // How long a failure answers the same thread's next wait for the range at once.
    static constexpr std::chrono::milliseconds retry_window { 5000 };

    Hydration(FileLocks& locks, Events events, std::chrono::milliseconds fetch_timeout);
    Hydration(Hydration const&) = delete;
    Hydration& operator=(Hydration const&) = delete;
    // close(), then stops the timer thread.
    ~Hydration();

    // Two steps, so that an interruption can be armed in between: begin_wait records the
    // waiter without looking at the file; finish_wait completes it at once when the range is
    // on disk (or it was interrupted meanwhile), else lets it wait and starts a fetch when none
    // runs. The returned id names the waiter for interrupt().
    uint64_t begin_wait(Target const& target, ByteRange range, Completion done);
    void finish_wait(uint64_t waiter_id);
    uint64_t wait(Target const& target, ByteRange range, Completion done);

    // The reader gave up: it completes with EINTR and the fetch is told (CANCEL_FETCH_DATA);
    // the fetch itself goes on. An id that completed already is ignored.
    void interrupt(uint64_t waiter_id);

    // TRANSFER_DATA for a fetch of this object. See CfPlatform::execute.
    Result<void> transfer(CfTransferKey transfer_key, CfStatus status, int64_t offset, int64_t length,
        std::span<uint8_t const> bytes);

    // The file's content was replaced or cut under its readers (an update, a truncation). The
    // caller holds the file's lock. The running fetch ends (its later pieces are refused);
    // waiters whose range is now on disk complete, the others get a new fetch.
    void content_replaced(FileKey key);

    // Opens of the file through the file system, which keep it from being dehydrated.
    void opened(FileKey key, bool writer);
    void closed(FileKey key, bool writer);
    bool open_for_writing(FileKey key) const;
    // Open at all, waited for or being fetched.
    bool busy(FileKey key) const;

    // Fails every waiter with ENOTCONN and ends every fetch; later waits fail at once.
    void close();

private:
    using Clock = std::chrono::steady_clock;

    struct Waiter {
        FileKey key;
        ByteRange range;
        Completion done;
        uint32_t process_id = 0;
        uint32_t thread = 0;
        bool armed = false;       // finish_wait ran
        bool interrupted = false; // interrupt() came before finish_wait
    };
    struct Fetch {
        CfTransferKey transfer_key = 0;
        uint64_t generation = 0;
        Clock::time_point last_progress;
    };
    struct FileEntry {
        UniqueFd path_fd;
        std::filesystem::path path;
        uint64_t generation = 0;
        int readers = 0;
        int writers = 0;
        std::optional<Fetch> fetch;
        std::vector<uint64_t> waiters; // ids, in arrival order
    };
    // A waiter that failed a moment ago: its thread's next wait for an overlapping range is
    // the same read asking again.
    struct RecentFailure {
        FileKey key;
        uint32_t thread = 0;
        ByteRange range;
        int error = 0;
        Clock::time_point at;
    };
    // Work gathered under the lock and done after it.
    struct Outcome {
        std::vector<std::pair<Completion, int>> completions;
        std::vector<FetchStart> starts;
        std::vector<FetchCancel> cancels;
        std::vector<FileKey> became_local;
    };

    void run_timer();
    void deliver(Outcome outcome);

    // With m_lock held:
    Result<std::optional<ByteRanges>> local_ranges_locked(FileEntry const& entry) const;
    int64_t size_locked(FileEntry const& entry) const;
    // Completes waiters whose range is covered; starts a fetch when others remain and none runs.
    void settle_waiters_locked(FileKey key, FileEntry& entry, std::optional<ByteRanges> const& local, Outcome& outcome);
    void end_fetch_locked(FileEntry& entry);
    void start_fetch_locked(FileKey key, FileEntry& entry, std::optional<ByteRanges> const& local, Outcome& outcome);
    // Fails the armed waiters whose range meets `overlapping` (all armed ones without it).
    void fail_waiters_locked(FileEntry& entry, std::optional<ByteRange> overlapping, int error, Outcome& outcome);
    void forget_if_idle_locked(FileKey key);
    void note_failure_locked(Waiter const& waiter, int error);
    // The error of a failure that this wait repeats, taken; 0 when there is none.
    int take_repeated_failure_locked(Waiter const& waiter);

    FileLocks& m_file_locks;
    Events const m_events;
    std::chrono::milliseconds const m_fetch_timeout;

    mutable std::mutex m_lock;
    std::condition_variable m_timer_wake;
    bool m_closed = false;                                    // guarded by m_lock
    bool m_stopping = false;                                  // guarded by m_lock
    uint64_t m_next_waiter_id = 1;                            // guarded by m_lock
    CfTransferKey m_next_transfer_key = 1;                    // guarded by m_lock
    std::unordered_map<FileKey, FileEntry, FileKeyHash> m_files; // guarded by m_lock
    std::unordered_map<uint64_t, Waiter> m_waiters;           // guarded by m_lock
    std::unordered_map<CfTransferKey, FileKey> m_fetches;     // guarded by m_lock
    std::vector<RecentFailure> m_recent_failures;             // guarded by m_lock; within retry_window

    std::thread m_timer; // "cloudfs-timer"
};

}
