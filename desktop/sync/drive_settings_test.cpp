// Turning drives on and off, their left-out folders and the other drive settings commands,
// against the development service with real runners.

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "desktop/sync/drive_commands.h"
#include "desktop/sync/drive_settings.h"
#include "desktop/sync/reconcile.h"
#include "tests/support/drive_service_fixture.h"
#include "tests/support/point_probe.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::must;
using testing::threads_starting;

// These tests call the drive settings commands and then look for their effect in several places:
// the binding in the settings, the worker table, the status row, the files on disk and the tree on
// the service. Most begin with start_synced_drive, which fills m_ns_id, m_ns and m_device, so
// folder-level helpers such as database() and on_service() are of use only after it. Work that
// goes on in the runner's threads is waited for with eventually or row_until, while what a command
// has done by its return is checked directly.
class DriveSettingsTest : public testing::DriveServiceTest {
protected:
    // Ana signed in here with her personal drive synced and one file in it on the service.
    void start_synced_drive(ServiceHooks hooks = {})
    {
        // The hooks go in as the service is made, so a probe sees its points from the first pass
        // on.
        make_service(std::move(hooks));
        sign_in_here("ana");
        m_ns_id = must(service().personal_namespace("ana"), "personal");
        m_ns = m_ns_id.to_string();
        // The first-run choice has to count as done before the pass, since the drives of an
        // account that is not set up are not run.
        mark_set_up();
        ASSERT_TRUE(pass().has_value());
        ASSERT_TRUE(row_until(m_ns, up_to_date));
        // A second sign-in of the same user reads the service directly, so on_service() shows what
        // really arrived there and not what this computer believes.
        m_device = std::make_unique<testing::Device>(sign_in("ana"));
        testing::write_bytes(folder() / "report.txt", "quarterly");
        // The row was up to date before the file was written, so it proves nothing by itself: the
        // upload is awaited on the service first, and then the row is awaited again.
        ASSERT_TRUE(eventually([&] { return on_service().contains("report.txt"); }));
        ASSERT_TRUE(row_until(m_ns, up_to_date));
    }
    fs::path folder() const { return base_folder() / "ana"; }
    // The path is worked out from the account and the drive's id, so it can still be asked for
    // once the file is gone.
    fs::path database() { return m_service->store_database_path(m_user, m_ns).value().second; }
    testing::TreeListing on_service() { return testing::server_tree(*m_device->client, m_ns_id); }
    // Counts the process's threads by the start of their name. A thread that was let go is no
    // longer in the worker table but still shows up here.
    size_t runner_threads() { return threads_starting(testing::kernel_thread_name("sync-" + m_ns)); }

    Uuid m_ns_id;
    std::string m_ns;
    std::unique_ptr<testing::Device> m_device;
};

// Leaving out the keep argument means keeping: the local folder becomes an ordinary one, and only
// the drive's sync state is reset.
TEST_F(DriveSettingsTest, TurningOffTheKeepingWayStopsTheRunnerFirstThenResetsItsStore)
{
    start_synced_drive();
    auto reply = commands::sync_set_drive(*m_service, m_ns, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, "null");

    // Checked without waiting, because the worker has to be out of the table by the time the
    // command returns; only the thread count is given time.
    EXPECT_EQ(m_service->table().read([&](ServiceState const& state) { return state.full_workers.count(m_ns); }), 0u);
    EXPECT_TRUE(eventually([&] { return runner_threads() == 0; }, 10s));
    auto binding = binding_of(m_ns);
    ASSERT_TRUE(binding.has_value());
    EXPECT_FALSE(binding->enabled);
    EXPECT_TRUE(binding->kept);
    EXPECT_FALSE(binding->removing);
    auto idle = row(m_ns);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->state, SyncState::NotSynced);
    EXPECT_EQ(idle->folder, folder().string());
    // start_synced_drive uploaded one file, so the total is at least 1 although the database it
    // was counted beside is reset.
    EXPECT_GE(idle->stats.total.upload_files, 1) << "the statistics survive the reset";
    EXPECT_FALSE(fs::exists(database()));
    // The statistics have their own file next to the database, with the same name and the
    // extension stats.json, and the reset leaves it there.
    EXPECT_TRUE(fs::exists(fs::path(database()).replace_extension("stats.json")));
    EXPECT_EQ(testing::read_bytes(folder() / "report.txt"), "quarterly");
    EXPECT_TRUE(on_service().contains("report.txt"));
    // Read back from the disk, which shows that the change was saved and not only made in memory.
    EXPECT_FALSE(load_sync_config(data_dir() / "sync.json").config.bindings.at(0).enabled);

    // The drives screen shows it so.
    auto drives = m_service->choices().drives();
    EXPECT_TRUE(drives.set_up);
    ASSERT_EQ(drives.drives.size(), 1u);
    EXPECT_TRUE(drives.drives[0].kept);
    EXPECT_FALSE(drives.drives[0].enabled);

    // On again: the kept folder is taken up again and its files stay.
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, true, std::nullopt, std::nullopt), "null");
    // The folder is part of the condition, as a drive that was up to date in some new folder would
    // otherwise pass.
    ASSERT_TRUE(row_until(m_ns, [&](NamespaceStatus const& row) { return up_to_date(row) && row.folder == folder().string(); }));
    EXPECT_TRUE(on_service().contains("report.txt"));
}

