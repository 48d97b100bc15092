/*
 * Runs the watcher against real folders and real inotify, replacing only the add call in one test
 * and holding the reader through a hook in another. The watcher's thread appends each batch to a
 * list under a lock, while the test thread changes files and waits until a batch in that list
 * matches. Batches pile up for the whole test, so a step that an earlier batch could satisfy first
 * notes the count and searches from there. The tree must exist before the watcher starts, because
 * watching a missing root fails.
 */
#include "desktop/platform/fs_watcher.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_bytes;

// Collects the watcher's batches; an empty batch stands for "look at everything".
class Batches {
public:
    FsWatcher::Handler handler()
    {
        // Captures this, so the collector has to outlive the watcher. In the tests the watcher is
        // a local of the test body and is joined before the fixture's members go.
        return [this](std::vector<fs::path> const& paths) {
            std::lock_guard guard(m_lock);
            m_batches.push_back(paths);
            m_changed.notify_all();
        };
    }

    // Waits until some batch received so far, from `from` on, satisfies `match`.
    template<typename Match>
    bool wait_for(Match match, size_t from = 0, std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(m_lock);
        // Rescans from `from` on each wake, so a batch that came in before the wait began counts
        // too. `match` runs with m_lock held and must not call count() or all(), which take the
        // same non-recursive mutex.
        return m_changed.wait_for(guard, limit, [&] {
            for (size_t i = from; i < m_batches.size(); ++i) {
                if (match(m_batches[i]))
                    return true;
            }
            return false;
        });
    }
    bool wait_for_path(fs::path const& path, size_t from = 0)
    {
        return wait_for([&](auto const& batch) { return std::find(batch.begin(), batch.end(), path) != batch.end(); }, from);
    }
    bool wait_for_unknown(size_t from = 0)
    {
        return wait_for([](auto const& batch) { return batch.empty(); }, from);
    }
    size_t count()
    {
        std::lock_guard guard(m_lock);
        return m_batches.size();
    }
    // Hands out a copy, so a test can loop over it while the watcher's thread goes on appending.
    std::vector<std::vector<fs::path>> all()
    {
        std::lock_guard guard(m_lock);
        return m_batches;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::vector<fs::path>> m_batches; // guarded by m_lock
};

class FsWatcherTest : public ::testing::Test {
protected:
    std::unique_ptr<FsWatcher> start(FsWatcher::Options options = {})
    {
        // Replaces whatever gather time the caller set; the other options pass through.
        options.gather = 5ms;
        // The name is 25 bytes long on purpose: the thread name test looks for its first 15.
        auto watcher = FsWatcher::create("fs-watch-0123456789abcdef", m_batches.handler(), std::move(options));
        EXPECT_TRUE(watcher.has_value());
        auto watched = (*watcher)->watch(root());
        EXPECT_TRUE(watched.has_value()) << watched.error().to_string();
        return std::move(*watcher);
    }
    fs::path root() const { return m_folder.path() / "drive"; }

    test::TemporaryFolder m_folder;
    Batches m_batches;
};

TEST_F(FsWatcherTest, ReportsFilesCreatedRenamedAndDeletedInEveryFolder)
{
    fs::create_directories(root() / "a" / "b");
    fs::create_directories(root() / "c");
    auto watcher = start();
    // The root, a, a/b and c.
    EXPECT_EQ(watcher->watch_count(), 4u);

    write_bytes(root() / "a" / "b" / "new.txt", "x");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "a" / "b" / "new.txt"));
    // The batch for the creation already named new.txt. Without this mark it would satisfy the
    // second wait below, even if the rename never reported the old name.
    auto before = m_batches.count();
    fs::rename(root() / "a" / "b" / "new.txt", root() / "c" / "moved.txt");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "c" / "moved.txt", before));
    EXPECT_TRUE(m_batches.wait_for_path(root() / "a" / "b" / "new.txt", before));
    before = m_batches.count();
    fs::remove(root() / "c" / "moved.txt");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "c" / "moved.txt", before));
}

