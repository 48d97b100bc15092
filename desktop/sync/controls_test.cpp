/*
 * Drives the controls against a service built by the fixture, mostly through the command functions
 * and sometimes directly to see the exact error. The tests compare what a change leaves in memory,
 * in sync.json and in its effects on the limiter, the workers and the emitted events. Failed saves
 * are provoked by putting a folder in the way of the temporary file, which shows that bandwidth
 * keeps its old value after a failure while the other settings keep the new one.
 */
#include "desktop/sync/controls.h"

#include <gtest/gtest.h>

#include "core/stream/stream_store.h"
#include "desktop/sync/sync_commands.h"
#include "desktop/sync/sync_service.h"
#include "tests/support/sync_service_fixture.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::StandInWorker;

// Gives each test a running service and the means to make saves fail and to observe the upload
// limit from outside.
class Controls : public testing::SyncServiceTest {
protected:
    void SetUp() override
    {
        SyncServiceTest::SetUp();
        make_service();
    }
    // sync.json cannot be replaced while a folder stands where sync.tmp goes.
    void block_saves() { fs::create_directories(data_dir() / "sync.tmp"); }
    // Removes the folder only while it is empty, so a test must not put anything into it.
    void allow_saves() { fs::remove(data_dir() / "sync.tmp"); }
    // The largest grant the limiter gives an upload now: a tenth of a limit, 8192 unlimited.
    size_t upload_grant()
    {
        // The request of 8192 bytes caps the answer. A limit of 1000 allows at most 100, while a
        // tenth of 1 000 000 000 is far above the request and yields the full 8192.
        auto granted = m_service->environment().limiter->acquire("probe", Direction::Upload, 8192);
        EXPECT_TRUE(granted.has_value());
        if (granted)
            m_service->environment().limiter->record("probe", Direction::Upload, *granted);
        return granted.value_or(0);
    }
};

