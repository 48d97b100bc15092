/*
 * Feeds hand-made worker reports into the sync service and checks what they turn into: the status
 * snapshot, its JSON, the emitted event, the saved bindings and the threads a report starts.
 * Reports enter through the callback a worker would be given, tied to the current generation, so
 * they take the same path through on_worker_status. The snapshot joins those rows with the
 * settings and the signed-in account, which is why the tests change all three.
 */
#include <gtest/gtest.h>

#include "core/store/statistics.h"
#include "core/util/time.h"
#include "desktop/sync/sync_commands.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/sync_service_fixture.h"

namespace drive {
namespace {

using testing::read_bytes;

// The text without its "speeds" object: speeds are averages over the clock, so two snapshots
// taken a moment apart may differ there and nowhere else.
std::string without_speeds(std::string text)
{
    auto start = text.find("\"speeds\":{");
    if (start == std::string::npos)
        return text;
    // Counts braces to find the end of the object, as each namespace has an object of its own
    // inside it: for {"ns-a":{}} the depth goes 1, 2, 1, 0. Braces inside strings would be counted
    // too, so the ids must have none.
    size_t depth = 0;
    for (size_t i = text.find('{', start); i < text.size(); ++i) {
        if (text[i] == '{')
            ++depth;
        else if (text[i] == '}' && --depth == 0)
            return text.erase(start, i + 1 - start);
    }
    return text;
}

// Signs in before the service is made, so the tests start with an account whose bindings can
// match.
class ServiceStatus : public testing::SyncServiceTest {
protected:
    void SetUp() override
    {
        SyncServiceTest::SetUp();
        m_session->sign_in(testing::test_user);
        make_service();
    }
    // The generation is read when the callback is made. A report through a callback of an older
    // generation is dropped.
    std::shared_ptr<StatusCallback> callback(std::string const& ns) { return m_service->worker_status_callback(ns, generation()); }
    void add_bindings(std::vector<Binding> const& bindings)
    {
        m_service->settings().change([&](SyncConfig& config) {
            for (auto const& binding : bindings)
                config.bindings.push_back(binding);
        });
    }
};

// Four bindings differ in one respect each: "ns-b" has a notice, "ns-c" has none, "ns-d" belongs
// to another account and "ns-e" to another server. Only the first may be announced as new.
TEST_F(ServiceStatus, NewDrivesAndSetupFollowTheSignedInAccountsBindings)
{
    auto mine = binding("ns-b");
    mine.notice = true;
    mine.enabled = false;
    mine.drive_name = "Design";
    auto quiet = binding("ns-c");
    auto other_account = binding("ns-d", "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff");
    other_account.notice = true;
    auto other_server = binding("ns-e", testing::test_user, "https://api.test/");
    other_server.notice = true;
    add_bindings({ mine, quiet, other_account, other_server });
    auto row = report("ns-b", SyncState::NotSynced);
    row.organization_name = "Acme Corp";
    (*callback("ns-b"))(row);

    auto status = m_service->status();
    ASSERT_EQ(status.new_drives.size(), 1u);
    // The organization's name comes from the status row and the drive's name from the binding, so
    // the row has to be reported before the snapshot.
    EXPECT_EQ(status.new_drives[0], (NewDrive { "ns-b", "Acme Corp", "Design", false }));
    EXPECT_TRUE(status.setup_needed);
    EXPECT_FALSE(status.migrating.has_value());

    m_service->settings().change([](SyncConfig& config) {
        config.mark_set_up(testing::test_server, testing::test_user);
        // The first value is the mode being moved to. migrating then holds false, which is not the
        // same as the empty value seen before, when no migration was set.
        config.migration = Migration { false, true };
    });
    status = m_service->status();
    EXPECT_FALSE(status.setup_needed);
    EXPECT_EQ(status.migrating, false);

    // Without a session the rows stay, the account's parts go.
    m_session->sign_out();
    status = m_service->status();
    EXPECT_EQ(status.namespaces.size(), 1u);
    EXPECT_TRUE(status.new_drives.empty());
    EXPECT_FALSE(status.setup_needed);
}

TEST_F(ServiceStatus, SetupIsNotNeededForAnAccountWithoutBindings)
{
    // Setup is asked for only when the signed-in account has a binding; another account's binding
    // does not count.
    add_bindings({ binding("ns-x", "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff") });
    EXPECT_FALSE(m_service->status().setup_needed);
}

TEST_F(ServiceStatus, EveryRowHasItsSpeedsAndTheJsonMatchesTheSnapshot)
{
    (*callback("ns-b"))(report("ns-b", SyncState::Syncing));
    // Added after "ns-b" but expected before it, because rows and speeds follow namespace order.
    // The lookup of organization names by binary search depends on that order.
    ASSERT_TRUE(m_service->table().put_status_row("ns-a", generation(), m_service->idle_drive_status(binding("ns-a"), "Acme")));
    m_service->environment().limiter->record("ns-b", Direction::Upload, 1000);
    auto status = m_service->status();
    ASSERT_EQ(status.speeds.size(), 2u);
    EXPECT_EQ(status.speeds[0].first, "ns-a");
    EXPECT_EQ(status.speeds[0].second, Speeds {});
    EXPECT_EQ(status.speeds[1].first, "ns-b");
    EXPECT_GT(status.speeds[1].second.upload, 0);
    EXPECT_EQ(status.state, SyncState::Syncing);

    auto command = commands::sync_status(*m_service);
    ASSERT_TRUE(command.has_value());
    // The command's text and the one made here from a plain status must agree, so the row JSON
    // stored with each report cannot drift from what the serializer writes.
    EXPECT_EQ(without_speeds(*command), without_speeds(sync_status_json(status)));
    EXPECT_NE(command->find("\"speeds\":{\"ns-a\":{\"upload\":0,\"download\":0,\"averageUpload\":0,\"averageDownload\":0},\"ns-b\":{\"upload\":"), std::string::npos) << *command;
}

TEST_F(ServiceStatus, EmitSendsTheEventThenCallsTheListenersInOrder)
{
    // Listeners live as long as the service, which the fixture stops after the test.
    auto heard = std::make_shared<std::vector<std::string>>();
    m_service->add_listener([heard](SyncStatus const& status) { heard->push_back("first " + std::to_string(status.namespaces.size())); });
    m_service->add_listener([heard](SyncStatus const&) { heard->push_back("second"); });
    // Compared as a difference, so events sent while the service was being set up do not matter.
    auto before = m_events->count("sync://status");
    (*callback("ns-b"))(report("ns-b", SyncState::UpToDate));
    EXPECT_EQ(m_events->count("sync://status"), before + 1);
    EXPECT_EQ(*heard, (std::vector<std::string> { "first 1", "second" }));
    // Compared whole, speeds included: no traffic is recorded in this test, so they do not move
    // between the two snapshots.
    EXPECT_EQ(m_events->last("sync://status"), sync_status_json(m_service->status()));
}

// Only the report that first puts the id into the removing set starts a thread; the second and
// third find it there.
TEST_F(ServiceStatus, ThreeClearedReportsStartOneRemoval)
{
    auto cleared = report("ns-b", SyncState::Syncing);
    cleared.cleared = true;
    for (int i = 0; i < 3; ++i)
        (*callback("ns-b"))(cleared);
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.count_locked("sync-remove") >= 1; }));
    EXPECT_EQ(points("sync-remove"), 1u);
    EXPECT_TRUE(m_service->table().read([](ServiceState const& state) { return state.removing.contains("ns-b"); }));
}

