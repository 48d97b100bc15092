// Removals of drives that a quit or a crash interrupted, finished by the next start of the
// service: real runners against the development service, the service objects made again on the
// same data folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/store/statistics.h"
#include "core/store/store.h"
#include "desktop/sync/drive_commands.h"
#include "desktop/sync/removal_marks.h"
#include "tests/support/drive_service_fixture.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::must;
using testing::threads_starting;

// Puts one file of each near-miss name beside a single good mark, so a filter that grows too loose
// shows up as an extra path. The second half writes, checks and clears a mark through the real
// functions.
TEST(RemovalMarks, OnlyMarkedFullSyncDatabasesAreListed)
{
    test::TemporaryFolder folder;
    auto stores = folder.path();
    struct Case {
        std::string name;
        bool listed;
    };
    // "d.sqlite.removed.tmp" is the name mark_removal_left writes to before the mark takes its
    // place, so a write cut short must not count as a mark. "e.sqlite" is a database without a
    // mark.
    Case const cases[] = {
        { "a.sqlite.removed", true },
        { "b.stream.sqlite.removed", false }, // an on-demand store is never the one reset
        { ".sqlite.removed", false },
        { "c.stats.json.removed", false },
        { "d.sqlite.removed.tmp", false },
        { "e.sqlite", false },
    };
    for (auto const& item : cases)
        testing::write_bytes(stores / item.name, "");
    // The link has a good name and points at a real mark, so only the check that does not follow
    // links can reject it. The folder made next has a good name too and fails for not being a
    // regular file.
    ASSERT_EQ(::symlink((stores / "a.sqlite.removed").c_str(), (stores / "f.sqlite.removed").c_str()), 0);
    fs::create_directory(stores / "g.sqlite.removed");

    // Cutting the 8 characters of ".removed" turns "a.sqlite.removed" into "a.sqlite". The paths
    // are collected in table order while marked_removals sorts its own, so further listed cases
    // have to stand in name order.
    std::vector<fs::path> expected;
    for (auto const& item : cases) {
        if (item.listed)
            expected.push_back(stores / item.name.substr(0, item.name.size() - std::string(".removed").size()));
    }
    EXPECT_EQ(marked_removals(stores), expected) << "links and folders are no marks either";

    ASSERT_TRUE(mark_removal_left(stores / "h.sqlite").has_value());
    // The mask drops the bits outside the permission set, and the comparison is exact: any group
    // or other access fails it.
    EXPECT_EQ(fs::status(removal_mark_path(stores / "h.sqlite")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(clear_removal_mark(stores / "h.sqlite").has_value());
    EXPECT_TRUE(clear_removal_mark(stores / "h.sqlite").has_value()) << "already gone is done";
    EXPECT_FALSE(fs::exists(removal_mark_path(stores / "h.sqlite")));
    // A folder that cannot be opened gives an empty list, not an error.
    EXPECT_TRUE(marked_removals(stores / "missing").empty());
}

class RemovalAcrossRestarts : public testing::DriveServiceTest {
protected:
    // The program quits and starts again on the same data folder: the service and the session
    // store are made anew, and only what is on disk carries over.
    void restart(std::function<void()> const& while_stopped = {})
    {
        // The order matters: workers stop first, then the service goes, then the session store.
        // The callback runs after all three, so what it changes on disk is what the new objects
        // start from. m_service is null while it runs.
        m_service->stop_all(SyncReason::None);
        m_service.reset();
        m_session.reset();
        if (while_stopped)
            while_stopped();
        ::testing::internal::CaptureStderr();
        m_session = std::make_unique<testing::TestSession>(data_dir(), base());
        (void)::testing::internal::GetCapturedStderr();
        make_service();
    }

    fs::path database_of(std::string const& ns) { return m_service->store_database_path(m_user, ns).value().second; }
    size_t runner_threads(std::string const& ns) { return threads_starting(testing::kernel_thread_name("sync-" + ns)); }
    static fs::path stats_file(fs::path const& database) { return fs::path(database.native() + ".stats.json"); }
};

// Follows one removal over two lives of the service. An open store keeps the first from finishing,
// so a mark is left and the binding goes; the first pass after the restart then finds the mark and
// removes the database. The personal drive, still bound, is there to show that a mark alone is not
// enough to lose a store.
TEST_F(RemovalAcrossRestarts, ADriveGoneOnTheServiceWhoseStoreWasHeldIsFinishedAtTheNextStart)
{
    make_service();
    auto ana = sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal").to_string();
    auto team = must(service().create_team_drive("Acme", "Design", { { "ana", "editor" }, { "bob", "owner" } }), "team");
    auto ns = team.namespace_id.to_string();
    mark_set_up();
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row_until(ns, up_to_date));
    ASSERT_TRUE(row_until(personal, up_to_date));
    auto folder = binding_of(ns)->folder;
    testing::write_bytes(folder / "notes.txt", "kept here");
    auto personal_folder = binding_of(personal)->folder;
    testing::write_bytes(personal_folder / "mine.txt", "mine");
    m_service->table().broadcast(ControlCommand::LocalChange);
    // Waiting for an upload to be counted, not just for the up-to-date state, gives both drives
    // statistics above zero. The checks after the restart rely on that to tell kept numbers from
    // fresh ones.
    ASSERT_TRUE(row_until(ns, [](NamespaceStatus const& row) { return up_to_date(row) && row.stats.total.upload_files > 0; }));
    ASSERT_TRUE(row_until(personal, [](NamespaceStatus const& row) { return up_to_date(row) && row.stats.total.upload_files > 0; }));
    auto database = database_of(ns);
    auto personal_database = database_of(personal);
    // Something else of this program has the store open when the drive goes away.
    std::optional<Store> held = must(Store::open_existing(database), "open");

    must(service().set_role(team.namespace_id, "ana", std::nullopt), "remove member");
    m_service->table().broadcast(ControlCommand::LocalChange);
    // The message is what tells a removal the runner could not finish from a finished one, and
    // on_worker_status makes a mark only for the former.
    ASSERT_TRUE(row_until(ns, [](NamespaceStatus const& row) { return row.state == SyncState::Removed && row.message; }));
    // The row changes first, then the mark is written, then the binding is erased. Once the
    // binding is seen to be gone, the mark can be checked without a further wait; checking right
    // after the row changed would be a race.
    ASSERT_TRUE(eventually([&] { return !binding_of(ns).has_value(); }, 10s));
    EXPECT_TRUE(fs::exists(removal_mark_path(database)));
    EXPECT_FALSE(fs::exists(removal_mark_path(personal_database)));

    // Marks that must not lead to anything: one on a drive still bound, one on an on-demand store.
    auto stream_database = database.parent_path() / "other.stream.sqlite";
    restart([&] {
        // Released while the service is down, so nothing in this test holds the store when the
        // next start tries again.
        held.reset();
        ASSERT_TRUE(mark_removal_left(personal_database).has_value());
        testing::write_bytes(stream_database, "not a full-sync store");
        ASSERT_TRUE(mark_removal_left(stream_database).has_value());
    });
    ASSERT_TRUE(fs::exists(database)) << "nothing is done before the first pass";
    // The first pass acts on the marks. For the team drive no binding is left, so the mark is the
    // only thing on disk that still asks for the removal.
    ASSERT_TRUE(pass().has_value());

    EXPECT_FALSE(fs::exists(database));
    EXPECT_FALSE(fs::exists(removal_mark_path(database)));
    // The database is already gone here, so the numbers can only come from what was kept apart
    // from it. The identity names the same server, account and namespace the drive was synced
    // under.
    auto kept = read_kept_stats(database, StoreIdentity { base(), ana.user_id, team.namespace_id }, now_ms());
    ASSERT_TRUE(kept.has_value()) << "its statistics stay";
    EXPECT_GT(kept->total.upload_files, 0);
    EXPECT_EQ(testing::read_bytes(folder / "notes.txt"), "kept here") << "a full-sync drive's folder is never removed";
    EXPECT_FALSE(binding_of(ns).has_value());
    EXPECT_EQ(m_service->table().read([&](ServiceState const& state) { return state.full_workers.count(ns); }), 0u);

    EXPECT_TRUE(fs::exists(personal_database)) << "the bound drive keeps its store";
    // A mark on a bound drive is dropped without touching the store, so it cannot take effect at
    // some later start.
    EXPECT_FALSE(fs::exists(removal_mark_path(personal_database)));
    EXPECT_EQ(testing::read_bytes(stream_database), "not a full-sync store");
    EXPECT_TRUE(fs::exists(removal_mark_path(stream_database))) << "not ours to act on";
    ASSERT_TRUE(row_until(personal, up_to_date));
    EXPECT_GT(row(personal)->stats.total.upload_files, 0) << "the same store, not a new one";
    EXPECT_EQ(testing::read_bytes(personal_folder / "mine.txt"), "mine");
}

// A drive turned off here, unlike one gone on the service, keeps its binding, and the binding's
// removing flag carries the unfinished work over a restart. The tests differ in how far the
// removal got before the stop. start_synced_drive has to run first, as the other helpers use the
// namespace and the device it sets.
class InterruptedTurnOff : public RemovalAcrossRestarts {
protected:
    // Ana's personal drive synced here, with one file in it that reached the service.
    void start_synced_drive()
    {
        make_service();
        sign_in_here("ana");
        m_ns_id = must(service().personal_namespace("ana"), "personal");
        m_ns = m_ns_id.to_string();
        mark_set_up();
        ASSERT_TRUE(pass().has_value());
        ASSERT_TRUE(row_until(m_ns, up_to_date));
        // A second sign-in of the same account, whose client lists the drive on the service. The
        // checks on uploaded files thus do not rest on what the sync service says about itself.
        m_device = std::make_unique<testing::Device>(sign_in("ana"));
        testing::write_bytes(folder() / "report.txt", "quarterly");
        ASSERT_TRUE(eventually([&] { return on_service().contains("report.txt"); }));
        ASSERT_TRUE(row_until(m_ns, up_to_date));
    }
    // Quits, and starts again on what the disk holds when a removal stopped after its runner
    // had emptied the folder and its store was reset, but before the binding was saved as done:
    // `leave_in_folder` says what the folder still holds.
    void restart_after_store_reset(std::function<void(fs::path const&)> const& leave_in_folder)
    {
        // Both paths are looked up before the restart, because database_of goes through m_service,
        // which is gone while the callback runs.
        auto drive_folder = folder();
        auto database = database_of(m_ns);
        restart([&] {
            leave_in_folder(drive_folder);
            ASSERT_TRUE(Store::reset(database).has_value());
            auto loaded = load_sync_config(data_dir() / "sync.json");
            for (auto& binding : loaded.config.bindings) {
                if (binding.namespace_id == m_ns) {
                    // Off but still removing is the state a stop in between leaves in the file:
                    // the wish to turn the drive off was saved, its completion was not.
                    binding.enabled = false;
                    binding.removing = true;
                }
            }
            ASSERT_TRUE(save_sync_config(loaded.config, data_dir() / "sync.json").has_value());
        });
    }
    fs::path folder() { return binding_of(m_ns)->folder; }
    testing::TreeListing on_service() { return testing::server_tree(*m_device->client, m_ns_id); }

    Uuid m_ns_id;
    std::string m_ns;
    std::unique_ptr<testing::Device> m_device;
};

// Here the stop comes at the earliest point, with the folder and the store both untouched, so a
// runner still has to do the clearing after the restart.
TEST_F(InterruptedTurnOff, AQuitBeforeTheFolderWasClearedFinishesTheRemovalAfterTheRestart)
{
    start_synced_drive();
    auto drive_folder = folder();
    // Paused before the drive is turned off, so the request is saved as removing but the file
    // stays. Without the pause the removal could finish before the restart and leave nothing to
    // resume.
    m_service->controls().set_paused(true);
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, false, false, std::nullopt), "null");
    ASSERT_TRUE(binding_of(m_ns)->removing);
    EXPECT_TRUE(fs::exists(drive_folder / "report.txt")) << "paused: nothing cleared yet";

    restart();
    EXPECT_TRUE(binding_of(m_ns)->removing);
    ASSERT_TRUE(pass().has_value());
    m_service->controls().set_paused(false);
    // The binding is expected to stay, with both flags down. For a drive gone on the service it
    // would be erased instead.
    ASSERT_TRUE(eventually([&] {
        auto binding = binding_of(m_ns);
        return binding && !binding->removing && !binding->kept;
    }));
    EXPECT_FALSE(fs::exists(drive_folder)) << "emptied by the runner, then removed";
    EXPECT_TRUE(on_service().contains("report.txt")) << "only the local copy goes";
    // Polled, since the runner's thread may end a little after the binding is saved as done.
    EXPECT_TRUE(eventually([&] { return runner_threads(m_ns) == 0; }, 10s));
}

