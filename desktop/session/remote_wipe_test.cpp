// The careful removal under the remote wipe.

#include "desktop/session/remote_wipe.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// The data folder is five names deep and the home two, so the rows are refused for different
// reasons. /home/ana/.local has three names and would pass the depth count; holding the data
// folder is what rules it out. /home/ana/Tarvik Drive, also three names, is the shallowest path
// let through. The stores row shows that folders inside the data folder are not protected, only
// those above it.
TEST(WipeSafety, TheRuleRefusesEverythingThatIsNotADriveFolder)
{
    struct Case {
        char const* path;
        bool safe;
    };
    fs::path const data = "/home/ana/.local/share/com.velmora.drive";
    fs::path const home = "/home/ana";
    for (auto const& [path, safe] : std::vector<Case> {
             { "", false },
             { "Tarvik Drive/Acme/x", false },
             { "/home/ana/Tarvik Drive/./Acme", false },
             { "/home/ana/Tarvik Drive/../Acme", false },
             { "/", false },
             { "/home", false },
             { "/home/ana", false },
             { "/home/ana/", false },
             { "/home/ana/.local", false },
             { "/home/ana/.local/share", false },
             { "/home/ana/.local/share/com.velmora.drive", false },
             { "/home/ana/.local/share/com.velmora.drive/", false },
             { "/home/ana/Tarvik Drive", true },
             { "/home/ana/Tarvik Drive/Acme", true },
             { "/home/ana/.local/share/com.velmora.drive/stores", true },
             { "/home/anna/Tarvik Drive", true },
         })
        EXPECT_EQ(is_safe_to_delete(path, data, home), safe) << "\"" << path << "\"";

    // A home four names deep: the count of names cannot protect it.
    fs::path const deep_home = "/srv/users/staff/ana";
    // Three names meet the minimum depth, so this refusal comes from the folder holding the home
    // and the data folder.
    EXPECT_FALSE(is_safe_to_delete("/srv/users/staff", "/srv/users/staff/ana/.local/share/d", deep_home));
    EXPECT_FALSE(is_safe_to_delete(deep_home, "/var/lib/d/data/x", deep_home));
    EXPECT_TRUE(is_safe_to_delete(deep_home / "Tarvik Drive" / "Acme", "/var/lib/d/data/x", deep_home));
    EXPECT_FALSE(is_safe_to_delete("/var/lib/d", "/var/lib/d/data/x", deep_home)) << "holds the data folder";
}

TEST(WipeSafety, PathsCompareByComponent)
{
    std::vector<fs::path> list { "/home/ana/Tarvik Drive/Acme", "C:\\Users\\ana\\Work" };
    EXPECT_TRUE(contains_path(list, "/home/ana/Tarvik Drive/Acme/"));
    EXPECT_TRUE(contains_path(list, "//home///ana/Tarvik Drive/Acme"));
    // std::filesystem on POSIX takes a backslash as an ordinary character, so the list entry would
    // be one single name there; the match needs contains_path to split on both separators itself.
    EXPECT_TRUE(contains_path(list, "C:/Users/ana/Work"));
    EXPECT_FALSE(contains_path(list, "/home/ana/Tarvik Drive/acme"));
    EXPECT_FALSE(contains_path(list, "home/ana/Tarvik Drive/Acme"));
    // Resolving x/.. would give the listed folder, but the comparison is purely textual and must
    // say no.
    EXPECT_FALSE(contains_path(list, "/home/ana/Tarvik Drive/x/../Acme"));
}