// Turning on a drive that is on (as changing its left-out folders does) keeps its folder: the
// drive's state database describes that folder, and a new, empty one would read as every file
// deleted here.
TEST_F(DriveSettingsTest, TurningOnADriveThatIsOnKeepsItsFolderAndEveryFile)
{
    start_synced_drive();
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, true, std::nullopt, std::nullopt), "null");
    EXPECT_EQ(binding_of(m_ns)->folder, folder());
    ASSERT_TRUE(row_until(m_ns, [&](NamespaceStatus const& row) { return up_to_date(row) && row.folder == folder().string(); }))
        << row(m_ns)->folder << ": " << row(m_ns)->message.value_or("");
    // Looked at only after the row is up to date again, when a deletion wrongly read from the
    // folder would have had its chance to reach the service.
    EXPECT_TRUE(on_service().contains("report.txt"));
    EXPECT_EQ(testing::read_bytes(folder() / "report.txt"), "quarterly");
}

// With keep false the command only starts the removal. The runner empties the folder, and then the
// service finishes by resetting the database, clearing the binding's flags and putting up the idle
// row, which is why nearly everything here is awaited.
TEST_F(DriveSettingsTest, TurningOffTheRemovalWayLetsTheRunnerClearTheFolderThenFinishesOnce)
{
    // The counter is shared with the probe, because the service holding the probe belongs to the
    // fixture and lives on after this body has returned.
    auto removals = std::make_shared<std::atomic<int>>(0);
    ServiceHooks hooks;
    hooks.probe = point_probe([removals](std::string_view point, uint64_t) {
        if (point == "sync-remove")
            ++*removals;
    });
    start_synced_drive(std::move(hooks));
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, false, false, std::nullopt), "null");
    EXPECT_TRUE(binding_of(m_ns)->removing);

    // The end of the removal is seen by removing being cleared. That kept is false as well tells
    // it apart from the keeping way, which leaves kept set.
    ASSERT_TRUE(eventually([&] {
        auto binding = binding_of(m_ns);
        return binding && !binding->removing && !binding->kept;
    }));
    EXPECT_TRUE(eventually([&] { return runner_threads() == 0; }, 10s));
    EXPECT_FALSE(fs::exists(folder())) << "emptied by the runner, then removed";
    EXPECT_TRUE(on_service().contains("report.txt")) << "only the local copy goes";
    ASSERT_TRUE(eventually([&] { return row(m_ns) && row(m_ns)->state == SyncState::NotSynced; }, 10s));
    // Exactly one: a second pass through this point would mean that the removal was finished
    // twice.
    EXPECT_EQ(removals->load(), 1);
    EXPECT_FALSE(m_service->table().read([&](ServiceState const& state) { return state.removing.contains(m_ns); }));
    EXPECT_FALSE(fs::exists(database()));
    // The saved binding must have lost its removing flag too, or the next run would read a removal
    // that is already done.
    auto saved = load_sync_config(data_dir() / "sync.json").config.bindings.at(0);
    EXPECT_FALSE(saved.enabled);
    EXPECT_FALSE(saved.removing);
}

