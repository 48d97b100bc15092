// Switching drives between full sync and on-demand mode, with the real freedesktop Trash under
// a temporary data folder.

#include "desktop/sync/migration.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "desktop/platform/trash.h"
#include "desktop/sync/drive_commands.h"
#include "desktop/sync/reconcile.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/sync_service_fixture.h"
#include "tests/support/trash_home.h"
#include "tests/support/point_probe.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::StandInWorker;
using testing::TrashHome;
using testing::must;

// GoogleTest takes ownership of a registered environment and runs its set-up before the first
// test, so registering it during static initialisation is enough and nothing here deletes it.
auto* const trash_home = ::testing::AddGlobalTestEnvironment(new TrashHome);

// Kept as text because the settings, the status rows and the worker table are addressed by the
// text form; tests that need the id itself pass it through parse_id.
constexpr char drive_id[] = "0190a1b2-c3d4-7e5f-8a9b-00000000000a";

// Tests prepare a drive in the settings, the worker table and on disk, ask for a mode through
// set_streaming, then wait with migrated before they look at the outcome. Outcomes are checked in
// memory through the_binding and in the saved file through load_sync_config, because a migration
// has to leave both in agreement.
class ModeMigration : public testing::SyncServiceTest {
protected:
    // The base set-up comes first because the session used on the next line belongs to it. Signing
    // in before the service is made gives the service an account from its start.
    void SetUp() override
    {
        SyncServiceTest::SetUp();
        m_session->sign_in(testing::test_user);
        make_service();
    }

    fs::path work() const { return home() / "Tarvik Drive" / "Work"; }
    // The located pair holds the store's identity first and its path second; only the path is
    // wanted here.
    fs::path database() { return m_service->store_database_path(testing::test_user, drive_id).value().second; }

    // A full-sync drive with nothing left to do: its binding, folder, state database, a worker
    // and a settled row.
    void add_settled_drive(SyncState state = SyncState::UpToDate)
    {
        auto drive = binding(drive_id);
        drive.folder = work();
        // The list is empty before this in the tests that call the helper, so the drive lands at
        // index 0, where the_binding looks for it.
        m_service->settings().change([&](SyncConfig& settings) { settings.bindings.push_back(drive); });
        testing::write_bytes(work() / "plan.txt", "plan");
        fs::create_directories(database().parent_path());
        auto located = m_service->store_database_path(testing::test_user, drive_id).value();
        // The opened store is a temporary that closes at the end of the statement. The file stays
        // behind, and the test holds no handle on it while the migration works.
        ASSERT_TRUE(Store::open(located.second, located.first).has_value());
        ASSERT_TRUE(m_service->table().insert_full_sync_worker(drive_id, generation(), FullSyncWorker { m_worker.start(), nullptr }));
        // The row's state decides whether a migration can go on: UpToDate lets it convert the
        // drive, Syncing keeps it waiting.
        auto row = report(drive_id, state);
        ASSERT_TRUE(m_service->table().put_status_row(drive_id, generation(), row));
    }

    // The wanted mode alone does not prove the end, so this also waits until neither the controls
    // nor the service table reports a migration. It gives up after 20 seconds and returns false.
    bool migrated(bool streaming)
    {
        return eventually([&] {
            auto info = m_service->controls().streaming_info();
            bool running = m_service->table().read([](ServiceState const& state) { return state.migrating; });
            return info.enabled == streaming && !info.migrating && !running;
        }, 20s);
    }

    // Uses change as a locked read. The lambda returns the binding by value, so the result stays
    // valid after the settings are released.
    Binding the_binding()
    {
        return m_service->settings().change([](SyncConfig& settings) { return settings.bindings.at(0); });
    }

    StandInWorker m_worker;
};

