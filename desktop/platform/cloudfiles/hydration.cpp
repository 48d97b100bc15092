/*
 * Lets callers wait, without blocking a thread, until a byte range of a file is on disk, and
 * starts and follows the fetches that bring missing bytes. begin_wait registers a wait and
 * finish_wait arms it, then completes it, fails it or leaves it to a fetch. transfer writes
 * arriving pieces and settles the waits they cover, while a timer thread fails fetches that go
 * quiet. Waiters, fetches and file entries are guarded by m_lock; callbacks are gathered in an
 * Outcome under it and run by deliver after it is released.
 */
#include "desktop/platform/cloudfiles/hydration.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include "desktop/platform/cloudfiles/cf_result.h"
#include "desktop/platform/cloudfiles/placeholder_files.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"

namespace drive {

namespace {

// A negative descriptor or a failed fcntl gives an invalid UniqueFd, not an error. Close-on-exec
// keeps the copy out of programs this process starts.
UniqueFd duplicate(int fd)
{
    return UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

}

Hydration::Hydration(FileLocks& locks, Events events, std::chrono::milliseconds fetch_timeout)
    : m_file_locks(locks)
    , m_events(std::move(events))
    , m_fetch_timeout(fetch_timeout)
{
    m_timer = std::thread([this] {
        pthread_setname_np(pthread_self(), "cloudfs-timer");
        run_timer();
    });
}

Hydration::~Hydration()
{
    // Waits are answered with ENOTCONN before the timer is stopped. m_stopping is set under m_lock
    // because the timer tests it under that lock; set without it, the wake-up could fall between
    // the test and the wait and be missed.
    close();
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_timer_wake.notify_all();
    m_timer.join();
}

// Registers the wait unarmed: until finish_wait is called, nothing completes it, so the caller can
// use the id to set up an interruption first. The file's entry keeps its own duplicate of the
// first valid descriptor it is given, while a later non-empty path replaces the earlier one.
uint64_t Hydration::begin_wait(Target const& target, ByteRange range, Completion done)
{
    std::lock_guard lock(m_lock);
    uint64_t id = m_next_waiter_id++;
    Waiter waiter;
    waiter.key = target.key;
    waiter.range = range;
    waiter.done = std::move(done);
    waiter.process_id = target.process_id;
    waiter.thread = target.thread;
    m_waiters.emplace(id, std::move(waiter));
    auto& entry = m_files[target.key];
    if (!entry.path_fd.valid())
        entry.path_fd = duplicate(target.path_fd);
    if (!target.path.empty())
        entry.path = target.path;
    entry.waiters.push_back(id);
    return id;
}

// Arms the wait and decides its first outcome. An id that is no longer known is ignored. If
// close() or interrupt() came between begin_wait and this call, the wait ends here, and ENOTCONN
// takes precedence over EINTR.
void Hydration::finish_wait(uint64_t waiter_id)
{
    Outcome outcome;
    {
        std::lock_guard lock(m_lock);
        auto it = m_waiters.find(waiter_id);
        if (it == m_waiters.end())
            return;
        FileKey key = it->second.key;
        auto& entry = m_files[key];
        if (m_closed || it->second.interrupted) {
            outcome.completions.emplace_back(std::move(it->second.done), m_closed ? ENOTCONN : EINTR);
            std::erase(entry.waiters, waiter_id);
            m_waiters.erase(it);
            forget_if_idle_locked(key);
        } else {
            // Must come before settle_waiters_locked, which passes over waiters that are not
            // armed.
            it->second.armed = true;
            auto local = local_ranges_locked(entry);
            int repeated = 0;
            if (local) {
                // The range is cut to the file's size, so a read of 0..4096 in a 1000-byte file
                // needs just 0..1000. A remembered failure is consulted only when some of those
                // bytes are missing; content already on disk is served regardless.
                ByteRange needed { it->second.range.begin, std::min(it->second.range.end, size_locked(entry)) };
                if (*local && !needed.empty() && !(*local)->covers(needed))
                    repeated = take_repeated_failure_locked(it->second);
            }
            if (!local || repeated != 0) {
                outcome.completions.emplace_back(std::move(it->second.done), local ? repeated : EIO);
                std::erase(entry.waiters, waiter_id);
                m_waiters.erase(it);
                forget_if_idle_locked(key);
            } else {
                settle_waiters_locked(key, entry, *local, outcome);
                forget_if_idle_locked(key);
            }
        }
    }
    deliver(std::move(outcome));
}

// When the outcome is known at once, `done` runs on the calling thread before this returns, and
// the returned id then names no waiter; interrupting it has no effect.
uint64_t Hydration::wait(Target const& target, ByteRange range, Completion done)
{
    uint64_t id = begin_wait(target, range, std::move(done));
    finish_wait(id);
    return id;
}

void Hydration::interrupt(uint64_t waiter_id)
{
    Outcome outcome;
    {
        std::lock_guard lock(m_lock);
        auto it = m_waiters.find(waiter_id);
        if (it == m_waiters.end())
            return;
        // Not armed yet: the mark is left for finish_wait, which answers EINTR itself.
        if (!it->second.armed) {
            it->second.interrupted = true;
            return;
        }
        FileKey key = it->second.key;
        auto& entry = m_files[key];
        // The cancel names this waiter's range and process. The fetch stays registered, so pieces
        // that still arrive are written and can serve the file's other waiters.
        if (entry.fetch) {
            outcome.cancels.push_back(FetchCancel { entry.fetch->transfer_key, key, duplicate(entry.path_fd.get()),
                entry.path, it->second.range, it->second.process_id });
        }
        outcome.completions.emplace_back(std::move(it->second.done), EINTR);
        std::erase(entry.waiters, waiter_id);
        m_waiters.erase(it);
        forget_if_idle_locked(key);
    }
    deliver(std::move(outcome));
}

// Takes one piece of a fetch, or its failure. A transfer key is known only while its fetch lasts,
// so pieces arriving after a failure, a timeout, a replacement of the content or close() are
// refused.
Result<void> Hydration::transfer(CfTransferKey transfer_key, CfStatus status, int64_t offset, int64_t length,
    std::span<uint8_t const> bytes)
{
    FileKey key;
    {
        // This first look-up only learns which file is meant. The file's lock has to be taken
        // before m_lock, so m_lock is let go here and the fetch is checked again afterwards.
        std::lock_guard lock(m_lock);
        auto it = m_fetches.find(transfer_key);
        if (it == m_fetches.end())
            return fail(hresult_error(hresult_fail));
        key = it->second;
    }

    if (status != cf_status_success) {
        Outcome outcome;
        {
            std::lock_guard lock(m_lock);
            auto it = m_fetches.find(transfer_key);
            if (it == m_fetches.end())
                return fail(hresult_error(hresult_fail));
            auto& entry = m_files[key];
            std::optional<ByteRange> failed;
            // Without a length the failure applies to the whole file. With offset 4096 and length
            // 4096 it covers 4096..8192, so a waiter for 0..4096 is spared.
            if (length > 0)
                failed = ByteRange { offset, offset + length };
            // The old fetch has to end first: settle_waiters_locked starts a new one, under a new
            // transfer key, only when the entry has none.
            end_fetch_locked(entry);
            fail_waiters_locked(entry, failed, EIO, outcome);
            // Readers outside the failed range still want their bytes: a new fetch asks again.
            auto local = local_ranges_locked(entry);
            if (local)
                settle_waiters_locked(key, entry, *local, outcome);
            else
                fail_waiters_locked(entry, std::nullopt, EIO, outcome);
            forget_if_idle_locked(key);
        }
        deliver(std::move(outcome));
        return {};
    }

    if (length != static_cast<int64_t>(bytes.size()) || length <= 0)
        return fail(hresult_error(hresult_fail));

    // Lock order: the file's lock, then m_lock. It is held across the write and the settling after
    // it, while m_lock is taken just for the short steps around the write.
    auto file_lock = m_file_locks.lock(key);
    UniqueFd path_fd;
    {
        std::lock_guard lock(m_lock);
        auto it = m_fetches.find(transfer_key);
        if (it == m_fetches.end())
            return fail(hresult_error(hresult_fail));
        auto& entry = m_files[key];
        // Waiting for the file's lock may have let a replacement through. The fetch must still be
        // the same one and belong to the current generation, or old bytes would land in new
        // content.
        if (!entry.fetch || entry.fetch->transfer_key != transfer_key || entry.fetch->generation != entry.generation)
            return fail(hresult_error(hresult_fail));
        path_fd = duplicate(entry.path_fd.get());
    }
    // The disk write runs under the file's lock only; the file cannot be replaced meanwhile,
    // since content_replaced needs that lock too.
    auto local = write_transfer_on_disk(path_fd.get(), offset, bytes);
    Outcome outcome;
    {
        std::lock_guard lock(m_lock);
        auto entry_it = m_files.find(key);
        // m_lock was free during the write, so the timer or close() may have ended the fetch and
        // answered its waiters meanwhile.
        if (entry_it == m_files.end() || !entry_it->second.fetch || entry_it->second.fetch->transfer_key != transfer_key)
            return fail(hresult_error(hresult_fail));
        auto& entry = entry_it->second;
        // A piece that could not be written leaves the fetch as it was: the provider answers
        // the refusal with a failure of its own.
        if (local) {
            // An empty optional, as opposed to a list of ranges, means the whole file is on disk.
            if (!*local)
                outcome.became_local.push_back(key);
            // A written piece restarts the timeout, so a slow fetch lives as long as pieces keep
            // coming.
            entry.fetch->last_progress = Clock::now();
            settle_waiters_locked(key, entry, *local, outcome);
            forget_if_idle_locked(key);
        }
    }
    file_lock.unlock();
    deliver(std::move(outcome));
    if (!local)
        return fail(local.error());
    return {};
}

// Drops the running fetch and judges the waiters against the new content: those it satisfies
// complete with 0, and for the others a new fetch starts. If the ranges cannot be read, the armed
// ones get EIO.
void Hydration::content_replaced(FileKey key)
{
    Outcome outcome;
    {
        std::lock_guard lock(m_lock);
        auto it = m_files.find(key);
        if (it == m_files.end())
            return;
        auto& entry = it->second;
        entry.generation++;
        end_fetch_locked(entry);
        auto local = local_ranges_locked(entry);
        if (local)
            settle_waiters_locked(key, entry, *local, outcome);
        else
            fail_waiters_locked(entry, std::nullopt, EIO, outcome);
        forget_if_idle_locked(key);
    }
    deliver(std::move(outcome));
}

// An open reader or writer keeps the entry in m_files; pair each call with closed() using the same
// `writer` value.
void Hydration::opened(FileKey key, bool writer)
{
    std::lock_guard lock(m_lock);
    auto& entry = m_files[key];
    (writer ? entry.writers : entry.readers)++;
}

void Hydration::closed(FileKey key, bool writer)
{
    std::lock_guard lock(m_lock);
    auto it = m_files.find(key);
    if (it == m_files.end())
        return;
    // The count stops at zero, so an unmatched close cannot make it negative.
    int& count = writer ? it->second.writers : it->second.readers;
    if (count > 0)
        count--;
    forget_if_idle_locked(key);
}

bool Hydration::open_for_writing(FileKey key) const
{
    std::lock_guard lock(m_lock);
    auto it = m_files.find(key);
    return it != m_files.end() && it->second.writers > 0;
}

bool Hydration::busy(FileKey key) const
{
    std::lock_guard lock(m_lock);
    auto it = m_files.find(key);
    if (it == m_files.end())
        return false;
    auto const& entry = it->second;
    return entry.readers > 0 || entry.writers > 0 || entry.fetch || !entry.waiters.empty();
}

// Ends the fetches and fails the armed waits. Later waits get ENOTCONN in finish_wait and are not
// armed, so no new fetch can start. Entries with open handles or unarmed waiters stay until
// closed() or finish_wait lets them go.
void Hydration::close()
{
    Outcome outcome;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        for (auto& [key, entry] : m_files) {
            end_fetch_locked(entry);
            fail_waiters_locked(entry, std::nullopt, ENOTCONN, outcome);
        }
        for (auto it = m_files.begin(); it != m_files.end();) {
            auto const& entry = it->second;
            if (entry.readers == 0 && entry.writers == 0 && entry.waiters.empty())
                it = m_files.erase(it);
            else
                ++it;
        }
    }
    deliver(std::move(outcome));
}

void Hydration::run_timer()
{
    // Checks four times per timeout or so, but at least once a second: a timeout of 2000 ms gives
    // 501 ms, one of 60 s gives 1 s. The added millisecond keeps the period above zero for tiny
    // timeouts.
    auto period = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), m_fetch_timeout / 4 + std::chrono::milliseconds(1));
    std::unique_lock lock(m_lock);
    while (!m_stopping) {
        m_timer_wake.wait_for(lock, period);
        if (m_stopping)
            break;
        Outcome outcome;
        auto now = Clock::now();
        for (auto it = m_files.begin(); it != m_files.end();) {
            auto& entry = it->second;
            FileKey key = it->first;
            // Advanced before the entry is handled, because forget_if_idle_locked may erase it and
            // invalidate its iterator.
            ++it;
            if (!entry.fetch || now - entry.fetch->last_progress < m_fetch_timeout)
                continue;
            // The provider went quiet: its readers fail, and the fetch is told so.
            outcome.cancels.push_back(FetchCancel { entry.fetch->transfer_key, key, duplicate(entry.path_fd.get()),
                entry.path, ByteRange { 0, size_locked(entry) }, 0 });
            end_fetch_locked(entry);
            fail_waiters_locked(entry, std::nullopt, EIO, outcome);
            forget_if_idle_locked(key);
        }
        if (!outcome.completions.empty() || !outcome.cancels.empty()) {
            // The callbacks run unlocked, after the walk over m_files has ended, so they may
            // change the map.
            lock.unlock();
            deliver(std::move(outcome));
            lock.lock();
        }
    }
}

