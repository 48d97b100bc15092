// Whole drives in two-way sync through the development service: real folders, stores and runner
// threads; every test ends with each drive's folder equal to the service's tree.

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

class RunnerSync : public SyncHarness {};

TEST_F(RunnerSync, FirstSyncBothWaysOfANestedTree)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("empty.txt", "", false);
    laptop.write("one.bin", "x", false);
    laptop.write("docs/medium.bin", pattern_bytes(300 * 1024, 1), false);
    laptop.write("docs/deep/er/large.bin", pattern_bytes(5 * 1024 * 1024, 2), false);
    std::filesystem::create_directories(laptop.disk("docs/empty folder"));
    laptop.start();
    auto server = converge({ &laptop });
    EXPECT_EQ(server.size(), 8u) << describe_tree(server);
    EXPECT_EQ(server.at("docs/deep/er/large.bin"), blake3_of(pattern_bytes(5 * 1024 * 1024, 2)).to_hex());
    // The file-status model shows the synced tree while the runner runs, and forgets the folder
    // when it stops.
    EXPECT_EQ(laptop.overlay().state_of(laptop.disk("docs/medium.bin").string()), OverlayState::Synced);

    // A second, empty computer gets the whole tree.
    auto& desktop = add_drive("alice", "Desktop");
    desktop.start();
    converge({ &laptop, &desktop });
    EXPECT_EQ(desktop.read("docs/medium.bin"), pattern_bytes(300 * 1024, 1));
    EXPECT_EQ(desktop.read("empty.txt"), "");
    auto status = desktop.status();
    EXPECT_TRUE(status.last_synced_at.has_value());
    EXPECT_TRUE(status.errors.empty());
    EXPECT_EQ(desktop.stop(), int(RunnerResult::Stopped));
    EXPECT_FALSE(desktop.overlay().state_of(desktop.disk("empty.txt").string()).has_value());
}