TEST(WipeRemoval, FoldersGoWholeAndLinksGoAsLinks)
{
    test::TemporaryFolder top;
    auto drive = top.path() / "Acme";
    testing::write_bytes(drive / "a" / "b" / "c.txt", "c");
    testing::write_bytes(drive / "top.txt", "t");
    testing::write_bytes(top.path() / "outside" / "precious.txt", "keep");
    // Both links inside the tree point into outside, so a removal that followed them would reach
    // precious.txt.
    fs::create_directory_symlink(top.path() / "outside", drive / "a" / "escape");
    fs::create_symlink(top.path() / "outside" / "precious.txt", drive / "file-link");
    // A FIFO is neither file nor folder, and opening one for reading can block until a writer
    // appears, so it has to be unlinked without such an open.
    ASSERT_EQ(::mkfifo((drive / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(top.path() / "outside", top.path() / "link-as-drive");

    auto report = remove_paths({ drive, top.path() / "link-as-drive", top.path() / "missing" });
    // Only the paths passed in are reported, not what lay inside them, and the missing one is in
    // no list.
    EXPECT_EQ(report.removed, (std::vector { drive, top.path() / "link-as-drive" }));
    EXPECT_TRUE(report.failed.empty());
    // symlink_status looks at the entry itself; a plain exists would follow a leftover link and
    // call a dangling one gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top.path() / "link-as-drive")));
    EXPECT_EQ(testing::read_bytes(top.path() / "outside" / "precious.txt"), "keep");

    // A folder that cannot be emptied is a failure, and what could go, went.
    auto stuck = top.path() / "stuck";
    testing::write_bytes(stuck / "gone.txt", "g");
    testing::write_bytes(stuck / "locked" / "stays.txt", "s");
    ::chmod((stuck / "locked").c_str(), 0500);
    // Mode 0500 lets the locked folder be listed but refuses deletions in it. Root is not bound by
    // these rights, so the check would not hold there.
    if (::geteuid() != 0) {
        report = remove_paths({ stuck });
        EXPECT_EQ(report.failed, std::vector { stuck });
        EXPECT_FALSE(fs::exists(stuck / "gone.txt"));
    }
    ::chmod((stuck / "locked").c_str(), 0700);
}

// Runs the removal against a thread that keeps replacing sub with a link to outside, to hit the
// gap between looking at an entry and entering it. Only the outside file is checked, since the
// swaps may leave the removal complete or not.
TEST(WipeRemoval, AFolderSwappedForALinkWhileItIsRemovedNeverLeadsOutside)
{
    test::TemporaryFolder top;
    auto outside = top.path() / "outside";
    testing::write_bytes(outside / "precious.txt", "keep");
    auto drive = top.path() / "drive";
    for (int round = 0; round < 200; ++round) {
        for (int file = 0; file < 20; ++file)
            testing::write_bytes(drive / "sub" / ("f" + std::to_string(file)), "x");
        std::atomic<bool> done { false };
        // Someone swaps the folder for a link to elsewhere and back, as fast as it can.
        std::thread swapper([&] {
            // Each step may fail as the removal takes entries away, so the error_code overloads
            // are used: an exception leaving the thread function would end the process.
            while (!done.load()) {
                std::error_code ignored;
                fs::rename(drive / "sub", drive / "aside", ignored);
                fs::create_directory_symlink(outside, drive / "sub", ignored);
                std::this_thread::yield();
                fs::remove(drive / "sub", ignored);
                fs::rename(drive / "aside", drive / "sub", ignored);
            }
        });
        (void)remove_paths({ drive });
        done = true;
        // The join comes before the assertion because a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable calls std::terminate. It also stops the swaps
        // before the cleanup.
        swapper.join();
        ASSERT_EQ(testing::read_bytes(outside / "precious.txt"), "keep") << "round " << round;
        std::error_code ignored;
        fs::remove_all(drive, ignored);
    }
}

TEST(WipeRemoval, TheFoldersNamedInTheSettingsFile)
{
    test::TemporaryFolder data;
    EXPECT_TRUE(binding_folders_from_file(data.path()).empty());
    testing::write_bytes(data.path() / "sync.json", R"json({"version":3,"bindings":[
        {"folder":"/h/Tarvik Drive/Acme","copyFolder":"/h/Tarvik Drive/Acme (copy)"},
        {"folder":"/h/Tarvik Drive/Acme/"},
        {"folder":"","copyFolder":null},
        {"folder":7},
        "not an object",
        {"folder":"/h/Tarvik Drive/Beta","copyFolder":""}]})json");
    // The trailing separator makes the second binding a repeat of the first. Empty, null, numeric
    // and non-object entries are passed over one by one without spoiling the rest, which leaves
    // three paths in file order.
    EXPECT_EQ(binding_folders_from_file(data.path()),
        (std::vector<fs::path> { "/h/Tarvik Drive/Acme", "/h/Tarvik Drive/Acme (copy)", "/h/Tarvik Drive/Beta" }));
    testing::write_bytes(data.path() / "sync.json", R"({"bindings":{}})");
    EXPECT_TRUE(binding_folders_from_file(data.path()).empty());
    testing::write_bytes(data.path() / "sync.json", "{not json");
    EXPECT_TRUE(binding_folders_from_file(data.path()).empty());
}

// What the wipe deletes of the data folder is exactly the sync data; drive folders the rule
// refuses are reported as skipped and left alone.
TEST(WipeRemoval, SyncDataGoesAndRefusedFoldersStay)
{
    test::TemporaryFolder top;
    auto home = top.path() / "home";
    auto data = home / ".local" / "share" / "com.velmora.drive";
    for (auto const* name : { "stores/a.sqlite", "stream-temp/root/part", "sync.json", "session.json", "instance.lock" })
        testing::write_bytes(data / name, "x");
    auto drive = home / "Tarvik Drive" / "Acme";
    testing::write_bytes(drive / "file.txt", "f");
    testing::write_bytes(home / "keep.txt", "home");

    // One path per reason: the home itself, a folder holding the data folder, a relative path and
    // one with a ".." component. They go before the real drive folder, so a refusal must not stop
    // the later removals.
    std::vector<fs::path> const refused { home, data.parent_path(), "Tarvik Drive/Acme", home / "Tarvik Drive" / ".." / "x" };
    auto folders = refused;
    folders.push_back(drive);
    auto report = remove_sync_data(data, folders, home);

    EXPECT_EQ(report.skipped, refused);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(report.removed, (std::vector { drive, data / "stores", data / "stream-temp", data / "sync.json" }));
    EXPECT_FALSE(fs::exists(drive));
    EXPECT_TRUE(fs::exists(home / "Tarvik Drive")) << "the base folder is the caller's to remove when empty";
    EXPECT_EQ(testing::read_bytes(home / "keep.txt"), "home");
    EXPECT_EQ(testing::read_bytes(data / "session.json"), "x") << "the session is forgotten only after done";
    EXPECT_TRUE(fs::exists(data / "instance.lock"));
}

}
}
