/*
 * Checks which folder the environment variables lead to, and what becomes of folders, files and
 * links when a private folder is asked for. The first test needs no disk, as it compares paths
 * only; the others work on real entries below a temporary folder made for each test.
 */
#include "desktop/platform/data_folder.h"

#include "tests/support/temporary_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace drive {
namespace {

TEST(DataFolder, FollowsXdgDataHomeThenHome)
{
    struct Case {
        std::optional<std::string> data_home;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    // An empty `expected` means the call must fail. An unset, an empty and a relative
    // XDG_DATA_HOME must all fall back to HOME.
    Case const cases[] = {
        { "/x/data", "/home/u", "/x/data/com.velmora.drive" },
        { std::nullopt, "/home/u", "/home/u/.local/share/com.velmora.drive" },
        { "", "/home/u", "/home/u/.local/share/com.velmora.drive" },
        { "relative/data", "/home/u", "/home/u/.local/share/com.velmora.drive" },
        { std::nullopt, std::nullopt, std::nullopt },
        { std::nullopt, "relative", std::nullopt },
    };
    for (auto const& item : cases) {
        test::ScopedEnvironment data_home("XDG_DATA_HOME", item.data_home);
        test::ScopedEnvironment home("HOME", item.home);
        auto folder = application_data_folder();
        if (item.expected) {
            ASSERT_TRUE(folder.has_value()) << folder.error().to_string();
            EXPECT_EQ(folder->string(), *item.expected);
        } else {
            EXPECT_FALSE(folder.has_value());
        }
    }
}

class PrivateFolder : public ::testing::Test {
protected:
    // lstat reports on a link itself, not its target. The mask drops the file type bits: 040700 &
    // 07777 is 0700.
    static mode_t mode_of(std::filesystem::path const& path)
    {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    test::TemporaryFolder m_folder;
    // Initialised from m_folder, so it has to be declared after it.
    std::filesystem::path const& m_root = m_folder.path();
};

TEST_F(PrivateFolder, CreatesParentsAndNarrowsAnExistingFolder)
{
    auto folder = m_root / "a" / "b" / "com.velmora.drive";
    ASSERT_TRUE(ensure_private_folder(folder).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);

    // Widened by hand, so the second call meets an existing folder and has to take the chmod path.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(ensure_private_folder(folder).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PrivateFolder, RefusesAFileOrALinkInItsPlace)
{
    auto file = m_root / "file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(ensure_private_folder(file).has_value());

    auto target = m_root / "elsewhere";
    // The target gets wide rights on purpose: if the call followed the link, the mode would drop
    // from 0755 to 0700 and the last check would show it.
    std::filesystem::create_directories(target);
    ::chmod(target.c_str(), 0755);
    auto link = m_root / "link";
    std::filesystem::create_directory_symlink(target, link);
    EXPECT_FALSE(ensure_private_folder(link).has_value());
    EXPECT_EQ(mode_of(target), 0755u) << "the link's target must not be touched";
}

}
}