// Plans that queue two transfers at a time: the rest waits for later plans, the status counts
// it all the same from the first publication on, and both directions converge. (Files sit at
// the top, an hour old: a file inside a new folder is planned only once its folder is on the
// service, and a file written just now only by a later scan.)
TEST_F(RunnerSync, FirstSyncsThatQueueTwoTransfersAtATime)
{
    auto few = [](RunnerConfig& config) { config.timings.queued_transfers = 2; };
    auto name = [](int n) { return "f" + std::to_string(n) + ".txt"; };
    auto& laptop = add_drive("alice", "Laptop");
    for (int n = 0; n < 12; ++n) {
        laptop.write(name(n), pattern_bytes(100 + n, n), false);
        std::filesystem::last_write_time(laptop.disk(name(n)), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    laptop.start(false, few);
    auto server = converge({ &laptop });
    EXPECT_EQ(server.size(), 12u) << describe_tree(server);
    EXPECT_EQ(laptop.most_pending(), 12u);
    EXPECT_EQ(laptop.overlay().state_of(laptop.disk(name(4)).string()), OverlayState::Synced);

    auto& desktop = add_drive("alice", "Desktop");
    desktop.start(false, few);
    converge({ &laptop, &desktop });
    EXPECT_EQ(desktop.most_pending(), 12u);
    for (int n = 0; n < 12; ++n)
        EXPECT_EQ(desktop.read(name(n)), pattern_bytes(100 + n, n));
}

TEST_F(RunnerSync, EditsRenamesMovesAndDeletesOnEachSide)
{
    auto& laptop = add_drive("alice", "Laptop");
    auto& desktop = add_drive("alice", "Desktop");
    laptop.write("a/notes.txt", "first", false);
    laptop.write("a/b/keep.txt", "keep", false);
    laptop.write("gone.txt", "bye", false);
    laptop.start();
    desktop.start();
    converge({ &laptop, &desktop });

    // Changes on the laptop reach the desktop through the service.
    laptop.write("a/notes.txt", "second version");
    laptop.rename("gone.txt", "renamed.txt");
    laptop.make_folder("c");
    laptop.rename("a/b", "c/b");
    converge({ &laptop, &desktop });
    EXPECT_EQ(desktop.read("a/notes.txt"), "second version");
    EXPECT_EQ(desktop.read("c/b/keep.txt"), "keep");

    // And back from the desktop.
    desktop.remove("renamed.txt");
    desktop.write("c/b/new.txt", "new");
    desktop.rename("a", "c/a");
    auto server = converge({ &laptop, &desktop });
    EXPECT_FALSE(server.contains("renamed.txt"));
    EXPECT_EQ(laptop.read("c/a/notes.txt"), "second version");
    EXPECT_EQ(laptop.read("c/b/new.txt"), "new");
}

// The bytes this process has read through read(2) and its kin so far, from /proc/self/io.
int64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// A new large file goes up with its bytes read twice in all: once by the scan, which hashes it
// and keeps its manifest, and once by the upload, which sends each block it reads (and checks it
// against the manifest). An upload that hashed the file again would read it a third time.
TEST_F(RunnerSync, ANewLargeFileIsHashedOnceOnItsWayUp)
{
    constexpr size_t size = 24 << 20;
    auto& laptop = add_drive("alice", "Laptop");
    laptop.start();
    converge({ &laptop });
    auto content = pattern_bytes(size, 9);
    auto before = bytes_read_so_far();
    ASSERT_GE(before, 0) << "no /proc/self/io";
    laptop.write("large.bin", content);
    auto const expected = blake3_of(content).to_hex();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<std::string> uploaded;
    while (!uploaded && std::chrono::steady_clock::now() < deadline) {
        auto server = server_tree(laptop.api(), laptop.ns());
        if (server.contains("large.bin"))
            uploaded = server.at("large.bin");
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto read = bytes_read_so_far() - before;
    ASSERT_EQ(uploaded, expected);
    EXPECT_GE(read, int64_t(size));
    EXPECT_LT(read, int64_t(5 * size / 2)) << "read " << read << " bytes for a file of " << size;
}

TEST_F(RunnerSync, ServiceSideRenameMoveAndDelete)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("x/file.txt", "content", false);
    laptop.write("y/other.txt", "other", false);
    laptop.start();
    converge({ &laptop });

    auto const& api = laptop.api();
    std::map<std::string, RemoteNode> by_name;
    auto page = must(api.list_snapshot(laptop.ns(), std::nullopt, 500), "snapshot");
    for (auto const& node : page.nodes)
        by_name[node.node.name] = node;
    auto folder = make_folder(api, laptop.ns(), laptop.ns(), "made on the web");
    auto file = by_name.at("file.txt");
    must(api.update_node(laptop.ns(), file.node.id, ApiUpdateNode { file.node.version, "moved.txt", folder.node.id }), "move");
    auto other = by_name.at("y");
    must(api.trash_node(laptop.ns(), other.node.id, other.node.version), "trash");

    auto server = converge({ &laptop });
    EXPECT_EQ(laptop.read("made on the web/moved.txt"), "content");
    EXPECT_FALSE(std::filesystem::exists(laptop.disk("y")));
    EXPECT_FALSE(server.contains("x/file.txt"));
}


// "Delete report.docx, write holiday.jpg" while the drive is stopped, with the new file given the
// deleted one's inode number (as ext4 does at once; set in the state database where this file
// system did not): the service trashes the report and gets the picture as a new file, rather than
// the report renamed and overwritten.
TEST_F(RunnerSync, ANewFileOnADeletedFilesInodeIsADeleteAndACreate)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("report.docx", "quarterly report", false);
    laptop.start();
    converge({ &laptop });
    auto listed = must(laptop.api().list_children(laptop.ns(), laptop.ns(), std::nullopt, 100), "children");
    ASSERT_EQ(listed.nodes.size(), 1u);
    Uuid const report = listed.nodes[0].node.id;
    laptop.stop();

    std::filesystem::remove(laptop.disk("report.docx"));
    laptop.write("holiday.jpg", "a picture of the beach, rather larger than the report", false);
    struct stat status;
    ASSERT_EQ(::stat(laptop.disk("holiday.jpg").c_str(), &status), 0);
    {
        auto database = must(sql::Database::open(laptop.store_path().string(), false), "database");
        auto reuse = must(database.prepare("UPDATE local_index SET inode = ?1 WHERE path = 'report.docx'"), "statement");
        ASSERT_TRUE(reuse.bind(1, int64_t(status.st_ino)));
        ASSERT_TRUE(reuse.run());
    }
    laptop.start();
    auto server = converge({ &laptop });
    EXPECT_EQ(server.size(), 1u) << describe_tree(server);
    auto trashed = laptop.api().get_node(laptop.ns(), report);
    EXPECT_TRUE(!trashed || trashed->trashed) << "the report went to the service's trash";
    listed = must(laptop.api().list_children(laptop.ns(), laptop.ns(), std::nullopt, 100), "children");
    ASSERT_EQ(listed.nodes.size(), 1u);
    EXPECT_EQ(listed.nodes[0].node.name, "holiday.jpg");
    EXPECT_NE(listed.nodes[0].node.id, report);
}

}
}
