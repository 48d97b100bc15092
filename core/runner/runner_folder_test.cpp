// A drive's folder that is not the one the drive synced, against the development service: gone,
// replaced by an empty folder, or by an older copy of itself. Whatever the folder holds, the
// service keeps every file the drive synced.

#include <gtest/gtest.h>

#include "core/planner/conflict_name.h"
#include "core/util/sqlite.h"
#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

namespace fs = std::filesystem;

std::string const missing_text = "The folder for drive is missing";

class RunnerFolder : public SyncHarness {
protected:
    // Waits until the drive reports its folder missing, in the error state and among its
    // problems, `cycles` times: a plan made from the folder would have run by then.
    static bool reports_missing(ClientDrive& drive, size_t cycles = 2)
    {
        auto shows = [](RunnerStatus const& status) {
            bool listed = std::any_of(status.errors.begin(), status.errors.end(),
                [](StatusItem const& item) { return item.path.empty() && item.message == missing_text; });
            return status.state == SyncState::Error && status.message == missing_text && listed;
        };
        for (size_t cycle = 0; cycle < cycles; ++cycle) {
            if (!drive.wait_until(shows))
                return false;
            auto seen = drive.states().size();
            drive.send(ControlCommand::RetryRefresh);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (drive.states().size() <= seen) {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return drive.wait_until(shows);
    }

    static std::string hash_of(std::string_view bytes) { return blake3_of(bytes).to_hex(); }
};

// The folder gone, or another, empty one in its place, while the drive was stopped or while it
// ran: the drive says its folder is missing, makes no folder, deletes nothing, and goes on once
// the folder is back.
TEST_F(RunnerFolder, AFolderThatIsGoneOrEmptiedNeverEmptiesTheDrive)
{
    enum class Loss { DeletedWhileStopped, DeletedWhileRunning, ReplacedWhileStopped, ReplacedWhileRunning };
    struct Case {
        char const* name;
        Loss loss;
    };
    Case const cases[] = {
        { "deleted while stopped", Loss::DeletedWhileStopped },
        { "deleted while running", Loss::DeletedWhileRunning },
        { "moved away and an empty one made while stopped", Loss::ReplacedWhileStopped },
        { "moved away and an empty one made while running", Loss::ReplacedWhileRunning },
    };
    int user = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto& laptop = add_drive("user" + std::to_string(++user), "Laptop");
        laptop.write("a.txt", "alpha", false);
        laptop.write("docs/b.txt", "beta", false);
        laptop.start();
        auto synced = converge({ &laptop });
        ASSERT_EQ(synced.size(), 3u);

        bool const running = test.loss == Loss::DeletedWhileRunning || test.loss == Loss::ReplacedWhileRunning;
        bool const replaced = test.loss == Loss::ReplacedWhileStopped || test.loss == Loss::ReplacedWhileRunning;
        if (!running)
            laptop.stop();
        auto kept = laptop.outside("kept");
        fs::rename(laptop.folder(), kept);
        if (replaced)
            fs::create_directory(laptop.folder());
        if (running)
            laptop.local_change();
        else
            laptop.start();

        ASSERT_TRUE(reports_missing(laptop)) << "state " << int(laptop.status().state) << ": "
                                             << laptop.status().message.value_or("");
        EXPECT_EQ(server_tree(laptop.api(), laptop.ns()), synced);
        EXPECT_EQ(fs::exists(laptop.folder()), replaced) << "no folder is made in its place";
        if (replaced) {
            EXPECT_TRUE(fs::is_empty(laptop.folder()));
        }

        // Put back: the drive is as it was, and says so.
        if (replaced)
            fs::remove(laptop.folder());
        fs::rename(kept, laptop.folder());
        laptop.send(ControlCommand::RetryRefresh);
        EXPECT_EQ(converge({ &laptop }), synced);
        auto status = laptop.status();
        EXPECT_TRUE(status.errors.empty()) << status.errors.front().message;
        laptop.stop();
    }
}

// An older copy of the folder put back in its place (from a backup) while the drive was
// stopped: nothing is deleted on either side. What the copy holds alike is taken as synced,
// what differs is kept on both sides with the copy's version as a conflicted copy, and what the
// service gained since comes down.
TEST_F(RunnerFolder, AnOlderCopyPutBackMergesAsAFirstSync)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("a.txt", "version one", false);
    laptop.write("docs/b.txt", "beta", false);
    laptop.write("docs/same.txt", "unchanged", false);
    laptop.start();
    converge({ &laptop });
    laptop.stop();
    auto backup = laptop.outside("backup");
    fs::copy(laptop.folder(), backup, fs::copy_options::recursive);

    laptop.start();
    laptop.write("a.txt", "version two");
    laptop.write("c.txt", "made after the backup");
    laptop.remove("docs/same.txt");
    auto before = converge({ &laptop });
    laptop.stop();

    fs::remove_all(laptop.folder());
    fs::rename(backup, laptop.folder());
    laptop.write("docs/b.txt", "edited in the copy", false);
    laptop.start();
    auto after = converge({ &laptop });

    for (auto const& [path, hash] : before)
        EXPECT_EQ(after[path], hash) << path << " is kept as the service had it\n" << describe_tree(after);
    auto context = conflict_name_context("Laptop");
    EXPECT_EQ(after[conflict_name("a.txt", context)], hash_of("version one")) << describe_tree(after);
    EXPECT_EQ(after["docs/" + conflict_name("b.txt", context)], hash_of("edited in the copy"));
    // The copy still held what was deleted since: it goes back up rather than anything going.
    EXPECT_EQ(after["docs/same.txt"], hash_of("unchanged"));
    EXPECT_EQ(after.size(), before.size() + 3) << describe_tree(after);
    EXPECT_EQ(laptop.read("c.txt"), "made after the backup");
}

// A drive being removed keeps no tree here to lose: its folder gone is as good as emptied, and
// the removal completes.
TEST_F(RunnerFolder, ADriveBeingRemovedCompletesWithItsFolderGone)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("a.txt", "alpha", false);
    laptop.start();
    auto synced = converge({ &laptop });
    laptop.stop();
    ASSERT_TRUE(laptop.open_store().exclude_all(now_ms()));
    fs::remove_all(laptop.folder());
    laptop.start();
    EXPECT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.cleared; })) << laptop.status().message.value_or("");
    EXPECT_EQ(server_tree(laptop.api(), laptop.ns()), synced);
}

// A drive synced before its folder was recorded (a database of an earlier version), whose folder
// was replaced by an empty one while stopped: with nothing to tell the two apart, an empty folder
// is taken as missing, never as "the user deleted everything".
TEST_F(RunnerFolder, AnEmptyFolderWhereNoneWasRecordedIsMissing)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("a.txt", "alpha", false);
    laptop.write("docs/b.txt", "beta", false);
    laptop.start();
    auto synced = converge({ &laptop });
    laptop.stop();
    {
        auto database = sql::Database::open(laptop.store_path().string(), false);
        ASSERT_TRUE(database.has_value());
        ASSERT_TRUE(database->exec("DELETE FROM drive_folder"));
    }
    fs::rename(laptop.folder(), laptop.outside("kept"));
    fs::create_directory(laptop.folder());
    laptop.start();

    ASSERT_TRUE(reports_missing(laptop)) << laptop.status().message.value_or("");
    EXPECT_EQ(server_tree(laptop.api(), laptop.ns()), synced);
    EXPECT_TRUE(fs::is_empty(laptop.folder()));
}

}
}