// Call it with m_lock released: a callback may come straight back into this class, for instance
// into transfer, which takes the lock. Events without a handler are skipped.
void Hydration::deliver(Outcome outcome)
{
    for (auto& [done, error] : outcome.completions)
        done(error);
    for (auto& start : outcome.starts) {
        if (m_events.start_fetch)
            m_events.start_fetch(std::move(start));
    }
    for (auto& cancel : outcome.cancels) {
        if (m_events.cancel_fetch)
            m_events.cancel_fetch(std::move(cancel));
    }
    for (auto key : outcome.became_local) {
        if (m_events.became_local)
            m_events.became_local(key);
    }
}

// Three answers: an error when the ranges cannot be read, an empty optional when everything is on
// disk, otherwise the ranges that are. They are read through the kept descriptor on each call, not
// cached.
Result<std::optional<ByteRanges>> Hydration::local_ranges_locked(FileEntry const& entry) const
{
    if (!entry.path_fd.valid())
        return fail(hresult_error(hresult_fail));
    return read_local_ranges(proc_fd_path(entry.path_fd.get()));
}

int64_t Hydration::size_locked(FileEntry const& entry) const
{
    struct stat status {};
    if (!entry.path_fd.valid() || ::fstat(entry.path_fd.get(), &status) != 0)
        return 0;
    return status.st_size;
}

