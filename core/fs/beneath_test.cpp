/*
 * Builds a real tree with a file, links and a FIFO, then checks how each path is opened or
 * refused. The links lead to a sibling of the root that does exist, so following one would succeed
 * and fail the test.
 */
#include "core/fs/beneath.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/fd_io.h"

namespace drive {
namespace {

// What a hostile tree can hold under a drive's folder, and what opening each gives.
TEST(Beneath, OpensOnlyRegularFilesAndFoldersAndNeverFollowsALink)
{
    // The process id keeps parallel runs apart, and the removal clears leftovers on which creating
    // the links and the FIFO would fail.
    auto top = std::filesystem::temp_directory_path() / ("beneath_test_" + std::to_string(getpid()));
    std::filesystem::remove_all(top);
    auto root = top / "drive";
    std::filesystem::create_directories(root / "dir");
    std::filesystem::create_directories(top / "outside");
    std::ofstream(root / "dir" / "file") << "inside";
    std::ofstream(top / "outside" / "secret") << "outside";
    std::filesystem::create_symlink(top / "outside" / "secret", root / "link-to-file");
    std::filesystem::create_symlink(top / "outside", root / "link-to-folder");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    std::string const r = root.string();

    auto file = open_file_beneath(r, "dir/file");
    ASSERT_TRUE(file) << file.error().to_string();
    std::array<char, 16> bytes {};
    // "inside" is six bytes long.
    EXPECT_EQ(read_some(file->get(), std::span<char>(bytes)).value(), 6u);

    enum class Refusal { NotRegular, Io, Unsafe };
    struct Case {
        char const* path;
        Refusal refusal;
    };
    // A link is refused differently by position: as the final name its ELOOP becomes the
    // not-regular error, while on the way there the folder walk passes on the plain errno.
    for (auto const& [path, refusal] : {
             Case { "link-to-file", Refusal::NotRegular },
             Case { "fifo", Refusal::NotRegular }, // opened without blocking, then refused
             Case { "dir", Refusal::NotRegular },
             Case { "link-to-folder/secret", Refusal::Io },
             Case { "dir/../link-to-file", Refusal::Unsafe },
             Case { "missing", Refusal::Io },
         }) {
        auto opened = open_file_beneath(r, path);
        // Stops here on success, since error() below needs a failed result.
        ASSERT_FALSE(opened) << path;
        auto const& error = opened.error();
        switch (refusal) {
        case Refusal::NotRegular:
            EXPECT_TRUE(is_not_regular_file(error)) << path << ": " << error.to_string();
            break;
        case Refusal::Io:
            // The not-regular error is of kind Io too, so the kind alone would not tell the two
            // apart.
            EXPECT_TRUE(error.is(CoreError::Kind::Io) && !is_not_regular_file(error)) << path << ": " << error.to_string();
            break;
        case Refusal::Unsafe:
            EXPECT_TRUE(error.is(CoreError::Kind::InvalidValue)) << path << ": " << error.to_string();
            break;
        }
    }
    // For a folder, even the last part may not be a link.
    EXPECT_FALSE(open_folder_beneath(r, "link-to-folder"));
    EXPECT_TRUE(open_folder_beneath(r, "dir"));
    EXPECT_TRUE(open_parent_beneath(r, "").error().is(CoreError::Kind::InvalidValue));
    auto parent = open_parent_beneath(r, "dir/file");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->name, "file");
    std::filesystem::remove_all(top);
}

}
}