// Forces a pass in the gap after the runner has stopped and before its store is reset. A pass that
// started the drive there would open the database again and get in the way of the reset.
TEST_F(DriveSettingsTest, APassForcedWhileARemovalFinishesDoesNotStartTheDriveAgain)
{
    // The hooks are needed to make the service, so the probe refers to a pointer that is set only
    // afterwards. It is weak so that the service's own hook does not keep the service alive.
    std::weak_ptr<SyncService> weak;
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    ServiceHooks hooks;
    hooks.probe = point_probe([&weak, refreshes](std::string_view point, uint64_t) {
        if (point == "sync-refresh")
            ++*refreshes;
        if (point != "sync-remove-stopped")
            return;
        if (auto service = weak.lock()) {
            // The count is taken before the refresh, so that only a pass begun after this moment
            // ends the wait.
            int before = refreshes->load();
            service->refresh();
            eventually([&] { return refreshes->load() > before; }, std::chrono::seconds(10));
            // The counted point only shows that the pass has begun; the extra half second lets it
            // get as far as starting drives while the removal is still held here.
            std::this_thread::sleep_for(500ms);
        }
    });
    start_synced_drive(std::move(hooks));
    weak = m_service;
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, false, false, std::nullopt), "null");
    ASSERT_TRUE(eventually([&] {
        auto binding = binding_of(m_ns);
        return binding && !binding->removing && !binding->kept;
    })) << "the store was reset: no runner held it";
    // That something does not happen can only be checked after giving it time: a wrongly started
    // runner would be in the table or among the threads by now.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(m_service->table().read([&](ServiceState const& state) { return state.full_workers.count(m_ns); }), 0u);
    EXPECT_EQ(runner_threads(), 0u);
    EXPECT_EQ(row(m_ns)->state, SyncState::NotSynced);
}

// Without a set-up account no runner is there to empty the folder, so the removal stays pending:
// the binding says removing, the files are untouched and the row is idle with no folder.
TEST_F(DriveSettingsTest, TurningOffTheRemovalWayBeforeSetupStopsTheWorkersAndShowsTheIdleRow)
{
    start_synced_drive();
    // The first-run choice is taken back after the drive was started, so the command still finds
    // workers that it has to stop.
    m_service->settings().change([](SyncConfig& settings) { settings.set_up.clear(); });
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, false, false, std::nullopt), "null");
    EXPECT_EQ(m_service->table().read([&](ServiceState const& state) { return state.full_workers.count(m_ns); }), 0u);
    EXPECT_TRUE(binding_of(m_ns)->removing);
    EXPECT_EQ(row(m_ns)->state, SyncState::NotSynced);
    EXPECT_EQ(row(m_ns)->folder, "");
    EXPECT_EQ(testing::read_bytes(folder() / "report.txt"), "quarterly") << "nothing runs to remove it";
}

