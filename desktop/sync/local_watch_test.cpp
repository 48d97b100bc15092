/*
 * Tests the watcher at three depths: the handler alone with made-up paths, a real FsWatcher
 * feeding a bare command channel, and a full runner whose changes are looked for in the service's
 * tree. The channel tests count or read the queued commands. The WatchedDrive tests start the
 * drive, attach a watcher to its folder, wait for the runner to be idle and then change files with
 * plain calls.
 */
#include "desktop/sync/local_watch.h"

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/sync_harness.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything queued on the channel now.
std::vector<ControlCommand> drain(CommandReceiver& receiver)
{
    std::vector<ControlCommand> commands;
    // Stops at the first status other than Command, so it never waits for a command still to come.
    for (auto received = receiver.try_receive(); received.status == ReceiveStatus::Command; received = receiver.try_receive())
        commands.push_back(received.command);
    return commands;
}

TEST(LocalFsEvent, OnlyTheRunnersOwnDownloadsAreQuiet)
{
    // Only the last name of a path counts, compared by exact bytes: a prefixed parent folder, an
    // upper-case prefix or the invalid byte \xff each still send. One ordinary path among
    // downloads is enough to send for the batch.
    struct Case {
        std::vector<fs::path> paths;
        size_t sends;
    } const cases[] = {
        { {}, 1 },
        { { "/d/.tarvikdrive-x.tmp" }, 0 },
        { { "/d/a/.tarvikdrive-1", "/d/.tarvikdrive-2" }, 0 },
        { { "/d/.tarvikdrive-" }, 0 },
        { { "/d/.tarvikdrive-x.tmp", "/d/notes.txt" }, 1 },
        { { "/d/notes.txt", "/d/more.txt" }, 1 },
        { { "/d/.tarvikdrive-x/inner.txt" }, 1 },
        { { "/d/.TARVIKDRIVE-x" }, 1 },
        { { "/d/.tarvikdrive-\xff" }, 1 },
    };
    for (auto const& item : cases) {
        // A fresh channel for each case keeps one case's commands out of the next one's count.
        auto [sender, receiver] = command_channel();
        on_local_fs_event(sender, item.paths);
        EXPECT_EQ(drain(receiver).size(), item.sends) << (item.paths.empty() ? "" : item.paths.front().string());
    }
    // A runner that is gone is no error.
    auto [sender, receiver] = command_channel();
    { auto gone = std::move(receiver); }
    on_local_fs_event(sender, { "/d/x" });
}

TEST(LocalFsEvent, ABatchOfTemporaryDownloadsAloneSendsNothing)
{
    test::TemporaryFolder folder;
    auto [sender, receiver] = command_channel();
    std::mutex lock;
    std::condition_variable changed;
    int handled = 0;
    auto watcher = FsWatcher::create("fs-watch-test", [&, sender = sender](std::vector<fs::path> const& paths) {
        // Sent before the batch is counted, so once the test sees handled reach 1, a command
        // wrongly sent for that batch is already on the channel and drain() would find it.
        on_local_fs_event(sender, paths);
        std::lock_guard guard(lock);
        ++handled;
        changed.notify_all();
    });
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE((*watcher)->watch(folder.path()).has_value());

    testing::write_bytes(folder.path() / ".tarvikdrive-x.tmp", "partial download");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return handled >= 1; }));
    }
    EXPECT_TRUE(drain(receiver).empty());
    // An ordinary file must still get through the same watcher, which shows that the silence
    // before came from the filter and not from a watcher that delivers nothing.
    testing::write_bytes(folder.path() / "notes.txt", "x");
    auto received = receiver.receive(20s);
    ASSERT_EQ(received.status, ReceiveStatus::Command);
    EXPECT_EQ(received.command, ControlCommand::LocalChange);
}

// A real runner against the development service whose only notice of local changes is the
// watcher: its own periodic rescan is minutes away.
class WatchedDrive : public testing::SyncHarness {
protected:
    void start_watched(testing::ClientDrive& drive, FsWatcher::Options options = {})
    {
        // Started first, since the watcher is given the sender of the drive's own threads.
        drive.start();
        // Replaces whatever gather time the caller's options held; the other options pass through
        // unchanged.
        options.gather = 20ms;
        auto watcher = watch_binding_folder(drive.threads().sender, drive.ns().to_string(), std::move(options));
        ASSERT_TRUE(watcher.has_value());
        ASSERT_TRUE((*watcher)->watch(drive.folder()).has_value());
        m_watcher = std::move(*watcher);
    }

    // Waits (without nudging the runner) until the service's tree satisfies `done`.
    bool service_until(testing::ClientDrive& drive, std::function<bool(testing::TreeListing const&)> const& done)
    {
        // The tree is asked for every 100 ms for up to 90 seconds. On a timeout the last listing
        // goes into the failure message, so callers need only assert the result.
        auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(testing::server_tree(drive.api(), drive.ns())))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "service tree:\n" << testing::describe_tree(testing::server_tree(drive.api(), drive.ns()));
        return false;
    }

    void TearDown() override
    {
        // The watcher goes before the harness is torn down, so it does not outlive the drive whose
        // runner it wakes.
        m_watcher.reset();
        SyncHarness::TearDown();
    }

    std::unique_ptr<FsWatcher> m_watcher;
};