// Completes the armed waiters whose bytes are on disk, keeps the rest in order, and starts a fetch
// if armed ones remain and none is running. With 1000 bytes, of which 0..512 are local, a wait for
// 0..512 completes, while 500..4096 is cut to 500..1000 and stays.
void Hydration::settle_waiters_locked(FileKey key, FileEntry& entry, std::optional<ByteRanges> const& local, Outcome& outcome)
{
    int64_t size = size_locked(entry);
    std::vector<uint64_t> remaining;
    for (uint64_t id : entry.waiters) {
        auto it = m_waiters.find(id);
        if (it == m_waiters.end())
            continue;
        auto& waiter = it->second;
        if (!waiter.armed) {
            remaining.push_back(id);
            continue;
        }
        ByteRange needed { waiter.range.begin, std::min(waiter.range.end, size) };
        if (!local || needed.empty() || local->covers(needed)) {
            outcome.completions.emplace_back(std::move(waiter.done), 0);
            m_waiters.erase(it);
            continue;
        }
        remaining.push_back(id);
    }
    entry.waiters = std::move(remaining);
    // Nothing is missing any more, so the fetch ends even if its provider has not finished
    // sending.
    if (!local) {
        end_fetch_locked(entry);
        return;
    }
    bool armed_waiter = false;
    for (uint64_t id : entry.waiters)
        armed_waiter = armed_waiter || m_waiters.at(id).armed;
    if (armed_waiter && !entry.fetch)
        start_fetch_locked(key, entry, local, outcome);
}

