#include "core/fs/folder_identity.h"

#include <fstream>
#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// What a drive's folder may turn out to be at start-up, and whether it is the one synced.
TEST(FolderIdentity, TellsTheSyncedFolderFromAnyOtherAtItsPath)
{
    test::TemporaryFolder top;
    auto drive = top.path() / "drive";
    fs::create_directories(drive / "docs");
    auto synced = folder_identity(drive).value();
    ASSERT_TRUE(synced.has_value());

    // Renamed away and back, and reached through a link: the same folder.
    fs::rename(drive, top.path() / "away");
    fs::rename(top.path() / "away", drive);
    EXPECT_EQ(folder_identity(drive).value(), synced);
    fs::create_symlink(drive, top.path() / "link");
    EXPECT_EQ(folder_identity(top.path() / "link").value(), synced);

    // Moved away with another made in its place, or a copy of it put back: another folder.
    fs::rename(drive, top.path() / "moved");
    fs::create_directories(drive);
    auto replaced = folder_identity(drive).value();
    ASSERT_TRUE(replaced.has_value());
    EXPECT_NE(*replaced, *synced);
    fs::remove(drive);
    fs::copy(top.path() / "moved", drive, fs::copy_options::recursive);
    EXPECT_NE(folder_identity(drive).value(), synced);
    EXPECT_EQ(folder_identity(top.path() / "moved").value(), synced);

    // Nothing that is a folder: none, never an error.
    std::ofstream(top.path() / "file") << "x";
    fs::create_symlink(top.path() / "gone", top.path() / "dangling");
    fs::create_symlink(top.path() / "loop", top.path() / "loop");
    for (auto const* name : { "nothing", "file", "file/below", "dangling", "loop" }) {
        auto found = folder_identity(top.path() / name);
        ASSERT_TRUE(found.has_value()) << name << ": " << found.error().to_string();
        EXPECT_FALSE(found->has_value()) << name;
    }

    // A path nobody can look at is not taken for a missing folder.
    auto unreadable = folder_identity(top.path() / std::string(300, 'n'));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().is(CoreError::Kind::Io));
}

}
}
