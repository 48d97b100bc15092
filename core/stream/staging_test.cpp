#include "core/stream/staging.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

// Contents a killed process left on their way in go; anything else in the stage folder, and
// contents of a create that may still be running, stay.
TEST(SweepIncoming, RemovesOnlyContentsLeftOnTheirWayInLongAgo)
{
    test::TemporaryFolder stage;
    auto make = [&](std::string const& name) { std::ofstream(stage.path() / name) << "bytes"; };
    make(".incoming-old");
    make("0190a0b0-0000-7000-8000-000000000001"); // a queued upload's staged file
    make("other");
    std::filesystem::create_directory(stage.path() / ".incoming-folder");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    make(".incoming-recent");
    sweep_incoming(stage.path(), std::chrono::milliseconds(200));
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(stage.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { ".incoming-folder", ".incoming-recent", "0190a0b0-0000-7000-8000-000000000001", "other" }));
    sweep_incoming(stage.path() / "missing", std::chrono::milliseconds(0)); // no folder: nothing to do
}

}
}