// Follows one drive through a series of exclusion lists: Design alone, the same again when no list
// is given, Media in its place, then none. A given list replaces the earlier one and is not added
// to it.
TEST_F(DriveSettingsTest, ExclusionsAreAppliedExactlyOrAgainAndBadIdsStopNothingMore)
{
    start_synced_drive();
    // The drive's own id is given as the parent, which puts both folders directly below the root;
    // the listing further down therefore has an empty path.
    auto design = make_folder(*m_device->client, m_ns_id, m_ns_id, "Design");
    auto media = make_folder(*m_device->client, m_ns_id, m_ns_id, "Media");
    // Both folders must have arrived here first, or the later check that Design is gone would hold
    // without any exclusion.
    ASSERT_TRUE(eventually([&] { return fs::is_directory(folder() / "Design") && fs::is_directory(folder() / "Media"); }));

    auto excluded = commands::sync_set_exclusions(*m_service, m_ns, { design.node.id.to_string() });
    ASSERT_TRUE(excluded.has_value()) << excluded.error();
    EXPECT_EQ(*excluded, "[\"" + design.node.id.to_string() + "\"]");
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder() / "Design"); })) << "the runner was told at once";
    EXPECT_EQ(commands::sync_exclusions(*m_service, m_ns),
        "[{\"id\":\"" + design.node.id.to_string() + "\",\"name\":\"Design\",\"path\":[]}]");

    // On again without a list: the same exclusions.
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, true, std::nullopt, std::nullopt), "null");
    auto items = m_service->choices().exclusions(m_ns).value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, design.node.id.to_string());
    // With a list: exactly that one.
    ASSERT_EQ(commands::sync_set_drive(*m_service, m_ns, true, std::nullopt, std::vector { media.node.id.to_string() }), "null");
    items = m_service->choices().exclusions(m_ns).value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, media.node.id.to_string());
    // The file manager's "sync this folder again".
    ASSERT_TRUE(apply_exclusions_action(*m_service, m_ns, media.node.id.to_string()).has_value());
    EXPECT_TRUE(m_service->choices().exclusions(m_ns).value().empty());
    ASSERT_TRUE(row_until(m_ns, up_to_date));

    // A bad id fails after the workers were stopped.
    auto refused = commands::sync_set_drive(*m_service, m_ns, true, std::nullopt, std::vector<std::string> { "not-an-id" });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid id: not-an-id");
    EXPECT_EQ(m_service->table().read([&](ServiceState const& state) { return state.full_workers.count(m_ns); }), 0u);
    EXPECT_EQ(commands::sync_set_exclusions(*m_service, m_ns, { "x" }).error(), "invalid id: x");
}

// Without a session the commands that change a drive fail, while listing exclusions, dismissing
// notices and showing the drives still answer, with nothing in them.
TEST_F(DriveSettingsTest, CommandsOfAnUnknownDriveOrWithoutASession)
{
    make_service();
    // A well-formed id that no drive has, so that the search for it fails and not its parsing.
    auto unknown = new_id().to_string();
    EXPECT_EQ(commands::sync_set_drive(*m_service, unknown, true, std::nullopt, std::nullopt).error(), "signed out: no session");
    EXPECT_EQ(commands::sync_set_exclusions(*m_service, unknown, {}).error(), "signed out: no session");
    EXPECT_EQ(commands::sync_finish_setup(*m_service).error(), "signed out: no session");
    EXPECT_EQ(commands::sync_exclusions(*m_service, unknown), "[]");
    EXPECT_EQ(commands::sync_dismiss_notices(*m_service, std::nullopt), "null");
    EXPECT_EQ(commands::sync_drives(*m_service),
        "{\"setUp\":false,\"syncNewTeamDrives\":true,\"base\":\"" + base_folder().string() + "\",\"drives\":[]}");

    sign_in_here("ana");
    EXPECT_EQ(commands::sync_set_drive(*m_service, unknown, true, std::nullopt, std::nullopt).error(), "not found: " + unknown);
    EXPECT_EQ(commands::sync_set_drive(*m_service, unknown, false, true, std::nullopt).error(), "not found: " + unknown);
    // A malformed id is reported as invalid and not as unknown, so the two mistakes can be told
    // apart.
    EXPECT_EQ(commands::sync_set_drive(*m_service, "x", true, std::nullopt, std::nullopt).error(), "invalid id: x");
    EXPECT_EQ(commands::sync_exclusions(*m_service, unknown), "[]") << "no database yet";
}

