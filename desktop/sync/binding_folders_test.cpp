/*
 * Checks folder naming, folder choice and the flag changes of turning drives on and off, with real
 * files under a temporary folder. Most binding tests fill a fresh SyncConfig through
 * plan_binding_folders, so the order of those calls decides which binding gets "Acme", "Acme (2)"
 * and so on. Planning only reserves a path in the settings; the tests create the folders and files
 * themselves where something has to stand there. Later steps in a test build on the bindings and
 * disk contents left by earlier ones.
 */
#include "desktop/sync/binding_folders.h"

#include <gtest/gtest.h>

#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

using testing::write_bytes;

TEST(DriveFolderName, TeamDrivesWithANameGetItAfterTheOrganization)
{
    EXPECT_EQ(drive_folder_name("Acme", "team", "Design"), "Acme \u2013 Design");
    EXPECT_EQ(drive_folder_name("Acme", "personal", "Design"), "Acme");
    EXPECT_EQ(drive_folder_name("Acme", "team", std::nullopt), "Acme");
}

TEST(SafeFolderName, FollowsTheWindowsNameRules)
{
    // 119 letters, a space and 10 more letters make 130 characters. The cut at 120 leaves the
    // space at the end, so trailing spaces are trimmed before the cut and not again after it.
    std::string const long_name = std::string(119, 'a') + " " + std::string(10, 'b');
    std::string accented;
    // Each of these characters takes two bytes in UTF-8. The limit counts characters, so 120 of
    // the 130 remain, which is the 240 bytes expected below.
    for (int i = 0; i < 130; ++i)
        accented += "\u00e9";
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        { "Acme \u2013 Design", "Acme \u2013 Design" },
        { "a/b:c?d\te", "a-b-c-d-e" },
        { "<x>|\"y\"*\\", "-x---y---" },
        { std::string("a\x7f") + "\u0085b\u009f", "a--b-" },
        { " . .  . ", "Tarvik Drive" },
        { "", "Tarvik Drive" },
        { "..", "Tarvik Drive" },
        { "\u3000Acme. .\u00a0", "Acme" },
        { "Acme.\u2003 .", "Acme." },
        { "nul", "nul drive" },
        { "CON", "CON drive" },
        { "Lpt3", "Lpt3 drive" },
        { " aux. ", "aux drive" },
        { "COM9", "COM9" },
        { "LPT4", "LPT4" },
        { "CON.txt", "CON.txt" },
        { long_name, std::string(119, 'a') + " " },
        { accented, accented.substr(0, 240) },
        { "bad\xff", "bad\uFFFD" },
    };
    for (auto const& item : cases)
        EXPECT_EQ(safe_folder_name(item.in), item.out) << item.in;
}

class BindingFolders : public ::testing::Test {
protected:
    // Server, account and organization are the same for all drives made here, so only `ns` tells
    // their bindings apart. The default personal drive maps to the folder name "Acme", which makes
    // several of them compete for it.
    ListedDrive drive(std::string ns, std::string kind = "personal", std::optional<std::string> name = std::nullopt) const
    {
        return ListedDrive { "https://s", "acct", std::move(ns), "org", "Acme", std::move(kind), std::move(name) };
    }
    // Only a path: the fixture does not create this folder, so planning has to cope with a base
    // folder that is missing.
    std::filesystem::path base() const { return m_folder.path() / "Tarvik Drive"; }

    test::TemporaryFolder m_folder;
};

TEST_F(BindingFolders, NewBindingsGetTheFirstFreeFolder)
{
    SyncConfig settings;
    auto first = plan_binding_folders(settings, base(), drive("n1"));
    EXPECT_EQ(first.folder, base() / "Acme");
    // "Acme" is held by the first binding although nothing is on disk there, and this file fills
    // "Acme (2)", so the second drive has to go on to "Acme (3)".
    write_bytes(base() / "Acme (2)" / "file.txt", "x");
    auto second = plan_binding_folders(settings, base(), drive("n2"));
    EXPECT_EQ(second.folder, base() / "Acme (3)");
    std::filesystem::remove_all(base() / "Acme (2)");
    // An empty folder counts as free. The search starts from the plain name each time, so the
    // third drive fills the gap at (2) instead of taking (4).
    std::filesystem::create_directories(base() / "Acme (2)");
    auto third = plan_binding_folders(settings, base(), drive("n3"));
    EXPECT_EQ(third.folder, base() / "Acme (2)");
    // Names 1 to 3 are now held by bindings and a plain file blocks (4), which leaves (5).
    write_bytes(base() / "Acme (4)", "a file, not a folder");
    EXPECT_EQ(plan_binding_folders(settings, base(), drive("n4")).folder, base() / "Acme (5)");
    EXPECT_EQ(settings.bindings.size(), 4u);
    // Numbering belongs to one name: a different folder name starts without a number however many
    // "Acme" folders there are.
    EXPECT_EQ(plan_binding_folders(settings, base(), drive("n5", "team", "Design")).folder, base() / "Acme \u2013 Design");
}