// The entry's fetch and its index in m_fetches go together; a leftover index would let transfer
// accept a key whose fetch is over.
void Hydration::end_fetch_locked(FileEntry& entry)
{
    if (!entry.fetch)
        return;
    m_fetches.erase(entry.fetch->transfer_key);
    entry.fetch.reset();
}

void Hydration::start_fetch_locked(FileKey key, FileEntry& entry, std::optional<ByteRanges> const& local, Outcome& outcome)
{
    int64_t size = size_locked(entry);
    // The first armed waiter's first missing bytes: what that reader needs most.
    for (uint64_t id : entry.waiters) {
        auto const& waiter = m_waiters.at(id);
        if (!waiter.armed)
            continue;
        ByteRange needed { waiter.range.begin, std::min(waiter.range.end, size) };
        auto gaps = local ? local->missing(needed) : std::vector<ByteRange>();
        if (gaps.empty())
            continue;
        Fetch fetch;
        fetch.transfer_key = m_next_transfer_key++;
        fetch.generation = entry.generation;
        fetch.last_progress = Clock::now();
        m_fetches.emplace(fetch.transfer_key, key);
        entry.fetch = fetch;
        // One span from the first gap to the end of the last, so it may include bytes already
        // local: gaps 200..400 and 600..1000 ask for 200..1000.
        ByteRange required { gaps.front().begin, gaps.back().end };
        outcome.starts.push_back(FetchStart { fetch.transfer_key, key, duplicate(entry.path_fd.get()), entry.path,
            required, waiter.process_id });
        return;
    }
}

