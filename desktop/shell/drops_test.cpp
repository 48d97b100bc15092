/*
 * Checks the drop list against real files in a temporary folder, with a fake host that records the
 * calls made to it as text. The offering tests go through accept_dropped_paths, empty the list
 * with take, then look at the recorded calls, the items or what read gives for their ids. The size
 * limit is tested on read_dropped_file directly, partly with files under /dev and /proc, so it
 * needs Linux.
 */
#include "desktop/shell/drops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/fake_host.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new fixture for each test, so every test starts with nothing pending and with
// ids counting from 0.
class DropsTest : public ::testing::Test {
protected:
    fs::path file(std::string const& name, std::string const& content = "x")
    {
        auto path = m_folder.path() / name;
        testing::write_bytes(path, content);
        return path;
    }
    std::string path(std::string const& name) const { return (m_folder.path() / name).string(); }

    test::TemporaryFolder m_folder;
    test::FakeHost m_host;
    Drops m_drops;
};

TEST_F(DropsTest, OnlyRegularFilesAreOfferedOnceEachWithAnEventPerOffer)
{
    file("a.txt", "aa");
    file("b.txt", "bbb");
    fs::create_directories(m_folder.path() / "folder");
    fs::create_symlink(path("a.txt"), path("link"));
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> pending; // names of the items the next take gives
        bool offered;
    };
    // The last case passes four paths but expects two items: the second a.txt is an exact repeat,
    // and the spelling with a double slash has the same components, so push finds both pending
    // already.
    for (auto const& [arguments, pending, offered] : std::vector<Case> {
             { { "--hidden" }, {}, false },
             { { path("folder"), path("link"), path("missing"), "tarvik-drive://billing" }, {}, false },
             { { path("a.txt"), path("a.txt"), m_folder.path().string() + "//a.txt", path("b.txt") }, { "a.txt", "b.txt" }, true },
         }) {
        m_host.take_calls();
        accept_dropped_paths(m_host, m_drops, arguments);
        auto events = m_host.calls_starting("emit app://dropped");
        EXPECT_EQ(events.size(), offered ? 1u : 0u) << arguments[0];
        EXPECT_EQ(m_host.calls_starting("window show").size(), offered ? 1u : 0u);
        std::vector<std::string> names;
        for (auto const& item : m_drops.take())
            names.push_back(item.name);
        EXPECT_EQ(names, pending) << arguments[0];
    }
}

TEST_F(DropsTest, IdsCountUpTakesEmptyTheListAndAReadUsesItsIdUp)
{
    file("a.txt", "first");
    file("b.txt", "second");
    // The working folder belongs to the whole process. It is put back only after take, because the
    // relative "a.txt" is kept as written and take must still find the file through it.
    auto here = fs::current_path();
    fs::current_path(m_folder.path());
    // The same file by a relative and by an absolute path: two items.
    accept_dropped_paths(m_host, m_drops, { "a.txt", path("a.txt"), path("b.txt") });
    auto items = m_drops.take();
    fs::current_path(here);
    EXPECT_EQ(items, (std::vector<DropItem> { { "0", "a.txt", 5 }, { "1", "a.txt", 5 }, { "2", "b.txt", 6 } }));
    EXPECT_EQ(drop_items_json(items), "[{\"id\":\"0\",\"name\":\"a.txt\",\"size\":5},{\"id\":\"1\",\"name\":\"a.txt\",\"size\":5},"
                                      "{\"id\":\"2\",\"name\":\"b.txt\",\"size\":6}]");
    EXPECT_TRUE(m_drops.take().empty());
    EXPECT_EQ(m_drops.read("2"), std::string("second"));
    EXPECT_EQ(m_drops.read("2"), std::unexpected(DropReadError::Unknown));
    EXPECT_EQ(m_drops.read("7"), std::unexpected(DropReadError::Unknown));
}

TEST_F(DropsTest, AtMostTwoHundredWaitAndTheEventIsStillSent)
{
    std::vector<std::string> first;
    // 199 files leave one free place, so of the three offered next only new-1 fits and becomes the
    // 200th item.
    for (int i = 0; i < 199; ++i)
        first.push_back(file("f" + std::to_string(i)).string());
    accept_dropped_paths(m_host, m_drops, first);
    // Forgets the first offer's event, so the single one counted below belongs to the second
    // offer.
    m_host.take_calls();
    accept_dropped_paths(m_host, m_drops, { file("new-1").string(), file("new-2").string(), file("new-3").string() });
    EXPECT_EQ(m_host.calls_starting("emit app://dropped").size(), 1u);
    auto items = m_drops.take();
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(items.back().name, "new-1");
}

// What a read meets after its item was made: the file as it was, one swapped or gone.
TEST_F(DropsTest, AReadOpensNothingButTheRegularFileAndNeverBlocks)
{
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> change;
        std::expected<std::string, DropReadError> read;
    };
    // The grown case uses truncate to set the length to 1,073,741,825, one byte over
    // max_drop_bytes, without writing that much data. In the link case the target is itself a
    // readable regular file, so only the refusal to follow links makes the read fail.
    for (auto const& [name, change, read] : std::vector<Case> {
             { "kept", [](fs::path const&) {}, std::string("content") },
             { "deleted", [](fs::path const& path) { fs::remove(path); }, std::unexpected(DropReadError::Unreadable) },
             { "fifo", [](fs::path const& path) { fs::remove(path); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                 std::unexpected(DropReadError::Unreadable) },
             { "link", [&](fs::path const& path) { fs::remove(path); fs::create_symlink(file("target", "secret"), path); },
                 std::unexpected(DropReadError::Unreadable) },
             { "folder", [](fs::path const& path) { fs::remove(path); fs::create_directory(path); }, std::unexpected(DropReadError::Unreadable) },
             { "grown", [](fs::path const& path) { ASSERT_EQ(::truncate(path.c_str(), off_t(max_drop_bytes) + 1), 0); },
                 std::unexpected(DropReadError::TooLarge) },
         }) {
        auto path = file(name, "content");
        accept_dropped_paths(m_host, m_drops, { path.string() });
        auto items = m_drops.take();
        ASSERT_EQ(items.size(), 1u) << name;
        // The change comes after take, so the item was made from a regular file and read has to
        // notice the difference by itself.
        change(path);
        EXPECT_EQ(m_drops.read(items[0].id), read) << name;
        // claim forgets the item before the file is opened, so a failed read uses the id up just
        // as a successful one does.
        EXPECT_EQ(m_drops.read(items[0].id), std::unexpected(DropReadError::Unknown)) << name << ": the id is used up";
    }
}

TEST_F(DropsTest, TheLimitItselfIsAllowedOneByteMoreIsNot)
{
    EXPECT_EQ(read_dropped_file(file("limit", std::string(100, 'a')), 100), std::string(100, 'a'));
    EXPECT_EQ(read_dropped_file(file("over", std::string(101, 'a')), 100), std::unexpected(DropReadError::TooLarge));
    // /dev/zero never ends, so the file type has to be checked before any reading.
    EXPECT_EQ(read_dropped_file("/dev/zero"), std::unexpected(DropReadError::Unreadable));
    // A file that grows past the limit while it is read: /proc files report size 0 and then
    // give more, as a growing file does.
    EXPECT_EQ(read_dropped_file("/proc/self/status", 10), std::unexpected(DropReadError::TooLarge));
    // With the default limit the same file is read whole, although its reported size is 0: that
    // size must not decide how much is read.
    EXPECT_TRUE(read_dropped_file("/proc/self/status").has_value());
}

}
}