TEST_F(ModeMigration, ToOnDemandPutsEachCleanDrivesFolderInTheTrash)
{
    add_settled_drive();
    // The first argument asks for on-demand mode, the second whether to keep the local folder as a
    // copy. With false, the folder of a clean drive goes to the trash.
    ASSERT_TRUE(m_service->controls().set_streaming(true, false).has_value());
    ASSERT_TRUE(migrated(true));

    EXPECT_TRUE(m_worker.wait_ended()) << "the drive's runner was stopped";
    EXPECT_FALSE(fs::exists(work()));
    // The lookup goes by the folder's original path and yields the place of its content inside the
    // trash.
    auto trashed = TrashHome::trashed(work());
    ASSERT_TRUE(trashed.has_value()) << "a .trashinfo names the folder";
    EXPECT_EQ(testing::read_bytes(*trashed / "plan.txt"), "plan");
    EXPECT_FALSE(the_binding().copy);
    EXPECT_FALSE(the_binding().copy_folder.has_value());
    EXPECT_FALSE(fs::exists(database()));
    // The statistics sit beside the database under the same name with another extension, and they
    // must outlive it.
    EXPECT_TRUE(fs::exists(fs::path(database()).replace_extension("stats.json")));
    // Read again from disk: a change made only in memory would be lost at the next start.
    auto saved = load_sync_config(config_path()).config;
    EXPECT_TRUE(saved.streaming);
    // A request still saved here would count as unfinished, which is the state the test without a
    // session expects.
    EXPECT_FALSE(saved.migration.has_value());
    EXPECT_EQ(m_events->count("native-error"), 0u);
}

TEST_F(ModeMigration, KeepingACopyTakesTheFirstFreeCopyName)
{
    add_settled_drive();
    // Copy names are tried in order: "Work (copy)" is taken by a folder and "Work (copy 2)" by a
    // file, so the third candidate is the first free one.
    fs::create_directories(home() / "Tarvik Drive" / "Work (copy)");
    testing::write_bytes(home() / "Tarvik Drive" / "Work (copy 2)", "a file takes the name too");
    ASSERT_TRUE(m_service->controls().set_streaming(true, true).has_value());
    ASSERT_TRUE(migrated(true));
    auto copy = home() / "Tarvik Drive" / "Work (copy 3)";
    EXPECT_EQ(testing::read_bytes(copy / "plan.txt"), "plan");
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_TRUE(the_binding().copy);
    EXPECT_EQ(the_binding().copy_folder, copy);
    EXPECT_EQ(load_sync_config(config_path()).config.bindings.at(0).copy_folder, copy);
}

TEST_F(ModeMigration, WithEveryCopyNameTakenTheFolderStaysWhereItIs)
{
    add_settled_drive();
    // Number 1 gives "Work (copy)" and 99 gives "Work (copy 99)", so this loop uses up the whole
    // range of candidates.
    for (int number = 1; number <= 99; ++number)
        fs::create_directories(copy_folder_candidate(work(), number));
    EXPECT_EQ(copy_folder_candidate(work(), 99).filename(), "Work (copy 99)");
    ASSERT_TRUE(m_service->controls().set_streaming(true, true).has_value());
    ASSERT_TRUE(migrated(true));
    EXPECT_EQ(testing::read_bytes(work() / "plan.txt"), "plan");
    // A copy mark without a copy folder is the result when no move was possible: the files are
    // kept, but under the original name.
    EXPECT_TRUE(the_binding().copy);
    EXPECT_FALSE(the_binding().copy_folder.has_value());
}

TEST_F(ModeMigration, ATrashThatRefusesSaysSoOnceAndKeepsTheFolderAsACopy)
{
    add_settled_drive();
    // The trash cannot be made while a file stands where its folder goes.
    auto trash = TrashHome::trash();
    auto aside = trash.parent_path() / "Trash.aside";
    // The data folder is shared by the tests of this process, so a trash filled by an earlier test
    // is moved aside and put back afterwards.
    if (fs::exists(trash))
        fs::rename(trash, aside);
    testing::write_bytes(trash, "in the way");
    ASSERT_TRUE(m_service->controls().set_streaming(true, false).has_value());
    // The result is only stored here. A failed assertion leaves the test at once, and the blocking
    // file would then stay in the way of later tests.
    bool done = migrated(true);
    fs::remove(trash);
    if (fs::exists(aside))
        fs::rename(aside, trash);
    ASSERT_TRUE(done);

    EXPECT_EQ(m_events->count("native-error"), 1u);
    // The payload is JSON, so the expected text includes the quotation marks of a string.
    EXPECT_EQ(m_events->last("native-error"), "\"provider.trash\"");
    // A refused trash falls back to the same move as a requested copy, hence the first copy name
    // although no copy was asked for.
    auto copy = home() / "Tarvik Drive" / "Work (copy)";
    EXPECT_EQ(testing::read_bytes(copy / "plan.txt"), "plan");
    EXPECT_TRUE(the_binding().copy);
    EXPECT_EQ(the_binding().copy_folder, copy);
}