TEST_F(DriveSettingsTest, SetupNoticesAndTheDrivesScreen)
{
    make_service();
    sign_in_here("ana");
    auto personal = must(service().personal_namespace("ana"), "personal").to_string();
    ASSERT_TRUE(pass().has_value());
    // Finishing twice is allowed: both calls succeed, and the saved list checked next holds the
    // account once.
    EXPECT_EQ(commands::sync_finish_setup(*m_service), "null");
    EXPECT_EQ(commands::sync_finish_setup(*m_service), "null");
    EXPECT_EQ(load_sync_config(data_dir() / "sync.json").config.set_up, (std::vector { Account { base(), m_user } }));
    ASSERT_TRUE(row_until(personal, up_to_date)) << "setup starts the drives";

    // New team drives of a set-up account come with a notice.
    auto design = must(service().create_team_drive("Acme", "Design", { { "ana", "editor" } }), "team").namespace_id.to_string();
    auto media = must(service().create_team_drive("Acme", "Media", { { "ana", "editor" } }), "team").namespace_id.to_string();
    // The pass is what finds the two new drives and gives their bindings the notice.
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(m_service->status().new_drives.size(), 2u);
    // A list clears just the drives named in it, so Media keeps its notice; the call without a
    // list then clears what is left.
    EXPECT_EQ(commands::sync_dismiss_notices(*m_service, std::vector { design }), "null");
    ASSERT_EQ(m_service->status().new_drives.size(), 1u);
    EXPECT_EQ(m_service->status().new_drives[0].namespace_id, media);
    EXPECT_EQ(commands::sync_dismiss_notices(*m_service, std::nullopt), "null");
    EXPECT_TRUE(m_service->status().new_drives.empty());

    ASSERT_TRUE(row_until(design, up_to_date));
    auto drives = m_service->choices().drives();
    // The personal drive and the two team drives, in binding order: the personal one was bound
    // first, so Design has index 1.
    ASSERT_EQ(drives.drives.size(), 3u);
    EXPECT_EQ(drive_setting_json(drives.drives[1]),
        "{\"namespaceId\":\"" + design + "\",\"organizationId\":\"" + binding_of(design)->organization_id
            + "\",\"organizationName\":\"Acme\",\"kind\":\"team\",\"driveName\":\"Design\",\"folder\":\""
            + (base_folder() / "Acme \u2013 Design").string()
            + "\",\"enabled\":true,\"kept\":false,\"removing\":false,\"notice\":false,\"uploads\":0,\"pending\":0,\"excluded\":0}");
    EXPECT_EQ(m_service->choices().folder_path(design), base_folder() / "Acme \u2013 Design");
    EXPECT_EQ(m_service->choices().folder_path(std::nullopt), base_folder());
    // An id without a row or a running drive falls back to the base folder instead of failing.
    EXPECT_EQ(m_service->choices().folder_path(new_id().to_string()), base_folder());
}

TEST_F(DriveSettingsTest, FreeSpaceIsTheFirstExistingFoldersAndTheCopyFoldersAreTheExistingOnes)
{
    make_service();
    auto free = commands::sync_free_space(*m_service);
    ASSERT_TRUE(free.has_value());
    // Checked after the command, which shows that asking for the free space does not create the
    // base folder.
    EXPECT_FALSE(fs::exists(base_folder()));
    EXPECT_GT(std::stoull(*free), 0u) << "the base folder's parents answer for it";

    // Each binding below is a copy of this one with a single trait changed, so a wrong result
    // points to the trait that caused it.
    Binding with_copy;
    with_copy.enabled = true;
    with_copy.copy = true;
    with_copy.folder = home() / "Work";
    with_copy.copy_folder = home() / "Work (copy)";
    Binding copy_in_place = with_copy;
    // With no copy folder of its own, the binding's folder, Work, stands for the copy.
    copy_in_place.copy_folder.reset();
    Binding off = with_copy;
    off.enabled = false;
    Binding missing = with_copy;
    missing.copy_folder = home() / "gone";
    fs::create_directories(home() / "Work (copy)");
    fs::create_directories(home() / "Work");
    // The link leads to a folder that exists, yet it must not appear in the result.
    fs::create_symlink(home() / "Work", home() / "link");
    Binding link = with_copy;
    link.copy_folder = home() / "link";
    // Five bindings give two folders, in the order of the bindings: the one that is off, the
    // missing folder and the link fall away.
    EXPECT_EQ(preserved_copy_folders({ with_copy, copy_in_place, off, missing, link }),
        (std::vector { home() / "Work (copy)", home() / "Work" }));
}

}
}