TEST_F(BindingFolders, AnExistingBindingKeepsItsFolderAndOnlyATeamDriveNameIsRefreshed)
{
    SyncConfig settings;
    plan_binding_folders(settings, base(), drive("team", "team", "Design"));
    plan_binding_folders(settings, base(), drive("own", "personal", std::nullopt));
    auto renamed = drive("team", "team", "Studio");
    // With both names changed, a recomputed folder would be "Acme Corp – Studio". The binding must
    // stay at the old path, where its files are.
    renamed.organization_name = "Acme Corp";
    auto team = plan_binding_folders(settings, base(), renamed);
    EXPECT_EQ(team.folder, base() / "Acme \u2013 Design");
    EXPECT_EQ(team.drive_name, "Studio");
    auto own = plan_binding_folders(settings, base(), drive("own", "personal", "Ignored"));
    EXPECT_FALSE(own.drive_name.has_value());
    EXPECT_EQ(settings.bindings.size(), 2u);
    EXPECT_EQ(settings.bindings[0].drive_name, "Studio");
}

TEST_F(BindingFolders, NewBindingFlagsFollowTheAccountsSetUp)
{
    // Before an account is set up, new drives start on and without a notice, whatever the team
    // setting says. Afterwards each new drive raises a notice, and a team drive starts on only
    // with sync_new_team_drives.
    struct Case {
        bool set_up;
        bool sync_new_team_drives;
        std::string kind;
        bool enabled;
        bool notice;
    } const cases[] = {
        { true, false, "team", false, true },
        { true, true, "team", true, true },
        { true, false, "personal", true, true },
        { false, false, "team", true, false },
        { false, true, "personal", true, false },
    };
    for (auto const& item : cases) {
        SyncConfig settings;
        settings.sync_new_team_drives = item.sync_new_team_drives;
        if (item.set_up)
            settings.mark_set_up("https://s", "acct");
        // Another account on the same server is always set up, so the rows with `set_up` false
        // fail if the mark is looked up by server alone.
        settings.mark_set_up("https://s", "other");
        auto binding = plan_binding_folders(settings, base(), drive("n", item.kind, "D"));
        EXPECT_EQ(binding.enabled, item.enabled) << item.set_up << item.sync_new_team_drives << item.kind;
        EXPECT_EQ(binding.notice, item.notice) << item.set_up << item.sync_new_team_drives << item.kind;
        EXPECT_FALSE(binding.kept || binding.removing || binding.copy || binding.copy_folder);
        EXPECT_EQ(settings.bindings.back(), binding);
    }
}

TEST_F(BindingFolders, TurningOnMovesAwayFromAFullOldFolderButReusesAKeptOne)
{
    SyncConfig settings;
    // In this order the bindings get "Acme", "Acme (2)", "Acme (3)" and "Acme (4)", none of which
    // exists on disk yet.
    for (auto ns : { "full", "kept", "gone", "empty" })
        plan_binding_folders(settings, base(), drive(ns));
    auto& bindings = settings.bindings;
    write_bytes(bindings[0].folder / "old.txt", "old");
    write_bytes(bindings[1].folder / "mine.txt", "mine");
    std::filesystem::create_directories(bindings[3].folder);
    // Leaves every flag that turning on has to clear in the set state.
    for (auto& binding : bindings) {
        binding.enabled = false;
        binding.notice = true;
        binding.removing = true;
    }
    bindings[1].kept = true;
    bindings[1].removing = false;
    auto old_full = bindings[0].folder;

    auto full = enable_binding(bindings, base(), "https://s", "acct", "full");
    ASSERT_TRUE(full.has_value());
    // The old folder is neither kept nor empty, and (2) to (4) are held by the other bindings, so
    // the next free name is (5).
    EXPECT_EQ(full->folder, base() / "Acme (5)");
    EXPECT_TRUE(std::filesystem::exists(old_full / "old.txt"));
    EXPECT_TRUE(full->enabled);
    EXPECT_FALSE(full->kept || full->removing || full->notice);

    auto kept = enable_binding(bindings, base(), "https://s", "acct", "kept");
    // This folder has contents too, but `kept` marks them as the drive's own, so the path is
    // reused.
    EXPECT_EQ(kept->folder, base() / "Acme (2)");
    EXPECT_FALSE(kept->kept);
    // Nothing exists at (3), and the only binding holding it is the one being turned on, which
    // must not block itself. The empty folder at (4) is free for the same reason.
    EXPECT_EQ(enable_binding(bindings, base(), "https://s", "acct", "gone")->folder, base() / "Acme (3)");
    EXPECT_EQ(enable_binding(bindings, base(), "https://s", "acct", "empty")->folder, base() / "Acme (4)");
    EXPECT_FALSE(enable_binding(bindings, base(), "https://s", "other", "kept").has_value());
    EXPECT_EQ(bindings[0], *full);

    // A drive that is on keeps the full folder it syncs.
    write_bytes(full->folder / "synced.txt", "synced");
    EXPECT_EQ(enable_binding(bindings, base(), "https://s", "acct", "full")->folder, base() / "Acme (5)");
}