TEST_F(ModeMigration, ADriveWithWorkNotYetOnTheServiceIsLeftUntouched)
{
    add_settled_drive();
    {
        // The inner scope closes this handle before the migration starts to look at the database.
        auto store = Store::open_existing(database()).value();
        // A queued import is work that exists only on this computer, and it is what makes
        // has_unsynced_work true. Deleting the database now would lose it.
        ASSERT_TRUE(store.apply_intent(intents::AddImport { Import { new_id(), parse_id(drive_id).value(), "queued.txt", "/src/queued.txt", 1, {},
                                           true, false } },
            1)
                        .has_value());
    }
    ASSERT_TRUE(m_service->controls().set_streaming(true, false).has_value());
    ASSERT_TRUE(migrated(true));
    EXPECT_TRUE(m_worker.wait_ended()) << "only its runner is stopped";
    EXPECT_EQ(testing::read_bytes(work() / "plan.txt"), "plan");
    EXPECT_TRUE(fs::exists(database()));
    // The database is opened anew to show that the queued import itself survived, not merely a
    // file of that name.
    EXPECT_TRUE(Store::open_existing(database()).value().has_unsynced_work().value());
    EXPECT_FALSE(the_binding().copy);
    EXPECT_FALSE(TrashHome::trashed(work()).has_value());
}

TEST_F(ModeMigration, ARequestForFullSyncWhileWaitingForTheDrivesEndsItWithNothingConverted)
{
    // A drive in this state is not ready for conversion, so the migration stays in its waiting
    // phase until the second request arrives.
    add_settled_drive(SyncState::Syncing);
    // The marks are set beforehand because only marks that exist can show that going back to full
    // sync clears them.
    m_service->settings().change([](SyncConfig& settings) {
        settings.bindings.at(0).copy = true;
        settings.bindings.at(0).copy_folder = "/somewhere/Work (copy)";
    });
    ASSERT_TRUE(m_service->controls().set_streaming(true, false).has_value());
    // The pass waits, publishing the status, while the drive still syncs.
    auto before = m_events->count("sync://status");
    // Three further status events show that the wait is repeating; a single one could come from
    // the request itself.
    ASSERT_TRUE(m_events->wait_for("sync://status", before + 3));
    EXPECT_TRUE(m_service->table().read([](ServiceState const& state) { return state.migrating; }));
    EXPECT_EQ(m_service->status().migrating, true);

    // Sent while the first request is still waiting. It has to replace that request, not queue
    // behind a wait that would not end.
    ASSERT_TRUE(m_service->controls().set_streaming(false, false).has_value());
    ASSERT_TRUE(migrated(false));
    auto saved = load_sync_config(config_path()).config;
    EXPECT_FALSE(saved.streaming);
    EXPECT_FALSE(saved.migration.has_value());
    EXPECT_FALSE(the_binding().copy) << "back to full sync clears the copy marks";
    // A timeout of zero asks for the present state without waiting for the thread.
    EXPECT_FALSE(m_worker.wait_ended(std::chrono::seconds(0))) << "the full-sync drive keeps running";
    EXPECT_EQ(testing::read_bytes(work() / "plan.txt"), "plan");
}