void Hydration::fail_waiters_locked(FileEntry& entry, std::optional<ByteRange> overlapping, int error, Outcome& outcome)
{
    std::vector<uint64_t> remaining;
    for (uint64_t id : entry.waiters) {
        auto it = m_waiters.find(id);
        if (it == m_waiters.end())
            continue;
        auto& waiter = it->second;
        // Ranges are half-open. For a failure of 4096..8192, a waiter of 8000..9000 is hit and one
        // of 8192..9000 is not. An empty range at 4096 fails the overlap test, so the last
        // condition counts it by its start.
        bool hit = !overlapping
            || (waiter.range.begin < overlapping->end && overlapping->begin < waiter.range.end)
            || (waiter.range.empty() && waiter.range.begin >= overlapping->begin && waiter.range.begin < overlapping->end);
        // A waiter not armed yet is completed by finish_wait alone: its owner may still be
        // arming an interruption on the request.
        if (!hit || !waiter.armed) {
            remaining.push_back(id);
            continue;
        }
        note_failure_locked(waiter, error);
        outcome.completions.emplace_back(std::move(waiter.done), error);
        m_waiters.erase(it);
    }
    entry.waiters = std::move(remaining);
}

// Remembers the failure so that the same thread's next try for these bytes gets the same answer
// instead of a new fetch. A newer failure replaces the older one of that file and thread, and
// expired ones are dropped here. Thread 0 is not tracked.
void Hydration::note_failure_locked(Waiter const& waiter, int error)
{
    // Only a failure of the content: an interrupted or closed wait is no answer to repeat.
    if (waiter.thread == 0 || error != EIO)
        return;
    auto now = Clock::now();
    std::erase_if(m_recent_failures, [&](RecentFailure const& failure) {
        return now - failure.at >= retry_window || (failure.key == waiter.key && failure.thread == waiter.thread);
    });
    m_recent_failures.push_back({ waiter.key, waiter.thread, waiter.range, error, now });
}

int Hydration::take_repeated_failure_locked(Waiter const& waiter)
{
    if (waiter.thread == 0)
        return 0;
    auto now = Clock::now();
    for (auto it = m_recent_failures.begin(); it != m_recent_failures.end(); ++it) {
        auto const& failure = *it;
        bool overlaps = failure.range.begin < waiter.range.end && waiter.range.begin < failure.range.end;
        if (failure.key != waiter.key || failure.thread != waiter.thread || !overlaps || now - failure.at >= retry_window)
            continue;
        int error = failure.error;
        // Used once: after a failed read of 0..4096, a second try within retry_window gets EIO at
        // once, and a third may fetch again.
        m_recent_failures.erase(it);
        return error;
    }
    return 0;
}

// Erasing the entry also closes its descriptor and leaves references to it dangling, so callers
// must not touch the entry after this call.
void Hydration::forget_if_idle_locked(FileKey key)
{
    auto it = m_files.find(key);
    if (it == m_files.end())
        return;
    auto const& entry = it->second;
    if (entry.readers == 0 && entry.writers == 0 && !entry.fetch && entry.waiters.empty())
        m_files.erase(it);
}

}