TEST_F(FsWatcherTest, FoldersMadeOrMovedInAreWatchedAndReportedAsUnknown)
{
    fs::create_directories(root());
    fs::create_directories(m_folder.path() / "outside" / "x" / "y");
    auto watcher = start();

    // Made and filled at once: files may land before the watch exists.
    fs::create_directories(root() / "new" / "deep");
    write_bytes(root() / "new" / "deep" / "early.txt", "x");
    EXPECT_TRUE(m_batches.wait_for_unknown());
    // The root, new and new/deep.
    EXPECT_EQ(watcher->watch_count(), 3u);
    auto before = m_batches.count();
    write_bytes(root() / "new" / "deep" / "late.txt", "x");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "new" / "deep" / "late.txt", before));

    before = m_batches.count();
    fs::rename(m_folder.path() / "outside", root() / "came-in");
    EXPECT_TRUE(m_batches.wait_for_unknown(before));
    // The folder moved in brings x and x/y along, so three watches join the three from before.
    EXPECT_EQ(watcher->watch_count(), 6u);

    // A move inside the tree keeps the watches under the new names.
    fs::rename(root() / "came-in", root() / "new" / "renamed");
    before = m_batches.count();
    // Writes two levels below the renamed folder, so the wait succeeds only if the names of its
    // subfolders were changed along with its own.
    write_bytes(root() / "new" / "renamed" / "x" / "y" / "z.txt", "x");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "new" / "renamed" / "x" / "y" / "z.txt", before));
    EXPECT_EQ(watcher->watch_count(), 6u);

    // A folder moved out is no longer watched.
    fs::rename(root() / "new" / "renamed", m_folder.path() / "away");
    // Polls the count instead of waiting for a batch, for at most 2000 × 10 ms = 20 seconds. The
    // folder leaves with its two subfolders, which takes 6 watches down to 3.
    for (int i = 0; i < 2000 && watcher->watch_count() != 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(watcher->watch_count(), 3u);
    before = m_batches.count();
    write_bytes(m_folder.path() / "away" / "x" / "ignored.txt", "x");
    // Written after the file that must stay unseen. Inotify queues events in order, so once the
    // marker is reported, an event for the earlier file would already be in this batch or one
    // before it.
    write_bytes(root() / "marker.txt", "x");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "marker.txt", before));
    for (auto const& batch : m_batches.all()) {
        for (auto const& path : batch)
            EXPECT_NE(path.filename(), "ignored.txt");
    }
}

TEST_F(FsWatcherTest, NeverFollowsALink)
{
    fs::create_directories(root() / "real");
    fs::create_directories(m_folder.path() / "elsewhere" / "deeper");
    fs::create_directory_symlink("/", root() / "to-root");
    fs::create_directory_symlink(m_folder.path() / "elsewhere", root() / "real" / "to-elsewhere");
    auto watcher = start();
    // The root and real; neither link adds a watch.
    EXPECT_EQ(watcher->watch_count(), 2u);

    // A link made later is a name like any other.
    fs::create_directory_symlink(m_folder.path() / "elsewhere", root() / "later-link");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "later-link"));
    EXPECT_EQ(watcher->watch_count(), 2u);
    write_bytes(m_folder.path() / "elsewhere" / "deeper" / "out.txt", "x");
    write_bytes(root() / "marker.txt", "x");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "marker.txt"));
    for (auto const& batch : m_batches.all())
        EXPECT_EQ(std::count(batch.begin(), batch.end(), m_folder.path() / "elsewhere" / "deeper" / "out.txt"), 0);

    // The root itself must be a folder, not a link to one.
    auto other = FsWatcher::create("fs-watch-link", m_batches.handler());
    ASSERT_TRUE(other.has_value());
    fs::create_directory_symlink(root() / "real", m_folder.path() / "root-link");
    EXPECT_FALSE((*other)->watch(m_folder.path() / "root-link").has_value());
    EXPECT_FALSE((*other)->watch(m_folder.path() / "missing").has_value());
}

