/*
 * Exercises installing, starting, rolling back and cleaning up on real folders, links and small
 * shell scripts that stand in for the program. A fixture builds a folder with version 1.0.0 as
 * current; package_of makes the archives, and running() acts as a process started from a chosen
 * version. State passes from one step to the next only through the disk: the links, versions/,
 * pending-update.json and the staging folders, so the order of calls within a test matters. A lock
 * held by the test plays a second installer. The last tests cover the version text, the install
 * folder's path and the bounded run of a program.
 */
#include "desktop/platform/self_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/json.h"
#include "desktop/platform/bounded_run.h"
#include "desktop/platform/package_extract.h"
#include "tests/support/update_test_support.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::make_archive;
using test::read_file;
using test::version_script;
using test::write_file;

// Gives the link's text as stored, not the resolved path, so a test also sees that the target is
// relative. A missing path, or one that is no link, gives "(none)" through the error code.
std::string link_of(fs::path const& path)
{
    std::error_code error;
    auto target = fs::read_symlink(path, error);
    return error ? std::string("(none)") : target.string();
}

// The names in a folder, but the install lock, which stays once made.
std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (auto const& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename() != ".install.lock")
            names.push_back(entry.path().filename().string());
    // Folder iteration has no fixed order, so the names are sorted to compare with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

// `version_line` is what the packed program prints, independent of the version a test passes to
// install(), so the two can be made to disagree.
std::string package_of(std::string const& version_line, std::vector<ArchiveEntry> extra = {})
{
    std::vector<ArchiveEntry> entries { { .path = "./", .type = AE_IFDIR, .mode = 0755 },
        { .path = "./bin/", .type = AE_IFDIR, .mode = 0755 },
        { .path = "./bin/tarvik-drive", .content = version_script(version_line), .mode = 0755 },
        { .path = "./share/doc/README", .content = "read me", .mode = 0644 } };
    // The extra entries come last, so a bad one is met only after a complete, working program has
    // been listed.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_archive(entries);
}

// An install folder with version 1.0.0 installed and current pointing at it.
class SelfInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(root() / "versions/1.0.0/bin/tarvik-drive", version_script("Tarvik Drive 1.0.0"), fs::perms(0755));
        // The target is relative, so it resolves from the folder that holds the link, and link_of
        // gives back exactly this text.
        fs::create_directory_symlink("versions/1.0.0", root() / "current");
    }

    fs::path root() const { return m_folder.path() / "tarvik-drive"; }
    // Stands for a new process started from versions/<version>: the test binary itself lives
    // elsewhere, so the path is passed in rather than read from /proc/self/exe.
    SelfInstall running(std::string const& version) const
    {
        SelfInstall install(root(), root() / "versions" / version / "bin/tarvik-drive");
        install.version_check_limit = std::chrono::seconds(10);
        return install;
    }
    // No value when the record is missing or empty. Other text must be valid JSON, because the
    // parse result is dereferenced without a check.
    std::optional<Json> pending() const
    {
        auto text = read_file(root() / "pending-update.json");
        if (text.empty())
            return std::nullopt;
        return *parse_json(text);
    }
    // Nothing of a failed install may stay, and version 1.0.0 must still be current.
    void expect_unchanged() const
    {
        // The exact lists also rule out a `previous` link, a pending record and staging folders,
        // so this fits only where no install has succeeded or where its traces were rolled back
        // and cleaned up.
        EXPECT_EQ(link_of(root() / "current"), "versions/1.0.0");
        EXPECT_EQ(names_in(root()), (std::vector<std::string> { "current", "versions" }));
        EXPECT_EQ(names_in(root() / "versions"), (std::vector<std::string> { "1.0.0" }));
    }

    test::TempFolder m_folder { "self-install" };
};

