/*
 * Runs read_web_folder against real folders made for each test under the system's temporary
 * directory. The fixture builds a small "dist" tree with two files, and the tests add to it, copy
 * it or link to it before reading. They check the returned paths and bytes, and that links, pipes
 * and missing folders give an error.
 */
#include "desktop/context/web_folder.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace drive {
namespace {

namespace fs = std::filesystem;

class WebFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time apart, and the test name
        // separates the tests within one of them.
        m_root = fs::temp_directory_path() / ("web-folder-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left a folder of this name, whose files would upset
        // the expected lists.
        fs::remove_all(m_root);
        fs::create_directories(m_root / "dist" / "assets");
        write("dist/index.html", "<p>page</p>");
        write("dist/assets/app.js", "app()");
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Opening a stream makes the file but not its folders, so the parent folder of `relative` must
    // exist already.
    void write(std::string const& relative, std::string_view text)
    {
        std::ofstream(m_root / relative, std::ios::binary) << text;
    }

    fs::path m_root;
};

TEST_F(WebFolder, ReadsEveryFileWithItsPathInTheOrigin)
{
    fs::create_directories(m_root / "dist" / "deep" / "er");
    // An empty file still belongs in the list, with no bytes.
    write("dist/deep/er/file.txt", "");
    auto files = read_web_folder(m_root / "dist");
    ASSERT_TRUE(files.has_value()) << files.error().to_string();
    std::map<std::string, std::string> found;
    for (auto const& file : *files)
        found[file.path] = std::string(file.bytes.begin(), file.bytes.end());
    std::map<std::string, std::string> expected { { "/index.html", "<p>page</p>" }, { "/assets/app.js", "app()" },
        { "/deep/er/file.txt", "" } };
    EXPECT_EQ(found, expected);
}

// The table holds what the build made and nothing a link points at: a link to a secret file, a
// link that makes a cycle, a pipe that would block the build, are each refused.
TEST_F(WebFolder, RefusesLinksAndSpecialFiles)
{
    // The file lies beside "dist", not in it, so the copies made below don't contain it and only
    // the link leads there.
    write("secret", "not for the table");
    struct Case {
        std::string_view name;
        std::function<void(fs::path const&)> make;
    };
    Case const cases[] = {
        { "a link to a file", [&](fs::path const& dist) { fs::create_symlink(m_root / "secret", dist / "assets" / "leak.js"); } },
        { "a link to a folder", [&](fs::path const& dist) { fs::create_directory_symlink(dist, dist / "assets" / "cycle"); } },
        { "a dangling link", [&](fs::path const& dist) { fs::create_symlink(m_root / "missing", dist / "gone.js"); } },
        { "a pipe", [&](fs::path const& dist) { ASSERT_EQ(::mkfifo((dist / "pipe.js").c_str(), 0600), 0); } },
    };
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy of the good folder, so the one entry added by `make` is the
        // only reason for a refusal.
        auto dist = m_root / ("dist-" + std::to_string(index++));
        fs::copy(m_root / "dist", dist, fs::copy_options::recursive);
        c.make(dist);
        auto files = read_web_folder(dist);
        EXPECT_FALSE(files.has_value());
    }
}

TEST_F(WebFolder, AMissingFolderOrAFileIsNoWebFolder)
{
    EXPECT_FALSE(read_web_folder(m_root / "nowhere").has_value());
    EXPECT_FALSE(read_web_folder(m_root / "dist" / "index.html").has_value());
    // The folder itself may be reached through a link (a build folder elsewhere).
    fs::create_directory_symlink(m_root / "dist", m_root / "linked");
    auto files = read_web_folder(m_root / "linked");
    ASSERT_TRUE(files.has_value());
    // These are the two files from SetUp, which shows that the walk went through the link into the
    // folder.
    EXPECT_EQ(files->size(), 2u);
}

}
}