TEST_F(ServiceStatus, ARemovedReportDropsTheBindingFromTheFileAndKeepsTheRow)
{
    // The third binding has the same namespace under another account. It must survive, since a
    // binding is erased only when server, account and namespace all match.
    add_bindings({ binding("ns-b"), binding("ns-c"), binding("ns-b", "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff") });
    (*callback("ns-b"))(report("ns-b", SyncState::Removed, SyncReason::AccessRemoved));
    auto saved = load_sync_config(config_path()).config;
    ASSERT_EQ(saved.bindings.size(), 2u);
    EXPECT_EQ(saved.bindings[0].namespace_id, "ns-c");
    EXPECT_EQ(saved.bindings[1].account, "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff");
    auto status = m_service->status();
    ASSERT_EQ(status.namespaces.size(), 1u);
    EXPECT_EQ(status.namespaces[0].state, SyncState::Removed);
    EXPECT_EQ(status.state, SyncState::Removed);
    EXPECT_EQ(status.reason, SyncReason::AccessRemoved);
}

TEST_F(ServiceStatus, ASignedOutReportEndsTheSessionOnAThreadOfItsOwn)
{
    (*callback("ns-b"))(report("ns-b", SyncState::SignedOut, SyncReason::DeviceRevoked));
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.count_locked("end-session") == 1; }));
    EXPECT_EQ(m_service->status().reason, SyncReason::DeviceRevoked);
}

