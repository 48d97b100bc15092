// Random edits on two computers at once, against the service: whatever the interleaving, both
// folders end equal to the service's tree and every file holds a version that was written.
// Fixed seeds.

#include <gtest/gtest.h>

#include "core/runner/sync_harness.h"

namespace drive::testing {
namespace {

class RunnerRandom : public SyncHarness, public ::testing::WithParamInterface<uint32_t> {
protected:
    std::set<std::string> m_written[2];
};

// One random edit inside `drive`'s folder, limited to a few names so edits collide.
void random_edit(ClientDrive& drive, std::mt19937& random, std::set<std::string>& written)
{
    static std::vector<std::string> const folders { "", "p/", "q/", "p/r/" };
    static std::vector<std::string> const names { "a.txt", "b.bin", "c.txt" };
    auto folder = folders[random() % folders.size()];
    auto name = names[random() % names.size()];
    auto path = folder + name;
    switch (random() % 4) {
    case 0:
    case 1: {
        auto content = "v" + std::to_string(random()) + " " + pattern_bytes(random() % 4096, random());
        drive.write(path, content);
        written.insert(content);
        break;
    }
    case 2:
        if (std::filesystem::exists(drive.disk(path)))
            drive.rename(path, folder + "moved " + name);
        break;
    case 3:
        if (std::filesystem::exists(drive.disk(path)))
            drive.remove(path);
        break;
    }
}

TEST_P(RunnerRandom, TwoComputersConverge)
{
    std::mt19937 random(GetParam());
    auto& laptop = add_drive("alice", "Laptop");
    auto& desktop = add_drive("alice", "Desktop");
    laptop.start();
    desktop.start();
    for (int round = 0; round < 3; ++round) {
        for (int edit = 0; edit < 4; ++edit) {
            random_edit(laptop, random, m_written[0]);
            random_edit(desktop, random, m_written[1]);
        }
        converge({ &laptop, &desktop });
    }
    auto tree = laptop.local_tree();
    EXPECT_EQ(tree, desktop.local_tree());
    // Every file holds exactly one of the versions written: nothing half-written or mixed.
    for (auto const& [path, value] : tree) {
        if (value == "folder")
            continue;
        auto content = laptop.read(path);
        EXPECT_TRUE(m_written[0].contains(content) || m_written[1].contains(content)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RunnerRandom, ::testing::Values(7u, 11u));

}
}
