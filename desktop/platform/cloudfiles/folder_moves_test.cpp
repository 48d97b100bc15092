/*
 * Checks move_entries on real folders in both modes. The fixture gives each test an empty "from"
 * and "to" folder below a temporary base, and its move() opens both as O_PATH descriptors, since
 * move_entries takes descriptors and not paths. A test fills the folders, calls move() once and
 * then compares names, contents, links and extended attributes on both sides.
 */
#include "desktop/platform/cloudfiles/folder_moves.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "desktop/platform/cloudfiles/byte_ranges.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a comparison with non-empty content also
// proves that the file exists.
std::string read_file(fs::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

void write_file(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the helper returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

class FolderMovesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep runs at the same time apart; the remove_all
        // below clears what an earlier run with the same id may have left.
        m_base = fs::temp_directory_path() / ("folder-moves-" + std::to_string(::getpid()) + "-"
                     + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_base);
        fs::create_directories(m_base / "from");
        fs::create_directories(m_base / "to");
    }
    void TearDown() override { fs::remove_all(m_base); }

    Result<void> move(fs::path const& from, fs::path const& to, EntryMoveMode mode)
    {
        int from_fd = ::open(from.c_str(), O_PATH | O_DIRECTORY);
        int to_fd = ::open(to.c_str(), O_PATH | O_DIRECTORY);
        // The result is kept in a variable so that both descriptors are closed whether the move
        // succeeded or not.
        auto result = move_entries(from_fd, to_fd, mode);
        ::close(from_fd);
        ::close(to_fd);
        return result;
    }

    fs::path m_base;
};

TEST_F(FolderMovesTest, NothingIsOverwrittenFoldersMergeLinksStayLinks)
{
    write_file(m_base / "from" / "report.pdf", "new");
    write_file(m_base / "from" / "notes", "new notes");
    write_file(m_base / "from" / "Shared" / "inner.txt", "inner from");
    write_file(m_base / "from" / "Shared" / "only-from.txt", "only");
    fs::create_symlink("/etc/passwd", m_base / "from" / "link");
    write_file(m_base / "to" / "report.pdf", "old");
    // With "report.pdf" and "report (2).pdf" both taken, the incoming report must go on to number
    // 3. "notes" has no extension, so its number goes at the end.
    write_file(m_base / "to" / "report (2).pdf", "older");
    write_file(m_base / "to" / "notes", "old notes");
    // Both sides have a folder "Shared". It is merged, so the clash is settled one level down:
    // "inner.txt" becomes "inner (2).txt", while "only-from.txt" keeps its name.
    write_file(m_base / "to" / "Shared" / "inner.txt", "inner to");

    ASSERT_TRUE(move(m_base / "from", m_base / "to", EntryMoveMode::IntoTree));
    struct Case {
        char const* path;
        char const* content;
    };
    Case const expected[] = {
        { "report.pdf", "old" },
        { "report (2).pdf", "older" },
        { "report (3).pdf", "new" },
        { "notes", "old notes" },
        { "notes (2)", "new notes" },
        { "Shared/inner.txt", "inner to" },
        { "Shared/inner (2).txt", "inner from" },
        { "Shared/only-from.txt", "only" },
    };
    for (auto const& item : expected)
        EXPECT_EQ(read_file(m_base / "to" / item.path), item.content) << item.path;
    // The link itself must have moved with its target text unchanged; a move that followed it
    // would leave a copy of the target's content here.
    EXPECT_TRUE(fs::is_symlink(m_base / "to" / "link"));
    EXPECT_EQ(fs::read_symlink(m_base / "to" / "link"), "/etc/passwd");
    EXPECT_TRUE(fs::is_empty(m_base / "from"));
}

TEST_F(FolderMovesTest, OutOfTheTreeOnlyWhatHasItsContent)
{
    auto tree = m_base / "from";
    write_file(tree / "local.txt", "here");
    write_file(tree / "Folder" / "partly.bin", std::string(100, 'x'));
    write_file(tree / "Folder" / "remote.bin", std::string(100, '\0'));
    // An identity without a list of local ranges stands for a file whose content is all here, so
    // this one must come out as a plain file.
    ASSERT_EQ(::setxattr((tree / "local.txt").c_str(), placeholder_identity_attribute, "a:", 2, 0), 0);
    ASSERT_EQ(::setxattr((tree / "Folder").c_str(), placeholder_identity_attribute, "f:", 2, 0), 0);
    ASSERT_EQ(::setxattr((tree / "Folder" / "partly.bin").c_str(), placeholder_identity_attribute, "p:", 2, 0), 0);
    // The value is written without a terminating zero, hence the length 4. The range ends at 50 of
    // the file's 100 bytes, so content is missing and the file is deleted rather than moved.
    ASSERT_EQ(::setxattr((tree / "Folder" / "partly.bin").c_str(), placeholder_local_attribute, "0-50", 4, 0), 0);
    ASSERT_EQ(::setxattr((tree / "Folder" / "remote.bin").c_str(), placeholder_identity_attribute, "r:", 2, 0), 0);
    // An attribute that is present but empty says that no byte is local, unlike a missing
    // attribute as on local.txt.
    ASSERT_EQ(::setxattr((tree / "Folder" / "remote.bin").c_str(), placeholder_local_attribute, "", 0, 0), 0);

    ASSERT_TRUE(move(tree, m_base / "to", EntryMoveMode::OutOfTree));
    EXPECT_EQ(read_file(m_base / "to" / "local.txt"), "here");
    EXPECT_FALSE(fs::exists(m_base / "to" / "Folder" / "partly.bin"));
    EXPECT_FALSE(fs::exists(m_base / "to" / "Folder" / "remote.bin"));
    EXPECT_TRUE(fs::is_directory(m_base / "to" / "Folder"));
    // getxattr with no buffer asks for the size only; a negative answer means the attribute is
    // gone.
    EXPECT_LT(::getxattr((m_base / "to" / "local.txt").c_str(), placeholder_identity_attribute, nullptr, 0), 0);
    EXPECT_LT(::getxattr((m_base / "to" / "Folder").c_str(), placeholder_identity_attribute, nullptr, 0), 0);
}

TEST_F(FolderMovesTest, AcrossFileSystemsItCopies)
{
    fs::path other = "/dev/shm";
    if (!fs::is_directory(other))
        GTEST_SKIP() << "no second file system at /dev/shm";
    other /= "folder-moves-" + std::to_string(::getpid());
    fs::remove_all(other);
    fs::create_directories(other);
    // 3 << 20 is 3,145,728 bytes, below a subfolder, so the copy has to recurse and carry a file
    // of some megabytes.
    write_file(m_base / "from" / "Deep" / "file.bin", std::string(3 << 20, 'q'));
    fs::create_symlink("target", m_base / "from" / "Deep" / "link");
    auto moved = move(m_base / "from", other, EntryMoveMode::IntoTree);
    // EXPECT and not ASSERT: a fatal failure would return before the remove_all at the end, and
    // TearDown removes only m_base.
    EXPECT_TRUE(moved);
    EXPECT_EQ(read_file(other / "Deep" / "file.bin"), std::string(3 << 20, 'q'));
    EXPECT_EQ(fs::read_symlink(other / "Deep" / "link"), "target");
    EXPECT_TRUE(fs::is_empty(m_base / "from"));
    fs::remove_all(other);
}

}
}
