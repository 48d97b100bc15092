#include "core/stream/staged_discards.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whatever the size, the staged name is free as soon as discard returns (a write run again
// must find no staged file), and the contents are gone once the thread is idle; a folder goes
// only when empty.
TEST(StagedDiscards, TheNameIsFreeAtOnceAndTheFileGoneOnceIdle)
{
    struct Case {
        char const* what;
        size_t bytes;          // written to "staged"; for a folder, whether it holds a file
        bool folder;           // "staged" is a folder instead
        bool missing;          // nothing at "staged"
        std::vector<std::string> left_at_once;
        std::vector<std::string> left_when_idle;
    };
    std::vector<Case> const cases {
        { "below the threshold: deleted on the caller's thread", 15, false, false, {}, {} },
        { "at the threshold: renamed, then deleted on the thread", 16, false, false, {}, {} },
        { "missing: nothing to do", 0, false, true, {}, {} },
        { "an empty folder: removed", 0, true, false, {}, {} },
        { "a folder with contents: left alone", 1, true, false, { "staged" }, { "staged" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryFolder stage;
        auto staged = stage.path() / "staged";
        if (c.folder) {
            fs::create_directory(staged);
            if (c.bytes)
                testing::write_bytes(staged / "inside", "x");
        }
        else if (!c.missing)
            testing::write_bytes(staged, std::string(c.bytes, 'x'));
        StagedDiscards discards(16);
        discards.discard(staged);
        auto at_once = names_in(stage.path());
        std::erase_if(at_once, [](std::string const& name) { return name.starts_with(discarded_prefix); });
        EXPECT_EQ(at_once, c.left_at_once);
        discards.wait_idle();
        EXPECT_EQ(names_in(stage.path()), c.left_when_idle);
    }
}

// Files still queued when the owner goes are deleted before its thread ends, and each
// discard after the first reuses the one thread.
TEST(StagedDiscards, DestructionDeletesWhatIsStillQueued)
{
    test::TemporaryFolder stage;
    {
        StagedDiscards discards(0);
        for (int index = 0; index < 50; ++index) {
            auto path = stage.path() / std::to_string(index);
            testing::write_bytes(path, "bytes");
            discards.discard(path);
        }
    }
    EXPECT_TRUE(names_in(stage.path()).empty());
}

// A process stopped before its thread deleted them left renamed copies: only those go.
TEST(StagedDiscards, SweepRemovesOnlyLeftoverDiscards)
{
    test::TemporaryFolder stage;
    testing::write_bytes(stage.path() / ".discarded-0190a0b0-0000-7000-8000-000000000001", "old");
    testing::write_bytes(stage.path() / "0190a0b0-0000-7000-8000-000000000002", "queued");
    testing::write_bytes(stage.path() / ".incoming-0190a0b0-0000-7000-8000-000000000003", "arriving");
    fs::create_directory(stage.path() / ".discarded-folder");
    sweep_discarded(stage.path());
    EXPECT_EQ(names_in(stage.path()), (std::vector<std::string> { ".discarded-folder",
                                          ".incoming-0190a0b0-0000-7000-8000-000000000003",
                                          "0190a0b0-0000-7000-8000-000000000002" }));
    sweep_discarded(stage.path() / "missing"); // no folder: nothing to do
}

}
}