TEST_F(ModeMigration, BackToFullSyncDeletesOnDemandDatabasesUnregistersRootsAndClearsEveryCopyMark)
{
    // The same identity gives two file names, one for the on-demand database and one for the
    // full-sync database. The test creates both to show that only the first is deleted.
    auto identity = StoreIdentity { testing::test_server, parse_id(testing::test_user).value(), parse_id(drive_id).value() };
    auto root_key = store_id(identity);
    auto stream_database = data_dir() / "stores" / stream_store_file_name(identity);
    // The last suffix makes a folder ending in ".stage" with a file in it, so the deletion has to
    // be recursive. The check further down looks for the folder itself.
    for (auto const& suffix : { "", "-wal", "-shm", ".stage/staged" })
        testing::write_bytes(stream_database.native() + suffix, "x");
    auto kept_database = data_dir() / "stores" / store_file_name(identity);
    testing::write_bytes(kept_database, "the full-sync database is not touched");

    // Three bindings cover the cases: an on-demand drive with a copy folder, a drive of the same
    // account with only the mark, and a drive of another account.
    auto on_demand = binding(drive_id);
    on_demand.folder = work();
    on_demand.copy = true;
    on_demand.copy_folder = home() / "Tarvik Drive" / "Work (copy)";
    auto other = binding("0190a1b2-c3d4-7e5f-8a9b-00000000000b");
    other.copy = true;
    auto foreign = binding("0190a1b2-c3d4-7e5f-8a9b-00000000000c", "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff");
    foreign.copy = true;
    // Writing the mode straight into the settings, with no migration request, starts the test from
    // a finished on-demand state.
    m_service->settings().change([&](SyncConfig& settings) {
        settings.streaming = true;
        settings.bindings = { on_demand, other, foreign };
    });
    m_roots->connect(root_key, work());
    // This root belongs to no binding. It must go as well, because full-sync mode keeps no roots.
    m_roots->connect("left-from-before", home() / "old");
    StandInWorker stream_worker;
    ASSERT_TRUE(m_service->table().insert_on_demand_worker(drive_id, generation(), OnDemandWorker { stream_worker.start(), root_key }));
    // The provider needs no store here, since the test only asks whether it is removed.
    m_service->environment().providers->insert(Provider { root_key, "Work", nullptr, parse_id(drive_id).value() });

    ASSERT_TRUE(m_service->controls().set_streaming(false, false).has_value());
    ASSERT_TRUE(migrated(false));
    EXPECT_TRUE(stream_worker.wait_ended());
    EXPECT_FALSE(m_service->environment().providers->get(root_key));
    for (auto const& suffix : { "", "-wal", "-shm", ".stage" })
        EXPECT_FALSE(fs::exists(stream_database.native() + suffix)) << suffix;
    EXPECT_TRUE(fs::exists(kept_database));
    EXPECT_TRUE(m_roots->connected_roots().empty());
    auto calls = m_roots->calls();
    // An empty list of roots could also come from a mere disconnect, so the recorded call proves
    // that the root was unregistered with its own folder.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "unregister " + root_key + " " + work().string()), calls.end());
    auto saved = load_sync_config(config_path()).config;
    EXPECT_FALSE(saved.bindings[0].copy);
    EXPECT_FALSE(saved.bindings[0].copy_folder.has_value());
    EXPECT_FALSE(saved.bindings[1].copy);
    EXPECT_TRUE(saved.bindings[2].copy) << "another account's binding is not this migration's";
    EXPECT_FALSE(saved.streaming);
}

TEST_F(ModeMigration, WithoutASessionNothingIsConvertedAndTheRequestStays)
{
    add_settled_drive();
    m_session->sign_out();
    ASSERT_TRUE(m_service->controls().set_streaming(true, false).has_value());
    // Only the table's flag is awaited, not migrated: the request stays saved, so the migration is
    // over for now without being done.
    ASSERT_TRUE(eventually([&] { return !m_service->table().read([](ServiceState const& state) { return state.migrating; }); }, 20s));
    // The two values are the arguments given to set_streaming, kept for a later attempt.
    EXPECT_EQ(load_sync_config(config_path()).config.migration, (Migration { true, false }));
    EXPECT_EQ(testing::read_bytes(work() / "plan.txt"), "plan");
}

