/*
 * Runs the file functions against a real temporary folder, made afresh for each test and removed
 * after it. The cases cover what may already stand at the temporary name, a wider leftover or a
 * link, and a file that is missing.
 */
#include "core/fs/file_io.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drive {
namespace {

class FileIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = std::filesystem::temp_directory_path() / ("file-io-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::filesystem::path m_root;
};

TEST_F(FileIo, ReplacesWithAPrivateFileEvenOverAWiderLeftover)
{
    auto target = m_root / "settings.json";
    auto temporary = m_root / "settings.tmp";
    std::ofstream(target) << "old";
    // Longer than "new", so a missing truncation would leave a tail in the result.
    std::ofstream(temporary) << "stale leftover that is longer";
    ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);

    ASSERT_TRUE(write_file_replacing(temporary, target, "new").has_value());
    EXPECT_EQ(read_whole_file(target).value(), "new");
    EXPECT_FALSE(std::filesystem::exists(temporary));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(FileIo, NeverWritesThroughALinkAtTheTemporaryName)
{
    auto victim = m_root / "victim";
    std::ofstream(victim) << "keep";
    auto temporary = m_root / "settings.tmp";
    std::filesystem::create_symlink(victim, temporary);

    // The open itself fails on the link, so the victim is neither truncated nor written, and the
    // rename is never reached.
    EXPECT_FALSE(write_file_replacing(temporary, m_root / "settings.json", "new").has_value());
    EXPECT_EQ(read_whole_file(victim).value(), "keep");
    EXPECT_FALSE(std::filesystem::exists(m_root / "settings.json"));
}

TEST_F(FileIo, MissingFileReadsAsNotFoundAndRemovesSilently)
{
    auto missing = read_whole_file(m_root / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is_not_found_io());
    EXPECT_TRUE(remove_if_present(m_root / "missing").has_value());
}

}
}
