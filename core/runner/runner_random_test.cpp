// Random edits on two computers at once, against the service: whatever the interleaving, both
// folders end equal to the service's tree and every file holds a version that was written.
// Fixed seeds; RUNNER_SEEDS=<count> (and RUNNER_FIRST_SEED=<n>) runs a range instead.

#include <gtest/gtest.h>

#include "tests/support/sync_harness.h"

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
    auto folder_path = folders[1 + random() % (folders.size() - 1)];
    folder_path.pop_back();
    switch (random() % 7) {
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
    case 4:
        // A whole folder moves, possibly into another one; never into itself.
        if (std::filesystem::exists(drive.disk(folder_path))) {
            auto target = random() % 2 ? "moved " + std::to_string(random() % 3) : folder_path + " renamed";
            if (folder_path != "p")
                target = "p/" + target;
            if (!std::filesystem::exists(drive.disk(target)))
                drive.rename(folder_path, target);
        }
        break;
    case 5:
        if (std::filesystem::exists(drive.disk(folder_path)))
            drive.remove(folder_path);
        break;
    case 6:
        drive.make_folder(folder_path + "/empty " + std::to_string(random() % 2));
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

std::vector<uint32_t> seeds()
{
    auto number = [](char const* name, uint32_t fallback) {
        char const* text = std::getenv(name);
        return text && *text ? uint32_t(std::stoul(text)) : fallback;
    };
    uint32_t count = number("RUNNER_SEEDS", 0);
    if (count == 0)
        return { 7u, 11u, 23u };
    std::vector<uint32_t> range;
    for (uint32_t seed = number("RUNNER_FIRST_SEED", 1); range.size() < count; ++seed)
        range.push_back(seed);
    return range;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RunnerRandom, ::testing::ValuesIn(seeds()));

}
}