TEST(ValidateLimits, AcceptsZeroToOneBillion)
{
    EXPECT_TRUE(validate_limits(1'000'000'000, 0).has_value());
    EXPECT_TRUE(validate_limits(0, 1'000'000'000).has_value());
    // The bad value stands on the upload side or the download side in turn: one above the top, one
    // below zero, and the lowest value the type can hold.
    for (auto [upload, download] : { std::pair<int64_t, int64_t> { 1'000'000'001, 0 }, { 0, -1 }, { -1, 5 }, { INT64_MIN, 0 } }) {
        auto refused = validate_limits(upload, download);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), "invalid value: invalid bandwidth limit");
    }
}

TEST_F(Controls, BandwidthOutOfRangeChangesNeitherFileNorLimiter)
{
    // A small limit comes first, so that a wrongly applied change would show as a grant above 100.
    EXPECT_EQ(commands::sync_set_bandwidth(*m_service, { 1000, 0 }), "null");
    EXPECT_EQ(load_sync_config(config_path()).config.bandwidth, (Limits { 1000, 0 }));
    EXPECT_LE(upload_grant(), 100u);
    auto saved = read_bytes(config_path());
    // The command answers with its own general text, so the reason given by validate_limits does
    // not appear in the reply.
    for (auto limits : { Limits { 1'000'000'001, 0 }, Limits { 0, -1 } }) {
        auto reply = commands::sync_set_bandwidth(*m_service, limits);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "bandwidth settings could not be saved");
    }
    EXPECT_EQ(read_bytes(config_path()), saved);
    EXPECT_EQ(m_service->controls().bandwidth(), (Limits { 1000, 0 }));
    EXPECT_LE(upload_grant(), 100u);
    EXPECT_EQ(commands::sync_bandwidth(*m_service), R"({"upload":1000,"download":0})");

    // A limit that cannot be saved is not applied either.
    block_saves();
    // This pair is in range, so only the save can fail. Had the limiter taken it, the grant below
    // would be 8192.
    EXPECT_FALSE(commands::sync_set_bandwidth(*m_service, { 1'000'000'000, 0 }).has_value());
    EXPECT_EQ(m_service->controls().bandwidth(), (Limits { 1000, 0 }));
    EXPECT_LE(upload_grant(), 100u);
    allow_saves();
    // The same pair succeeds once the folder is gone, which confirms that the blocked save was the
    // cause.
    EXPECT_TRUE(commands::sync_set_bandwidth(*m_service, { 1'000'000'000, 0 }).has_value());
    EXPECT_EQ(upload_grant(), 8192u);
}

TEST_F(Controls, PauseWhileTheFileCannotBeWrittenStillPausesEverything)
{
    StandInWorker first;
    StandInWorker second;
    // One worker of each kind, registered under different namespaces, shows that the broadcast
    // reaches both.
    ASSERT_TRUE(m_service->table().insert_full_sync_worker("ns-1", generation(), FullSyncWorker { first.start(), nullptr }));
    ASSERT_TRUE(m_service->table().insert_on_demand_worker("ns-2", generation(), OnDemandWorker { second.start(), "key" }));
    block_saves();
    EXPECT_EQ(commands::sync_pause(*m_service), "null");
    // Even a single byte is refused while paused, with an error that can be told apart from other
    // failures.
    auto granted = m_service->environment().limiter->acquire("probe", Direction::Upload, 1);
    ASSERT_FALSE(granted.has_value());
    EXPECT_TRUE(is_sync_paused(granted.error()));
    EXPECT_TRUE(first.wait_for(ControlCommand::Pause));
    EXPECT_TRUE(second.wait_for(ControlCommand::Pause));
    EXPECT_EQ(m_service->status().state, SyncState::Paused);
    EXPECT_NE(m_events->last("sync://status").find(R"("state":"paused","reason":"user","paused":true)"), std::string::npos);
    // The file still has the old value, so the paused state reported above comes from memory
    // alone.
    EXPECT_FALSE(load_sync_config(config_path()).config.paused);

    // Saves are still blocked here, so resuming is shown not to depend on the file either.
    EXPECT_EQ(commands::sync_resume(*m_service), "null");
    EXPECT_TRUE(first.wait_for(ControlCommand::Resume));
    EXPECT_EQ(m_service->environment().limiter->acquire("probe", Direction::Upload, 1).value_or(0), 1u);

    // After a restart the file's setting holds.
    m_service->stop_all(SyncReason::None);
    allow_saves();
    // The pause never reached the file, so a new service reading it starts unpaused.
    EXPECT_FALSE(make_service()->controls().is_paused());
}

TEST_F(Controls, StreamingIsRefusedWhereItCannotRunAndNothingIsWritten)
{
    m_roots->set_available(false);
    auto saved = read_bytes(config_path());
    auto reply = commands::sync_set_streaming(*m_service, true, false);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "streaming could not be changed");
    EXPECT_EQ(read_bytes(config_path()), saved);
    // Called directly because the command hides the exact message behind its general text.
    EXPECT_EQ(m_service->controls().set_streaming(true, false).error().message(), "streaming unavailable");

    // Back to full sync never asks the platform; the current mode with nothing pending
    // records nothing.
    auto asked = m_roots->calls().size();
    // The platform is still unavailable, yet the request succeeds: the check in set_streaming ends
    // at the false flag and does not go on to the platform.
    EXPECT_EQ(commands::sync_set_streaming(*m_service, false, false), "null");
    EXPECT_EQ(m_roots->calls().size(), asked);
    EXPECT_FALSE(load_sync_config(config_path()).config.migration.has_value());
}

TEST_F(Controls, StreamingRequestsAreRecordedAndReplacedUntilCarriedOut)
{
    EXPECT_EQ(commands::sync_set_streaming(*m_service, true, true), "null");
    EXPECT_EQ(load_sync_config(config_path()).config.migration, (Migration { true, true }));
    EXPECT_EQ(m_service->status().migrating, true);
    // Back to the current mode while the switch is pending replaces it.
    EXPECT_EQ(commands::sync_set_streaming(*m_service, false, false), "null");
    // Off is already the current mode, so this request is recorded only because { true, true } was
    // still pending.
    EXPECT_EQ(load_sync_config(config_path()).config.migration, (Migration { false, false }));
    auto info = m_service->controls().streaming_info();
    // False differs from empty here: a switch is pending and its target is full sync.
    EXPECT_EQ(info.migrating, false);
    EXPECT_FALSE(info.enabled);

    // A failed save keeps the request in memory.
    block_saves();
    EXPECT_FALSE(commands::sync_set_streaming(*m_service, true, false).has_value());
    // The target has moved from false to true although the command reported a failure.
    EXPECT_EQ(m_service->controls().streaming_info().migrating, true);
}

TEST_F(Controls, CacheLimitNullZeroAndNegative)
{
    // Zero is stored as a real limit and starts a trim, unlike the absent limit set further down.
    EXPECT_EQ(commands::sync_set_stream_cache(*m_service, 0), "null");
    EXPECT_EQ(load_sync_config(config_path()).config.stream_cache_bytes, 0);
    // The trim begins on its own thread, so the test waits for its probe point instead of checking
    // at once.
    ASSERT_TRUE(wait([](auto& recorder) { return recorder.count_locked("stream-cache") == 1; }));
    EXPECT_EQ(commands::sync_set_stream_cache(*m_service, std::nullopt), "null");
    // Without a limit the key is left out of the file, not written as null or zero.
    EXPECT_EQ(read_bytes(config_path()).find("streamCacheBytes"), std::string::npos);
    auto reply = commands::sync_set_stream_cache(*m_service, -1);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "cache limit could not be saved");
    // The refused -1 left the limit absent, so this call returns before starting a thread and the
    // count stays at one.
    m_service->controls().start_stream_cache();
    EXPECT_EQ(points("stream-cache"), 1u);
    EXPECT_EQ(m_service->controls().streaming_info().cache_limit, std::nullopt);

    // A failed save keeps the limit in memory and starts no trim.
    block_saves();
    EXPECT_FALSE(commands::sync_set_stream_cache(*m_service, 5).has_value());
    EXPECT_EQ(m_service->controls().streaming_info().cache_limit, 5);
    EXPECT_EQ(points("stream-cache"), 1u);
}

TEST_F(Controls, StreamingInfoAddsTheWaitingWorkOfEveryRow)
{
    auto row = report("ns-1", SyncState::Syncing);
    // The largest 32-bit value plus the 3 of the second row is 4294967298; less 4294967296 that
    // leaves the 2 expected below.
    row.pending = 4294967295u;
    ASSERT_TRUE(m_service->table().put_status_row("ns-1", generation(), row));
    row.pending = 3;
    ASSERT_TRUE(m_service->table().put_status_row("ns-2", generation(), row));
    auto info = m_service->controls().streaming_info();
    EXPECT_EQ(info.waiting, 2u);
    EXPECT_TRUE(info.supported);
    EXPECT_TRUE(info.bundled);
    EXPECT_EQ(info.cache_bytes, 0);
    EXPECT_EQ(commands::sync_streaming(*m_service),
        R"({"supported":true,"bundled":true,"enabled":false,"migrating":null,"cacheBytes":0,"cacheLimit":null,"waiting":2})");
}

// The downloaded contents of every registered on-demand drive, read from its store.
TEST_F(Controls, StreamingInfoCountsTheCachedFilesOfEveryOnDemandDrive)
{
    auto identity = StoreIdentity { "https://api.example.test", new_id(), new_id() };
    auto path = home() / "cache.stream.sqlite";
    std::filesystem::create_directories(home());
    auto store = open_stream_store(path, identity, nullptr, ConflictNameContext { "Laptop", "2024-03-05" });
    ASSERT_TRUE(store) << store.error().to_string();
    {
        // The inner block gives the store's database back before streaming_info reads the same
        // store.
        auto db = (*store)->lock_stream_db();
        StreamItem file { new_id(), identity.namespace_id, "held.bin", NodeKind::File, 1234 };
        ASSERT_TRUE(upsert_item(*db, file, 1));
        ASSERT_TRUE(db->exec("INSERT INTO materialized VALUES ('" + file.id.to_string() + "', 1)"));
    }
    m_service->environment().providers->insert(Provider { "cache", "Cache", *store, identity.namespace_id });
    // An entry with no store covers the null check in the sum; the total must stay at the 1234
    // bytes of the one file.
    m_service->environment().providers->insert(Provider { "empty", "Empty", nullptr, new_id() });
    EXPECT_EQ(m_service->controls().streaming_info().cache_bytes, 1234);
}

TEST_F(Controls, SwitchesKeepTheirValueInMemoryWhenTheSaveFails)
{
    EXPECT_EQ(commands::sync_overlays(*m_service), R"({"enabled":true,"supported":false})");
    EXPECT_EQ(commands::notifications_get(*m_service), R"({"conflicts":true,"errors":true,"quota":true,"updates":true,"server":true})");
    // Mixed values, so that fields written or read in the wrong places would be noticed.
    Switches quiet { false, true, false, true, false };
    EXPECT_EQ(commands::notifications_set(*m_service, quiet), "null");
    EXPECT_EQ(load_sync_config(config_path()).config.notifications, quiet);

    block_saves();
    // The default switches differ from the saved ones, so finding them in memory proves the change
    // survived the failed save.
    auto reply = commands::notifications_set(*m_service, Switches {});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "notification settings could not be saved");
    EXPECT_EQ(m_service->controls().notifications(), Switches {});
    EXPECT_FALSE(m_service->controls().set_overlays(false).has_value());
    EXPECT_EQ(commands::sync_overlays(*m_service), R"({"enabled":false,"supported":false})");

    // Counted beforehand, because a failed save must leave without emitting a status and a
    // successful one must add exactly one.
    auto emitted = m_events->count("sync://status");
    auto team = commands::sync_set_new_team_drives(*m_service, false);
    ASSERT_FALSE(team.has_value());
    EXPECT_TRUE(team.error().starts_with("io: ")) << team.error();
    EXPECT_EQ(m_events->count("sync://status"), emitted);
    allow_saves();
    // This save writes the whole settings, so it also carries the overlay and notification values
    // whose own saves failed earlier.
    EXPECT_EQ(commands::sync_set_new_team_drives(*m_service, true), "null");
    EXPECT_EQ(m_events->count("sync://status"), emitted + 1);
    auto saved = load_sync_config(config_path()).config;
    EXPECT_TRUE(saved.sync_new_team_drives);
    EXPECT_FALSE(saved.overlays);
    EXPECT_EQ(saved.notifications, Switches {});
}

// Checks only the replies, with no drive or worker set up by the test.
TEST_F(Controls, RetryAndRefreshCommandsAnswerNull)
{
    EXPECT_EQ(commands::sync_retry(*m_service), "null");
    EXPECT_EQ(commands::sync_refresh(*m_service), "null");
}

}
}
