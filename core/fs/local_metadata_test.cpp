/*
 * Fills a scratch directory with a file, a folder, two symlinks and a FIFO, then checks what
 * local_metadata reports for them, for absent names and for a path containing "..".
 */
#include "core/fs/local_metadata.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drive {

TEST(LocalMetadata, NeverFollowsOrOpensSpecialEntries)
{
    // The process id keeps concurrent runs apart. A failed ASSERT skips the cleanup at the end, so
    // leftovers are removed here first.
    auto root = std::filesystem::temp_directory_path() / ("local_metadata_test_" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "dir");
    std::ofstream(root / "file") << "hello";
    std::filesystem::create_symlink(root / "file", root / "link");
    std::filesystem::create_symlink(root / "missing", root / "dangling");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    std::string const r = root.string();

    auto file = local_metadata(r, "file").value().value();
    EXPECT_EQ(file.kind, NodeKind::File);
    EXPECT_EQ(file.size, 5u);
    EXPECT_GT(file.mtime_ns, 0);
    struct stat status;
    ASSERT_EQ(::lstat((root / "file").c_str(), &status), 0);
    EXPECT_EQ(file.inode, int64_t(status.st_ino));
    ASSERT_EQ(::lstat((root / "dir").c_str(), &status), 0);
    EXPECT_EQ(local_metadata(r, "dir").value().value().inode, int64_t(status.st_ino));
    EXPECT_EQ(local_metadata(r, "dir").value().value().kind, NodeKind::Folder);
    EXPECT_EQ(local_metadata(r, "dir").value().value().size, 0u);
    // Links and FIFOs share this one value, so the 5 bytes behind "link" must not show up as its
    // size.
    LocalMetadata const unreadable { NodeKind::File, 0, -1, std::nullopt };
    EXPECT_EQ(local_metadata(r, "link").value().value(), unreadable);
    EXPECT_EQ(local_metadata(r, "dangling").value().value(), unreadable);
    EXPECT_EQ(local_metadata(r, "fifo").value().value(), unreadable);
    EXPECT_EQ(local_metadata(r, "nothing").value(), std::nullopt);
    // A path below a regular file counts as absent, not as an error.
    EXPECT_EQ(local_metadata(r, "file/below").value(), std::nullopt);
    // Refused for its form, although "file" exists.
    EXPECT_TRUE(local_metadata(r, "a/../file").error().is(CoreError::Kind::InvalidValue));
    std::filesystem::remove_all(root);
}

}