TEST_F(SelfInstallTest, InstallSwitchesCurrentAndKeepsPrevious)
{
    auto install = running("1.0.0");
    ASSERT_TRUE(install.is_installed());
    EXPECT_EQ(install.running_version(), "1.0.0");
    EXPECT_EQ(install.stable_program_path(), root() / "current/bin/tarvik-drive");

    auto result = install.install(package_of("Tarvik Drive 2.0.0"), "2.0.0");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(link_of(root() / "current"), "versions/2.0.0");
    EXPECT_EQ(link_of(root() / "previous"), "versions/1.0.0");
    EXPECT_EQ(names_in(root()), (std::vector<std::string> { "current", "pending-update.json", "previous", "versions" }));
    EXPECT_EQ(names_in(root() / "versions"), (std::vector<std::string> { "1.0.0", "2.0.0" }));
    EXPECT_EQ(read_file(root() / "current/share/doc/README"), "read me");
    // The whole text is compared, key order included. The count begins at 0 because the install
    // itself is not a start; note_start adds to it.
    EXPECT_EQ(read_file(root() / "pending-update.json"), R"({"version":"2.0.0","starts":0})");

    struct stat status {};
    ASSERT_EQ(::stat((root() / "versions/2.0.0").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u); // the staging folder's own rights
    // stat follows `current`, so this reads the program of 2.0.0. It keeps the mode given in the
    // archive, while the version folder above has 0700.
    ASSERT_EQ(::stat((root() / "current/bin/tarvik-drive").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    // Running through `current` shows that the link resolves and the program can be executed. Its
    // answer is 19 bytes, well within the limit of 100.
    auto run = run_bounded({ (root() / "current/bin/tarvik-drive").string(), "--version" }, std::chrono::seconds(10), 100);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "Tarvik Drive 2.0.0\n");
}

TEST_F(SelfInstallTest, HostilePackagesAreRefusedWholeAndLeaveNothing)
{
    auto device = ArchiveEntry { .path = "bin/dev", .type = AE_IFCHR };
    struct Case {
        char const* name;
        std::string package;
    };
    auto file = [](std::string path, unsigned mode = 0644) { return ArchiveEntry { .path = std::move(path), .content = "x", .mode = mode }; };
    // Most cases add one bad entry to a good package, so a refusal must also undo what was
    // unpacked before it. "share/../../escaped" and "../up" would land beside the staging folder,
    // in root, where expect_unchanged would list them. "share/doc/README" repeats a file that
    // package_of wrote as "./share/doc/README", so the two spellings must count as one path. In
    // "link then through it", following the link would write to /tmp/tarvik-drive.
    Case const cases[] = {
        { "absolute path", package_of("Tarvik Drive 2.0.0", { file("/tmp/escaped") }) },
        { "dot dot", package_of("Tarvik Drive 2.0.0", { file("share/../../escaped") }) },
        { "dot dot folder", package_of("Tarvik Drive 2.0.0", { { .path = "../up", .type = AE_IFDIR } }) },
        { "symbolic link", package_of("Tarvik Drive 2.0.0", { { .path = "share/link", .type = AE_IFLNK, .link = "/etc" } }) },
        { "link then through it", make_archive({ { .path = "bin", .type = AE_IFLNK, .link = "/tmp" }, file("bin/tarvik-drive") }) },
        { "hard link", package_of("Tarvik Drive 2.0.0", { { .path = "share/hard", .hardlink = "bin/tarvik-drive" } }) },
        { "device", package_of("Tarvik Drive 2.0.0", { device }) },
        { "fifo", package_of("Tarvik Drive 2.0.0", { { .path = "share/fifo", .type = AE_IFIFO } }) },
        { "same file twice", package_of("Tarvik Drive 2.0.0", { file("share/doc/README") }) },
        { "file where a folder is", package_of("Tarvik Drive 2.0.0", { file("share/doc/README/inner") }) },
        { "no program", make_archive({ file("share/only") }) },
        { "not an archive", "this is not a tar archive" },
        { "truncated", package_of("Tarvik Drive 2.0.0").substr(0, 60) },
        { "empty", "" },
    };
    for (auto const& item : cases) {
        auto result = running("1.0.0").install(item.package, "2.0.0");
        EXPECT_FALSE(result) << item.name;
        if (!result)
            EXPECT_FALSE(result.error().message().empty());
        // Checked after each package, so a leftover is blamed on the right case and the next one
        // begins from the same state.
        expect_unchanged();
        // The absolute path lies outside the test folder, where expect_unchanged cannot see it.
        EXPECT_FALSE(fs::exists("/tmp/escaped"));
    }
}

TEST_F(SelfInstallTest, TheNewProgramMustReportTheOfferedVersion)
{
    struct Case {
        char const* name;
        std::string program;
        char const* message_part;
    };
    Case const cases[] = {
        { "other version", version_script("Tarvik Drive 1.9.9"), "reports \"Tarvik Drive 1.9.9\" instead of 2.0.0" },
        { "longer version", version_script("Tarvik Drive 2.0.0.1"), "instead of 2.0.0" },
        { "glued version", version_script("Drive2.0.0"), "instead of 2.0.0" },
        { "fails", version_script("Tarvik Drive 2.0.0", 3), "ended with status 3" },
        { "hangs", version_script("Tarvik Drive 2.0.0", 0, true), "did not finish within 300 ms" },
        { "crashes", "#!/bin/sh\nkill -SEGV $$\n", "ended by signal 11" },
        { "not a program", "no interpreter line", "could not be checked" },
    };
    for (auto const& item : cases) {
        // Only the program file is listed, with no entry for bin/, so extraction has to make the
        // parent folder itself.
        auto package = make_archive({ { .path = "bin/tarvik-drive", .content = item.program, .mode = 0755 } });
        auto install = running("1.0.0");
        // Keeps the hanging case short, and the same 300 ms appear in the message expected for it.
        install.version_check_limit = std::chrono::milliseconds(300);
        auto result = install.install(package, "2.0.0");
        ASSERT_FALSE(result) << item.name;
        EXPECT_NE(result.error().message().find(item.message_part), std::string::npos) << item.name << ": " << result.error().message();
        expect_unchanged();
    }
}

TEST_F(SelfInstallTest, AProgramOutsideTheInstallFolderCannotInstall)
{
    // Each path breaks the layout versions/<v>/bin/tarvik-drive under root in another way: a
    // system folder, no version folder, no bin level, and the right ending under a different root.
    for (auto const& executable : { fs::path("/usr/bin/tarvik-drive"), root() / "bin/tarvik-drive",
             root() / "versions/1.0.0/tarvik-drive", m_folder.path() / "elsewhere/versions/1.0.0/bin/tarvik-drive" }) {
        SelfInstall install(root(), executable);
        EXPECT_FALSE(install.is_installed()) << executable;
        EXPECT_FALSE(install.stable_program_path());
        auto result = install.install(package_of("Tarvik Drive 2.0.0"), "2.0.0");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find("does not run from its own install folder " + root().string()), std::string::npos)
            << result.error().message();
        // The fallback "x" makes an error differ from "no value", so this passes only when
        // note_start succeeds and asks for no other program.
        EXPECT_TRUE(install.note_start().value_or(fs::path("x")) == std::nullopt);
        EXPECT_TRUE(install.finish_setup());
        expect_unchanged();
    }
    // Reached through a link to its folder, the program still counts as installed.
    auto through_link = SelfInstall(root(), root() / "current/bin/tarvik-drive");
    // `current` points at versions/1.0.0, so resolving the links gives a path from which the
    // version can be read.
    EXPECT_EQ(through_link.running_version(), "1.0.0");
    // The slash makes this no valid folder name; joined to versions/ it would lead out of that
    // folder.
    auto bad_version = running("1.0.0").install(package_of("Tarvik Drive 2.0.0"), "../2.0.0");
    EXPECT_FALSE(bad_version);
    // The package is good and reports 1.0.0, yet the version that is both running and current is
    // refused, so its folder is not replaced under the process.
    auto same = running("1.0.0").install(package_of("Tarvik Drive 1.0.0"), "1.0.0");
    EXPECT_FALSE(same);
    expect_unchanged();
}

TEST_F(SelfInstallTest, ANewVersionThatNeverFinishesSetupIsRolledBackOnItsThirdStart)
{
    ASSERT_TRUE(running("1.0.0").install(package_of("Tarvik Drive 2.0.0"), "2.0.0"));
    // One object serves for three starts. note_start is const and the class has no counter, so the
    // count lives in pending-update.json, as it must to outlast a process.
    auto two = running("2.0.0");
    // The old version started by hand is no start of the new one.
    EXPECT_EQ(running("1.0.0").note_start().value(), std::nullopt);
    EXPECT_EQ((*pending())["starts"], 0);

    EXPECT_EQ(two.note_start().value(), std::nullopt);
    EXPECT_EQ((*pending())["starts"], 1);
    EXPECT_EQ(two.note_start().value(), std::nullopt);
    EXPECT_EQ((*pending())["starts"], 2);
    // The record holds 2, so this is the third start without finish_setup, and it rolls back
    // instead of counting on.
    auto third = two.note_start();
    ASSERT_TRUE(third) << third.error().to_string();
    // The path is the stable one, not a versioned one: `current` has already been switched, so the
    // same path now names the program of 1.0.0.
    EXPECT_EQ(*third, root() / "current/bin/tarvik-drive");
    EXPECT_EQ(link_of(root() / "current"), "versions/1.0.0");
    // The version rolled back to was the previous one, so no older version is left for the link to
    // name.
    EXPECT_EQ(link_of(root() / "previous"), "(none)");
    EXPECT_FALSE(pending());

    // The old version starts and finishes setup: the failed one is cleaned away.
    EXPECT_EQ(running("1.0.0").note_start().value(), std::nullopt);
    // After the rollback no link names 2.0.0 and it is not running, so finish_setup removes its
    // folder.
    ASSERT_TRUE(running("1.0.0").finish_setup());
    expect_unchanged();
}

TEST_F(SelfInstallTest, FinishedSetupKeepsCurrentAndPreviousOnly)
{
    ASSERT_TRUE(running("1.0.0").install(package_of("Tarvik Drive 2.0.0"), "2.0.0"));
    // Neither `current` nor `previous` names 0.9.0 and it is not the running version, so it has to
    // go.
    write_file(root() / "versions/0.9.0/bin/tarvik-drive", "old");
    write_file(root() / ".staging-abcdef/bin/tarvik-drive", "left by a crash");
    // The target does not exist, and fs::exists would report false for such a link even while it
    // is there. The folder listing below is what shows that it was removed.
    fs::create_directory_symlink("/nonexistent", root() / ".current.new");
    auto two = running("2.0.0");
    ASSERT_EQ(two.note_start().value(), std::nullopt);
    ASSERT_TRUE(two.finish_setup());
    EXPECT_EQ(names_in(root()), (std::vector<std::string> { "current", "previous", "versions" }));
    EXPECT_EQ(names_in(root() / "versions"), (std::vector<std::string> { "1.0.0", "2.0.0" }));
    // Later starts count nothing.
    EXPECT_EQ(two.note_start().value(), std::nullopt);
    EXPECT_FALSE(pending());
}

TEST_F(SelfInstallTest, AKillBetweenTheRecordAndTheSwitchLeavesTheOldVersion)
{
    // pending-update.json is written before `current` is switched; a process killed between
    // the two finds a record that names a version `current` does not point at.
    write_file(root() / "versions/2.0.0/bin/tarvik-drive", version_script("Tarvik Drive 2.0.0"), fs::perms(0755));
    write_file(root() / "pending-update.json", R"({"version":"2.0.0","starts":0})");
    // The record is dropped because `current` still points at 1.0.0. In the rollback test the same
    // call keeps it, since there `current` already names 2.0.0 and only the process is an old one.
    EXPECT_EQ(running("1.0.0").note_start().value(), std::nullopt);
    EXPECT_FALSE(pending());
    // A record that cannot be read is dropped too.
    write_file(root() / "pending-update.json", "{garbage");
    // A damaged record must not stop the program from starting: the call succeeds with no value.
    EXPECT_EQ(running("1.0.0").note_start().value(), std::nullopt);
    EXPECT_FALSE(pending());
}

TEST_F(SelfInstallTest, RollingBackToTheKeptVersionReplacesItsCopy)
{
    ASSERT_TRUE(running("1.0.0").install(package_of("Tarvik Drive 2.0.0"), "2.0.0"));
    // versions/1.0.0 already exists and `previous` names it, so the install must replace a kept
    // folder. The marker file is only in the new package and so tells the two copies apart.
    auto result = running("2.0.0").install(package_of("Tarvik Drive 1.0.0", { { .path = "share/marker", .content = "new copy" } }), "1.0.0");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(link_of(root() / "current"), "versions/1.0.0");
    EXPECT_EQ(link_of(root() / "previous"), "versions/2.0.0");
    EXPECT_EQ(read_file(root() / "current/share/marker"), "new copy");
    EXPECT_EQ(names_in(root() / "versions"), (std::vector<std::string> { "1.0.0", "2.0.0" }));

    // A failed install of the kept version puts its earlier copy back.
    auto failed = running("1.0.0").install(package_of("Tarvik Drive 9.9.9"), "2.0.0");
    EXPECT_FALSE(failed);
    EXPECT_EQ(link_of(root() / "previous"), "versions/2.0.0");
    // exists follows the link, so this is true only if versions/2.0.0 is in place with its
    // program; the link's text alone would not show that.
    EXPECT_TRUE(fs::exists(root() / "previous/bin/tarvik-drive"));
}

// The install folder's lock as another process (scripts/install, an update) holds it.
class HeldInstallLock {
public:
    // O_CREAT makes the lock file when no install has done so yet. LOCK_NB turns a lock that is
    // already taken into held == false instead of a test that hangs.
    explicit HeldInstallLock(fs::path const& root)
        : m_fd(::open((root / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        // An open file description of its own: the program's flock conflicts with it even in
        // this one process.
        held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    // Closing the only descriptor of this open file description releases the flock, so the end of
    // the scope is the end of the pretended install.
    ~HeldInstallLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // False when the file could not be opened or locked. Tests assert it first, since without the
    // lock they would not show what they claim.
    bool held = false;

private:
    int m_fd = -1;
};

// What an install killed at each of its steps leaves, and what the next start makes of it:
// every leftover goes, but a version's only copy is put back, never removed.
TEST_F(SelfInstallTest, LeftoversOfKilledInstallsAreSweptAtStartButNoVersionIsLost)
{
    ASSERT_TRUE(running("1.0.0").install(package_of("Tarvik Drive 2.0.0"), "2.0.0"));
    // A later case points a staging link at this folder; the file must survive, so the sweep may
    // remove the link but not what it leads to.
    write_file(root() / "outside/keep.txt", "not ours");
    struct Case {
        char const* what;
        std::function<void()> leave;
        std::vector<std::string> names;    // of the install folder after the start
        std::vector<std::string> versions; // of versions/ after the start
    };
    // pending-update.json belongs to the expected names because note_start only counts while setup
    // is unfinished; finish_setup is not called here.
    std::vector<std::string> const clean = { "current", "outside", "pending-update.json", "previous", "versions" };
    std::vector<std::string> const both = { "1.0.0", "2.0.0" };
    Case const cases[] = {
        { "killed while extracting", [&] { write_file(root() / ".staging-a1B2c3/bin/tarvik-drive", "half"); }, clean, both },
        { "killed after moving the current version aside to reinstall it",
            [&] {
                write_file(root() / ".staging-d4E5f6/bin/tarvik-drive", version_script("Tarvik Drive 2.0.0"), fs::perms(0755));
                // Now versions/2.0.0 is missing and `current` dangles. The part after "-old-"
                // tells the sweep which version to put back; the new copy in .staging-d4E5f6 is
                // dropped.
                fs::rename(root() / "versions/2.0.0", root() / ".staging-d4E5f6-old-2.0.0");
            },
            clean, both },
        { "killed after moving the previous version aside (a rollback to it)",
            [&] { fs::rename(root() / "versions/1.0.0", root() / ".staging-g7H8i9-old-1.0.0"); }, clean, both },
        { "killed after the new copy took the place of the one moved aside",
            [&] { write_file(root() / ".staging-j0K1l2-old-1.0.0/bin/tarvik-drive", "the old copy"); }, clean, both },
        { "a copy moved aside by an older installer while the current version is missing",
            [&] {
                write_file(root() / ".staging-m3N4o5/bin/tarvik-drive", "new");
                // The name ends in ".old" and holds no version, so the sweep cannot tell where it
                // belongs. With the current version missing it is left alone, while the plain
                // staging folder beside it goes.
                fs::rename(root() / "versions/2.0.0", root() / ".staging-m3N4o5.old");
            },
            { ".staging-m3N4o5.old", "current", "outside", "pending-update.json", "previous", "versions" }, { "1.0.0" } },
        { "the links of a switch cut short, and a staging name that is only a link",
            [&] {
                fs::create_directory_symlink("versions/2.0.0", root() / ".current.new");
                fs::create_directory_symlink("versions/1.0.0", root() / ".previous.new");
                fs::create_directory_symlink(root() / "outside", root() / ".staging-p6Q7r8");
            },
            clean, both },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.leave();
        {
            // While an install runs, its folders are not leftovers: nothing is touched.
            HeldInstallLock other(root());
            ASSERT_TRUE(other.held);
            auto before = names_in(root());
            // Must return although the lock is held: waiting for it would hang, as this same
            // thread holds it until the scope ends.
            ASSERT_TRUE(running("2.0.0").note_start());
            EXPECT_EQ(names_in(root()), before);
        }
        // The lock is free again, so the very folders that were just left alone now count as
        // leftovers.
        ASSERT_TRUE(running("2.0.0").note_start());
        EXPECT_EQ(names_in(root()), c.names);
        EXPECT_EQ(names_in(root() / "versions"), c.versions);
        EXPECT_EQ(read_file(root() / "outside/keep.txt"), "not ours");
        // Put back the two versions for the next case.
        if (!fs::exists(root() / "versions/2.0.0"))
            fs::rename(root() / ".staging-m3N4o5.old", root() / "versions/2.0.0");
        // Comparing contents shows that the right copy survived: in the case with two copies of
        // 1.0.0, the one marked "the old copy" must not have replaced the good one.
        EXPECT_EQ(read_file(root() / "current/bin/tarvik-drive"), version_script("Tarvik Drive 2.0.0"));
        EXPECT_EQ(read_file(root() / "previous/bin/tarvik-drive"), version_script("Tarvik Drive 1.0.0"));
        // Sets the count back to 0. Otherwise the starts would add up over the cases, and the
        // third one counted would switch `current` back to 1.0.0.
        write_file(root() / "pending-update.json", R"({"version":"2.0.0","starts":0})");
    }
}

// A start that finishes its setup while its own update installs (or scripts/install runs) must
// not take the new version's folder, which no link names yet, for an old one.
TEST_F(SelfInstallTest, FinishingSetupDuringAnInstallRemovesNothing)
{
    write_file(root() / "versions/3.0.0/bin/tarvik-drive", version_script("Tarvik Drive 3.0.0"), fs::perms(0755));
    write_file(root() / ".staging-s9T0u1/bin/tarvik-drive", "being extracted");
    {
        HeldInstallLock install(root());
        ASSERT_TRUE(install.held);
        // Succeeds without waiting for the lock and leaves the cleaning to a later call, such as
        // the one below after the lock is released.
        ASSERT_TRUE(running("1.0.0").finish_setup());
        EXPECT_EQ(names_in(root() / "versions"), (std::vector<std::string> { "1.0.0", "3.0.0" }));
        EXPECT_TRUE(fs::exists(root() / ".staging-s9T0u1/bin/tarvik-drive"));
    }
    ASSERT_TRUE(running("1.0.0").finish_setup());
    expect_unchanged();
}

TEST(SelfInstall, VersionReports)
{
    struct Case {
        char const* output;
        char const* version;
        bool reports;
    };
    // The third case is first cut to one line and trimmed to "tarvik-drive 1.2.3", which ends with
    // a space and the version. "\n1.2.3" fails because its first line is empty, and an empty
    // version matches nothing.
    Case const cases[] = {
        { "1.2.3\n", "1.2.3", true },
        { "Tarvik Drive 1.2.3\nmore\n", "1.2.3", true },
        { "  tarvik-drive 1.2.3  \r\n", "1.2.3", true },
        { "Tarvik Drive 1.2.3-beta", "1.2.3", false },
        { "x1.2.3", "1.2.3", false },
        { "", "1.2.3", false },
        { "\n1.2.3", "1.2.3", false },
        { "1.2.3", "", false },
    };
    for (auto const& item : cases)
        EXPECT_EQ(reports_version(item.output, item.version), item.reports) << item.output;
    EXPECT_TRUE(is_valid_version_folder_name("1.2.3-rc.1+build.5"));
    // These are the empty text, the two special folder names, a path separator, a space and a
    // letter outside ASCII.
    for (char const* bad : { "", ".", "..", "a/b", "1.0 0", "é" })
        EXPECT_FALSE(is_valid_version_folder_name(bad)) << bad;
}

TEST(SelfInstall, InstallFolderFollowsTheDataHome)
{
    char const* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. No value means the
    // variable was unset, so it is unset again at the end; the environment is shared with later
    // tests in this process.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(program_install_folder().value_or(""), fs::path("/x/data/tarvik-drive"));
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(BoundedRun, OutputIsCutAndAHungGroupIsKilled)
{
    // 100000 bytes are more than the 64 KiB a Linux pipe holds by default, so a reader that
    // stopped at its limit with the pipe still open would block the command until the time ran
    // out. The limit of 10 keeps five "y\n" pairs.
    auto run = run_bounded({ "/bin/sh", "-c", "yes | head -c 100000" }, std::chrono::seconds(10), 10);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "y\ny\ny\ny\ny\n");
    EXPECT_TRUE(run->exited);
    // The shell starts one sleep in the background and waits for another, so there are child
    // processes besides the shell itself when the 200 ms are over.
    auto hung = run_bounded({ "/bin/sh", "-c", "sleep 30 & sleep 30" }, std::chrono::milliseconds(200), 10);
    ASSERT_FALSE(hung);
    EXPECT_NE(hung.error().message().find("did not finish within 200 ms"), std::string::npos);
    // A program that cannot be started is an error of the call, not a finished run with a bad
    // status.
    EXPECT_FALSE(run_bounded({ "/nonexistent/program" }, std::chrono::seconds(1), 10));
}

}
}
