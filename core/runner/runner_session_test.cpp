// How a drive's runner ends: a session ended on the service, a drive that is gone, and the
// errors that must not end it (a gateway 401, a single 404 the service does not confirm).

#include <gtest/gtest.h>

#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

class RunnerEndings : public SyncHarness {};

TEST_F(RunnerEndings, RevokedDeviceEndsTheSessionAndKeepsTheStore)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("kept.txt", "kept", false);
    laptop.start();
    converge({ &laptop });
    must(service().end_device(laptop.device_id(), "device_wipe"), "end device");
    laptop.local_change();
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::SignedOut; }));
    EXPECT_EQ(laptop.status().reason, SyncReason::DeviceWiped);
    EXPECT_EQ(laptop.stop(), int(RunnerResult::SignedOut));
    EXPECT_EQ(laptop.read("kept.txt"), "kept");
    EXPECT_TRUE(std::filesystem::exists(laptop.store_path()));
}

TEST_F(RunnerEndings, DriveGoneOnTheServiceResetsTheStoreButKeepsTheFolder)
{
    auto team = must(service().create_team_drive("Acme", "Team", { { "alice", "editor" }, { "bob", "owner" } }), "team");
    auto& laptop = add_drive("alice", "Laptop", team.namespace_id);
    laptop.write("mine.txt", "mine", false);
    laptop.start();
    converge({ &laptop });
    must(service().set_role(team.namespace_id, "alice", std::nullopt), "remove member");
    laptop.write("unsynced.txt", "not on the service");
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Removed; }));
    EXPECT_EQ(laptop.status().reason, SyncReason::AccessRemoved);
    EXPECT_TRUE(laptop.status().errors.empty());
    EXPECT_EQ(laptop.stop(), int(RunnerResult::Removed));
    // Full sync never deletes the folder: synced and unsynced files stay.
    EXPECT_EQ(laptop.read("mine.txt"), "mine");
    EXPECT_EQ(laptop.read("unsynced.txt"), "not on the service");
}

// The sync service holds handles of its own on a drive's store. A removal that cannot reset the
// store while one is open says so, instead of reporting a removal that left the store behind;
// the caller closes its handle and completes the removal.
TEST_F(RunnerEndings, DriveGoneWhileItsStoreIsOpenElsewhereReportsTheRemovalIncomplete)
{
    auto team = must(service().create_team_drive("Acme", "Team", { { "alice", "editor" }, { "bob", "owner" } }), "team");
    auto& laptop = add_drive("alice", "Laptop", team.namespace_id);
    laptop.write("mine.txt", "mine", false);
    laptop.start();
    converge({ &laptop });
    std::optional<Store> held = laptop.open_store();
    auto identity = held->identity();
    must(service().set_role(team.namespace_id, "alice", std::nullopt), "remove member");
    laptop.local_change();
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Removed; }));
    EXPECT_EQ(laptop.status().reason, SyncReason::AccessRemoved);
    auto message = laptop.status().message.value_or("");
    EXPECT_NE(message.find("store is still open"), std::string::npos) << message;
    EXPECT_EQ(laptop.stop(), int(RunnerResult::RemovalIncomplete));
    EXPECT_TRUE(std::filesystem::exists(laptop.store_path()));

    held.reset();
    RunnerConfig config;
    config.identity = identity;
    config.store_path = laptop.store_path();
    config.folder = laptop.folder();
    auto completed = complete_drive_removal(config);
    ASSERT_TRUE(completed) << completed.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(laptop.store_path()));
    // Full sync never deletes the folder.
    EXPECT_EQ(laptop.read("mine.txt"), "mine");
}

TEST_F(RunnerEndings, SingleUnconfirmed404DoesNotRemoveTheDrive)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("file.txt", "content", false);
    // The first snapshot request (the runner's bootstrap) is answered 404 once; the confirming
    // request finds the drive, so the cycle is an ordinary error and the next one syncs.
    must(service().add_fault(dev::Fault { "GET", "/v1/namespaces/" + laptop.ns().to_string() + "/snapshot", 404, "not_found", {}, 0,
                                 std::nullopt, 0, 1 }),
        "fault");
    laptop.start();
    ASSERT_TRUE(laptop.wait_until([](RunnerStatus const& status) { return status.state == SyncState::Error; }));
    auto server = converge({ &laptop });
    EXPECT_TRUE(server.contains("file.txt"));
    EXPECT_EQ(laptop.result(), -1);
}

TEST_F(RunnerEndings, GatewayUnauthorizedIsAnOpFailureNotASignOut)
{
    auto& laptop = add_drive("alice", "Laptop");
    laptop.write("blocks.bin", pattern_bytes(200 * 1024, 5), false);
    laptop.start();
    converge({ &laptop });
    must(service().add_fault(dev::Fault { "GET", "/v1/blocks/", 401, "unauthorized", {}, 0, std::nullopt, 0, 1 }), "fault");
    auto& desktop = add_drive("alice", "Desktop");
    desktop.start();
    converge({ &laptop, &desktop });
    EXPECT_EQ(desktop.read("blocks.bin"), pattern_bytes(200 * 1024, 5));
    for (auto const& [state, reason] : desktop.states())
        EXPECT_NE(state, SyncState::SignedOut);
    EXPECT_EQ(desktop.result(), -1);
}

}
}