TEST(CopyFolders, CandidatesAndMoves)
{
    EXPECT_EQ(copy_folder_candidate("/h/Work", 1), fs::path("/h/Work (copy)"));
    // A trailing slash leaves a path without a file name, yet the candidate must still be built
    // from "Work".
    EXPECT_EQ(copy_folder_candidate("/h/Work/", 2), fs::path("/h/Work (copy 2)"));
    // The byte ff cannot occur in UTF-8, so it is replaced by U+FFFD, which is encoded as the
    // three bytes ef bf bd.
    EXPECT_EQ(copy_folder_candidate("/h/W\xff", 1), fs::path("/h/W\xef\xbf\xbd (copy)")) << "the name as text";
    // The root folder has no name to build a copy name from.
    EXPECT_EQ(move_to_copy_folder("/"), std::nullopt);
    test::TemporaryFolder folder;
    EXPECT_EQ(move_to_copy_folder(folder.path() / "missing"), std::nullopt);
    fs::create_directories(folder.path() / "Work");
    EXPECT_EQ(move_to_copy_folder(folder.path() / "Work"), folder.path() / "Work (copy)");
}

// Folders are shown by the desktop's default handler of folders: here a test handler that
// records what it was given. (Here because this file gives the process its own data folders.)
class DesktopFolders : public ModeMigration {};

TEST_F(DesktopFolders, OpeningADriveFolderHandsItToTheFolderHandler)
{
    auto record = home() / "opened.txt";
    // Both XDG variables have to be set by now, since a path cannot be built from a null pointer.
    auto applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
    // In an Exec line "%%" stands for one percent sign, so the shell sees printf %s. The word "sh"
    // after the script becomes $0 and the opened folder becomes $1, which is written to the record
    // file.
    testing::write_bytes(applications / "record-folder.desktop",
        "[Desktop Entry]\nType=Application\nName=Record folder\nNoDisplay=true\nMimeType=inode/directory;\n"
        "Exec=/bin/sh -c 'printf %%s \"$1\" > " + record.string() + "' sh %u\n");
    testing::write_bytes(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
        "[Default Applications]\ninode/directory=record-folder.desktop\n");
    // GIO hands a handler that takes addresses a local folder as its path.
    auto wait_record = [&](fs::path const& folder) {
        // The handler runs as a process of its own, so its record appears some time after the
        // command has returned.
        return eventually([&] { return testing::read_bytes(record) == folder.string(); }, 20s);
    };

    // A drive whose row shows no folder: the base folder, made when missing.
    auto idle = report(drive_id, SyncState::NotSynced);
    idle.folder = "";
    ASSERT_TRUE(m_service->table().put_status_row(drive_id, generation(), idle));
    // The base folder must be absent at this point, otherwise the check after the command would
    // not prove that the command made it.
    ASSERT_FALSE(fs::exists(home() / "Tarvik Drive"));
    EXPECT_EQ(commands::sync_open_folder(*m_service, std::string(drive_id)), "null");
    EXPECT_TRUE(fs::is_directory(home() / "Tarvik Drive"));
    EXPECT_TRUE(wait_record(home() / "Tarvik Drive")) << testing::read_bytes(record);

    // A drive with a folder: that one.
    fs::remove(record);
    auto running = report(drive_id, SyncState::UpToDate);
    // The spaces and the ampersand would expose a path that was escaped or split on its way to the
    // handler.
    running.folder = (home() / "Tarvik Drive" / "Acme & Co").string();
    ASSERT_TRUE(m_service->table().put_status_row(drive_id, generation(), running));
    EXPECT_EQ(commands::sync_open_folder(*m_service, std::nullopt), "null") << "no id: the base folder";
    EXPECT_TRUE(wait_record(home() / "Tarvik Drive"));
    fs::remove(record);
    EXPECT_EQ(commands::sync_open_folder(*m_service, std::string(drive_id)), "null");
    EXPECT_TRUE(wait_record(home() / "Tarvik Drive" / "Acme & Co")) << testing::read_bytes(record);
    EXPECT_TRUE(fs::is_directory(home() / "Tarvik Drive" / "Acme & Co")) << "made when missing";
}