TEST_F(ServiceStatus, IdleRowsShowTheKeptFolderAndTheKeptStatistics)
{
    auto off = binding("0190a1b2-c3d4-7e5f-8a9b-000000000001");
    off.kind = "team";
    off.drive_name = "Design";
    auto located = m_service->store_database_path(off.account, off.namespace_id).value();
    // Written under the identity store_database_path returns, the same one idle_drive_status reads
    // with. The counts are filed under the current day, so they come back as today's.
    StatsHistory history { located.first, { { stats_day(now_ms()), Counts { 10, 20, 1, 2, 0 } } }, 1700000000000 };
    testing::write_bytes(stats_side_file_path(located.second), serialize_stats_history(history));

    auto row = m_service->idle_drive_status(off, "Acme");
    EXPECT_EQ(row.state, SyncState::NotSynced);
    EXPECT_EQ(row.folder, "");
    EXPECT_EQ(row.organization_name, "Acme");
    EXPECT_EQ(row.drive_name, "Design");
    EXPECT_EQ(row.stats.today, (Counts { 10, 20, 1, 2, 0 }));
    EXPECT_EQ(row.stats.last_full_sync, 1700000000000);
    EXPECT_FALSE(row.removing || row.cleared || row.message || row.last_synced_at);

    // Only a kept binding shows its folder. The byte \xff is not valid UTF-8 and comes out as
    // U+FFFD, so the row can still go into JSON.
    off.kept = true;
    off.folder = std::string("/home/a/bad \xff name");
    EXPECT_EQ(m_service->idle_drive_status(off, "Acme").folder, "/home/a/bad \uFFFD name");

    auto no_id = binding("not-a-uuid");
    // No database path can be made from this id, so the row keeps its default statistics instead
    // of failing.
    EXPECT_EQ(m_service->idle_drive_status(no_id, "Acme").stats, StatsSummary {});
}

TEST_F(ServiceStatus, DriveFolderComesFromARowWithAFolder)
{
    (*callback("ns-b"))(report("ns-b", SyncState::UpToDate));
    // An idle row that is not kept has an empty folder, which must read as no folder, just like a
    // namespace without a row.
    ASSERT_TRUE(m_service->table().put_status_row("ns-c", generation(), m_service->idle_drive_status(binding("ns-c"), "Acme")));
    EXPECT_EQ(m_service->controls().drive_folder("ns-b"), "/home/a/Tarvik Drive/Acme");
    EXPECT_FALSE(m_service->controls().drive_folder("ns-c").has_value());
    EXPECT_FALSE(m_service->controls().drive_folder("ns-z").has_value());
}

}
}