TEST_F(WatchedDrive, PlainFileCallsReachTheService)
{
    auto& drive = add_drive("ana", "laptop");
    start_watched(drive);
    // Once the runner is idle its first pass is over, so the files written below have to be
    // noticed as changes.
    ASSERT_TRUE(drive.wait_until([](RunnerStatus const& status) { return idle(status); }));

    testing::write_bytes(drive.disk("first.txt"), "one");
    ASSERT_TRUE(service_until(drive, [](auto const& tree) { return tree.contains("first.txt"); }));

    fs::rename(drive.disk("first.txt"), drive.disk("renamed.txt"));
    // Both names are checked: the new one alone would also pass if the rename had arrived as an
    // added copy.
    ASSERT_TRUE(service_until(drive, [](auto const& tree) { return tree.contains("renamed.txt") && !tree.contains("first.txt"); }));

    // Made and filled at once: the files are there before the folder's watch.
    fs::create_directories(drive.disk("made/at/once"));
    testing::write_bytes(drive.disk("made/at/once/inner.txt"), "inner");
    testing::write_bytes(drive.disk("made/top.txt"), "top");
    ASSERT_TRUE(service_until(drive, [](auto const& tree) { return tree.contains("made/at/once/inner.txt") && tree.contains("made/top.txt"); }));

    fs::remove(drive.disk("renamed.txt"));
    fs::remove_all(drive.disk("made/at"));
    ASSERT_TRUE(service_until(drive, [](auto const& tree) { return !tree.contains("renamed.txt") && !tree.contains("made/at"); }));

    // A link to the root of the disk is a name, never a tree to watch.
    fs::create_directory_symlink("/", drive.disk("made/to-root"));
    testing::write_bytes(drive.disk("after-link.txt"), "x");
    ASSERT_TRUE(service_until(drive, [](auto const& tree) { return tree.contains("after-link.txt"); }));
    // The two are the drive's folder and "made": the watches below "made/at" went with the
    // folders, and the link to the root added none.
    EXPECT_EQ(m_watcher->watch_count(), 2u);
}

TEST_F(WatchedDrive, AnOverflowWhileTheReaderIsHeldLosesNoFile)
{
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    bool holding = false;
    FsWatcher::Options options;
    // Runs on the watcher's side before a read. While hold is false it returns at once; otherwise
    // it reports through holding that the reader has stopped and sleeps until hold is cleared. The
    // wait releases the lock, which lets the test change hold.
    options.before_read = [&] {
        std::unique_lock guard(lock);
        if (!hold)
            return;
        holding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return !hold; });
    };
    auto& drive = add_drive("ana", "laptop");
    start_watched(drive, std::move(options));
    ASSERT_TRUE(drive.wait_until([](RunnerStatus const& status) { return idle(status); }));

    {
        // Set only now, so that the drive's start and first sync run with a free reader.
        std::lock_guard guard(lock);
        hold = true;
    }
    // Gives the reader something to wake for; the wait below then makes sure it is really stopped
    // before the many files are made.
    testing::write_bytes(drive.disk("trigger.txt"), "t");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return holding; }));
    }
    // More files than the kernel queues events for appear (and go again) while nobody reads.
    long max_events = 16384;
    // Where the limit cannot be opened, the extraction leaves the 16384 set above in place.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
    fs::create_directories(drive.disk("scratch"));
    for (long i = 0; i <= max_events; ++i) {
        auto path = drive.disk("scratch/" + std::to_string(i));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(path.c_str());
    }
    fs::remove(drive.disk("scratch"));
    testing::TreeListing expected { { "trigger.txt", "" }, { "held", "folder" } };
    fs::create_directories(drive.disk("held"));
    for (int i = 0; i < 20; ++i) {
        // Odd numbers go into the new folder and even ones beside it: file-0, held/file-1, file-2
        // and so on, ten in each place.
        auto name = (i % 2 ? "held/file-" : "file-") + std::to_string(i);
        testing::write_bytes(drive.disk(name), name);
        expected[name] = "";
    }
    {
        // Cleared under the lock, so the reader cannot miss the change between testing hold and
        // going to sleep.
        std::lock_guard guard(lock);
        hold = false;
    }
    changed.notify_all();
    ASSERT_TRUE(service_until(drive, [&](auto const& tree) {
        // Only the paths are compared; the kinds stored in expected play no part.
        for (auto const& [path, kind] : expected) {
            if (!tree.contains(path))
                return false;
        }
        // The scratch folder was gone before the reader went on, so it must not be left on the
        // service either.
        return !tree.contains("scratch");
    }));
    // Later changes inside the folder made while the reader was held are seen too.
    testing::write_bytes(drive.disk("held/late.txt"), "late");
    ASSERT_TRUE(service_until(drive, [](auto const& tree) { return tree.contains("held/late.txt"); }));
}

}
}