TEST(Trash, AFolderGoesWithItsContentAndInfoAndAMissingOneIsRefused)
{
    test::TemporaryFolder folder;
    auto drive = folder.path() / "Old drive";
    testing::write_bytes(drive / "a" / "b.txt", "b");
    ASSERT_TRUE(move_to_trash(drive).has_value());
    EXPECT_FALSE(fs::exists(drive));
    auto trashed = TrashHome::trashed(drive);
    ASSERT_TRUE(trashed.has_value());
    EXPECT_EQ(testing::read_bytes(*trashed / "a" / "b.txt"), "b");
    auto refused = move_to_recycle_bin(folder.path() / "missing");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "recycle");
}

// A real pass forced while a drive is converted waits for the conversion and then sees the
// new mode: the drive gets no full-sync runner on its way to on-demand mode.
class MigrationWithService : public testing::DriveServiceTest {};

TEST_F(MigrationWithService, APassForcedDuringAConversionStartsNoRunnerForThatDrive)
{
    // The hook is stored in the service it has to call. A shared pointer would keep the service
    // alive through itself, so the hook gets a weak one.
    std::weak_ptr<SyncService> weak;
    auto forced = std::make_shared<std::atomic<int>>(0);
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    ServiceHooks hooks;
    hooks.probe = point_probe([&weak, forced, refreshes](std::string_view point, uint64_t) {
        if (point == "sync-refresh")
            ++*refreshes;
        if (point != "migration-convert")
            return;
        // The pointer is empty until make_service has returned, so a point reached earlier does
        // nothing.
        auto service = weak.lock();
        if (!service)
            return;
        ++*forced;
        // The count is taken before the refresh is asked for, so that a pass that starts at once
        // is still noticed.
        int before = refreshes->load();
        service->refresh();
        // Give the forced pass its chance to run before the conversion goes on.
        eventually([&] { return refreshes->load() > before; }, std::chrono::seconds(10));
        std::this_thread::sleep_for(500ms);
    });
    weak = make_service(std::move(hooks));
    sign_in_here("ana");
    auto ns = must(service().personal_namespace("ana"), "personal").to_string();
    mark_set_up();
    // The drive must be settled in full sync first; otherwise the migration would wait for it or
    // leave it alone.
    ASSERT_TRUE(pass().has_value());
    ASSERT_TRUE(row_until(ns, up_to_date));

    ASSERT_TRUE(m_service->controls().set_streaming(true, false).has_value());
    ASSERT_TRUE(eventually([&] {
        auto info = m_service->controls().streaming_info();
        return info.enabled && !info.migrating && !m_service->table().read([](ServiceState const& state) { return state.migrating; });
    }));
    // The hook has to have run exactly once, otherwise the checks below would pass without a pass
    // ever having been forced.
    EXPECT_EQ(forced->load(), 1);
    // Let the passes queued behind the conversion run.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(m_service->table().read([&](ServiceState const& state) { return state.full_workers.count(ns); }), 0u);
    // The table shows only runners that were inserted. Looking at thread names also catches one
    // that was started and then refused.
    EXPECT_EQ(testing::threads_starting(testing::kernel_thread_name("sync-" + ns)), 0u);
    EXPECT_TRUE(eventually([&] { return m_service->table().read([&](ServiceState const& state) { return state.stream_workers.count(ns); }) == 1; }))
        << "the drive runs on demand now";
    // Starting a drive on demand creates its folder again, so an empty folder is as good as none.
    EXPECT_TRUE(!fs::exists(base_folder() / "ana") || fs::is_empty(base_folder() / "ana")) << "in the trash, not downloaded again";
    EXPECT_TRUE(TrashHome::trashed(base_folder() / "ana").has_value());
}

}
}