TEST_F(FsWatcherTest, AQueueOverflowWalksTheTreeAgainAndReportsUnknown)
{
    fs::create_directories(root());
    std::mutex lock;
    std::condition_variable changed;
    // Both flags are guarded by `lock`: the test sets `hold` to ask the reader to stop, and the
    // reader sets `holding` once it has.
    bool hold = false;
    bool holding = false;
    FsWatcher::Options options;
    options.before_read = [&] {
        std::unique_lock guard(lock);
        if (!hold)
            return;
        holding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return !hold; });
    };
    auto watcher = start(std::move(options));
    {
        std::lock_guard guard(lock);
        hold = true;
    }
    // Gives the reader an event to wake for, so that it reaches the hook and stops there.
    write_bytes(root() / "trigger.txt", "x");
    {
        std::unique_lock guard(lock);
        // From here on the reader is parked before its read, so nothing drains the queue until
        // `hold` is cleared.
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return holding; }));
    }
    // The value used when the system's limit cannot be read from a file that does not open.
    long max_events = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
    // One round more than the queue holds: a limit of 16384 gives 16385 files. Each gets a fresh
    // name because inotify merges an event identical to the one queued just before it.
    for (long i = 0; i <= max_events; ++i) {
        auto path = root() / ("burst-" + std::to_string(i));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Made while the queue is full, so its own event is lost and only a new walk of the tree can
    // find it.
    fs::create_directories(root() / "made-while-held");
    {
        std::lock_guard guard(lock);
        hold = false;
    }
    changed.notify_all();
    EXPECT_TRUE(m_batches.wait_for_unknown());
    EXPECT_EQ(watcher->watch_count(), 2u);
    auto before = m_batches.count();
    write_bytes(root() / "made-while-held" / "after.txt", "x");
    EXPECT_TRUE(m_batches.wait_for_path(root() / "made-while-held" / "after.txt", before));
}

TEST_F(FsWatcherTest, TheWatchLimitKeepsTheWatchesMadeAndReportsUnknown)
{
    for (auto name : { "a", "b", "c", "d" })
        fs::create_directories(root() / name);
    // Atomic because the replaced add call runs on the test's thread during watch() and on the
    // watcher's thread afterwards.
    std::atomic<int> allowed = 3;
    FsWatcher::Options options;
    options.add_watch = [&](int fd, char const* path, uint32_t mask) {
        // The first three calls see 3, 2 and 1 and go through. The fourth sees 0 and fails with
        // ENOSPC, the error inotify_add_watch(2) gives at the watch limit. That leaves the root
        // and two of its four subfolders watched.
        if (allowed.fetch_sub(1) <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    ::testing::internal::CaptureStderr();
    // Started after the capture of standard error, since the first walk already hits the limit.
    auto watcher = start(std::move(options));
    EXPECT_EQ(watcher->watch_count(), 3u);
    fs::create_directories(root() / "e");
    EXPECT_TRUE(m_batches.wait_for_unknown());
    auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find(root().string()), std::string::npos) << errors;
    EXPECT_EQ(watcher->watch_count(), 3u);
}

TEST_F(FsWatcherTest, RunsOnANamedThreadAndStopsWhileIdle)
{
    fs::create_directories(root());
    auto watcher = start();
    std::set<std::string> names;
    // Linux lists one folder per thread of the process here, and its comm file holds the thread's
    // name.
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.insert(name);
    }
    EXPECT_TRUE(names.contains("fs-watch-012345")) << "the name is cut to 15 bytes";
    auto started = std::chrono::steady_clock::now();
    // Nothing changes in the tree now, so the destructor itself has to wake the reader; otherwise
    // the join would not return.
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}
}