// The store is already reset, so a runner started now would begin with an empty one, see the
// drive's files on the service and download them again. The removal has to be finished without a
// runner.
TEST_F(InterruptedTurnOff, AStopBetweenTheStoreResetAndTheSavedBindingNeverBringsTheDriveBack)
{
    start_synced_drive();
    auto drive_folder = folder();
    auto database = database_of(m_ns);
    restart_after_store_reset([](fs::path const& drive_folder) {
        fs::remove(drive_folder / "report.txt");
        testing::write_bytes(drive_folder / ".DS_Store", "");
    });
    ASSERT_TRUE(pass().has_value());

    auto binding = binding_of(m_ns);
    ASSERT_TRUE(binding.has_value());
    EXPECT_FALSE(binding->removing);
    EXPECT_FALSE(binding->kept);
    EXPECT_FALSE(binding->enabled);
    // Read from the file as well as from memory: if the cleared flag were not saved, the next
    // start would take up the removal again.
    EXPECT_FALSE(load_sync_config(data_dir() / "sync.json").config.bindings.at(0).removing);
    EXPECT_EQ(runner_threads(m_ns), 0u) << "no runner brings the drive back into the folder";
    EXPECT_FALSE(fs::exists(database));
    EXPECT_FALSE(fs::exists(drive_folder)) << "only clutter was left";
    EXPECT_EQ(row(m_ns)->state, SyncState::NotSynced);
    EXPECT_TRUE(on_service().contains("report.txt"));
}

TEST_F(InterruptedTurnOff, AFolderStillHoldingFilesStaysWhenTheRemovalIsFinishedAtStart)
{
    start_synced_drive();
    auto drive_folder = folder();
    // Nothing is deleted here, so the folder holds "report.txt", which is on the service, and
    // "draft.txt", which is not. Removing the folder would lose the only copy of the draft.
    restart_after_store_reset([](fs::path const& drive_folder) { testing::write_bytes(drive_folder / "draft.txt", "only here"); });
    ASSERT_TRUE(pass().has_value());
    EXPECT_FALSE(binding_of(m_ns)->removing);
    EXPECT_EQ(runner_threads(m_ns), 0u);
    EXPECT_EQ(testing::read_bytes(drive_folder / "draft.txt"), "only here");
    EXPECT_EQ(testing::read_bytes(drive_folder / "report.txt"), "quarterly");
    EXPECT_FALSE(on_service().contains("draft.txt")) << "nothing of the folder is synced any more";
}

}
}