TEST_F(BindingFolders, TurningOffKeepsTheFolderOnlyWhenSomethingIsThere)
{
    SyncConfig settings;
    plan_binding_folders(settings, base(), drive("here"));
    plan_binding_folders(settings, base(), drive("gone"));
    auto& bindings = settings.bindings;
    // Only the first binding gets a folder, and it is empty: existing is enough for `kept`,
    // contents are not needed.
    std::filesystem::create_directories(bindings[0].folder);
    for (auto& binding : bindings) {
        binding.notice = true;
        binding.copy = true;
        binding.copy_folder = "/c";
    }
    auto kept = disable_binding(bindings, "https://s", "acct", "here", false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->kept);
    EXPECT_FALSE(kept->enabled || kept->notice || kept->removing);
    // The copy fields are independent of turning off and must survive it.
    EXPECT_TRUE(kept->copy);
    EXPECT_EQ(kept->copy_folder, std::filesystem::path("/c"));
    EXPECT_FALSE(disable_binding(bindings, "https://s", "acct", "gone", false)->kept);
    // The binding is already off and kept; asking for removal now swaps `kept` for `removing`. The
    // folder path stays, since it names the data that is to go.
    auto removed = disable_binding(bindings, "https://s", "acct", "here", true);
    EXPECT_TRUE(removed->removing);
    EXPECT_FALSE(removed->kept);
    EXPECT_EQ(removed->folder, base() / "Acme");
    EXPECT_FALSE(disable_binding(bindings, "https://t", "acct", "here", true).has_value());
}

TEST_F(BindingFolders, ClutterFoldersAreRemovedAndAnythingElseStays)
{
    auto clutter = m_folder.path() / "clutter";
    write_bytes(clutter / "desktop.ini", "x");
    write_bytes(clutter / "Thumbs.db", "x");
    EXPECT_TRUE(remove_clutter_folder(clutter));
    EXPECT_FALSE(std::filesystem::exists(clutter));
    // A path with no folder counts as success, so the call can be repeated.
    EXPECT_TRUE(remove_clutter_folder(clutter));

    auto mixed = m_folder.path() / "mixed";
    write_bytes(mixed / ".DS_Store", "x");
    write_bytes(mixed / "notes.txt", "x");
    EXPECT_FALSE(remove_clutter_folder(mixed));
    // The clutter file is still there, so a folder with one foreign entry is left whole rather
    // than partly emptied.
    EXPECT_TRUE(std::filesystem::exists(mixed / ".DS_Store"));

    auto nested = m_folder.path() / "nested";
    // A folder bearing a clutter name is not a clutter file and blocks the removal.
    std::filesystem::create_directories(nested / ".localized");
    EXPECT_FALSE(remove_clutter_folder(nested));
    EXPECT_TRUE(std::filesystem::exists(nested / ".localized"));

    auto target = m_folder.path() / "target";
    write_bytes(target / "desktop.ini", "x");
    // The target alone would qualify for removal; reached through a link, neither it nor its file
    // may be touched.
    std::filesystem::create_directory_symlink(target, m_folder.path() / "link");
    EXPECT_FALSE(remove_clutter_folder(m_folder.path() / "link"));
    EXPECT_TRUE(std::filesystem::exists(target / "desktop.ini"));
}

TEST_F(BindingFolders, EmptyMeansAListableFolderWithNoEntry)
{
    std::filesystem::create_directories(m_folder.path() / "empty");
    // A hidden file of zero bytes is still an entry.
    write_bytes(m_folder.path() / "full" / ".hidden", "");
    std::filesystem::create_directory_symlink(m_folder.path() / "empty", m_folder.path() / "link");
    EXPECT_TRUE(is_empty_folder(m_folder.path() / "empty"));
    EXPECT_FALSE(is_empty_folder(m_folder.path() / "full"));
    EXPECT_FALSE(is_empty_folder(m_folder.path() / "missing"));
    EXPECT_FALSE(is_empty_folder(m_folder.path() / "full" / ".hidden"));
    EXPECT_FALSE(is_empty_folder(m_folder.path() / "link"));
}

}
}
