/*
 * Checks the tray's menu, icon, tooltip and actions against fakes of the host and of the shell's
 * services. The host fake records calls as lines of text, so a test that compares the whole list
 * notices a needless update as well as a missing one. Published changes reach the tray as posted
 * work: a test sets a status, publishes it and calls run_posted before it looks. tray_set_labels
 * and refresh_tray act at once, without that step. The tests of tray_view and drive_menu_entry
 * need no fake and compare only what these return.
 */
#include "desktop/shell/tray.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/label_text.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_shell_services.h"

namespace drive {
namespace {

// U+2068 (first strong isolate) and U+2069 (pop directional isolate) surround names, versions and
// byte counts in the expected texts, so that right-to-left text in a value cannot reorder what is
// around it. The counts of conflicts and refused files stand without them.
std::string const fsi = "\u2068";
std::string const pdi = "\u2069";

// Many of these texts differ from the built-in English ones ("Pause" here, "Pause sync" there), so
// a test can tell which set is on show.
TrayLabels english()
{
    TrayLabels labels;
    labels.tooltip = "Tarvik Drive";
    labels.stats = "Today: \u2191 {up} \u00b7 \u2193 {down}";
    labels.synced = "Up to date";
    labels.syncing = "Syncing";
    labels.starting = "Starting";
    labels.paused = "Paused";
    labels.offline = "Offline";
    labels.error = "Error";
    labels.read_only = "Read only";
    labels.signed_out = "Signed out";
    labels.update_required = "Update required";
    labels.folder = "{name}: {state}";
    labels.not_synced = "Not synced";
    labels.removing = "Removing";
    labels.choose = "Choose folders";
    labels.pause = "Pause";
    labels.resume = "Resume";
    labels.open_folder = "Open folder";
    labels.open_app = "Open Tarvik Drive";
    labels.conflicts = "Review conflicts ({count})";
    labels.refused = "Refused files ({count})";
    labels.check_updates = "Check for updates";
    labels.restart_to_update = "Restart to update to {version}";
    labels.quit = "Quit";
    // These two maps do not appear in the menu: tray_set_labels passes them on to the services and
    // the notification state, where the first test reads them back.
    labels.overlay = { { "notRunning", "Not running" } };
    labels.notifications = { { "conflictTitle", "Conflicts" } };
    return labels;
}

// A personal drive is named in the menu after the last part of `folder`. The organization name
// stands in when that part is no usable name, as with "/d/.." in DriveEntries.
DriveStatusView drive(std::string id, std::string folder, std::string state = "up_to_date", std::string reason = "")
{
    DriveStatusView row;
    row.namespace_id = std::move(id);
    row.organization_name = "Acme";
    row.kind = "personal";
    row.folder = std::move(folder);
    row.state = std::move(state);
    row.reason = std::move(reason);
    return row;
}

// The overall state is given apart from the rows and is not derived from them, so a test may pair
// "syncing" with a row that is up to date.
SyncStatusView status(std::string state, std::vector<DriveStatusView> rows = {}, std::string reason = "")
{
    SyncStatusView view;
    view.state = std::move(state);
    view.reason = std::move(reason);
    view.namespaces = std::move(rows);
    return view;
}

// Writes an entry as its id, " (off)" if it is disabled, a space and its text. An entry with an
// empty text therefore ends in a space, as "conflicts " does in a test below.
std::vector<std::string> menu_lines(std::vector<MenuEntry> const& menu)
{
    std::vector<std::string> lines;
    for (auto const& entry : menu)
        lines.push_back(entry.kind == MenuEntry::Kind::Separator ? "---" : entry.id + (entry.enabled ? "" : " (off)") + " " + entry.text);
    return lines;
}

// Each test starts with a tray already set up over the fakes. The calls made by that setup stay
// recorded, so a test that compares later calls must take them out first.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a tray
        // that was not created.
        ASSERT_TRUE(init_tray(m_host, m_services, m_notifications).has_value());
    }
    void set_labels(TrayLabels labels) { tray_set_labels(m_host, *m_services, *m_notifications, std::move(labels)); }
    // A host without a menu reads as an empty list, so the comparison fails with a readable
    // difference.
    std::vector<std::string> menu() const { return menu_lines(m_host.tray_menu().value_or(std::vector<MenuEntry> {})); }

    test::FakeHost m_host;
    std::shared_ptr<test::FakeShellServices> m_services = std::make_shared<test::FakeShellServices>();
    std::shared_ptr<NotificationState> m_notifications = std::make_shared<NotificationState>();
};

// A page that never loads (or loads late) must not leave the user without a way to quit: the
// tray has its English menu from the start, and the page's labels replace it when they come.
TEST_F(TrayTest, BeforeThePageSendsLabelsTheMenuIsEnglishAndTheSameLabelsTwiceChangeNothing)
{
    // The sync listeners come from init_tray: when creation fails, their count stays at 0, as
    // ACreationFailureRegistersNoListener checks.
    EXPECT_EQ(m_services->sync_listener_count(), 2u);
    EXPECT_EQ(m_services->update_listener_count(), 2u);
    std::string const empty_stats = "Today: \u2191 " + fsi + "0 B" + pdi + " \u00b7 \u2193 " + fsi + "0 B" + pdi;
    // This happens inside init_tray, before any posted work has run. The order matters: the menu
    // comes before the tooltip, so a menu that fails holds the tooltip back too (see
    // AFailedMenuIsBuiltAgainAtTheNextRefresh).
    EXPECT_EQ(m_host.take_calls(), (std::vector<std::string> { "tray create main", "tray picture main", "tray menu main",
                                       "tray tooltip main Tarvik Drive \u2013 Starting\u2026\n" + empty_stats }));
    // Starting has no picture of its own and shares the one for syncing.
    EXPECT_EQ(m_host.tray_picture()->rgba, render_tray_icon(TrayIconKind::Syncing, 32));
    // With no drives there are no folder rows, and the entries for conflicts and refused files are
    // left out while there is nothing to count.
    EXPECT_EQ(menu(), (std::vector<std::string> { "status (off) Starting\u2026", "---", "pause Pause sync", "open-folder Open Tarvik Drive folder",
                          "open-app Open Tarvik Drive", "choose Choose what syncs\u2026", "---", "check-updates Check for updates",
                          "quit Quit Tarvik Drive" }));
    // A page whose labels are the ones shown changes nothing.
    set_labels(english_tray_labels());
    EXPECT_TRUE(m_host.take_calls().empty());

    // The English menu follows the status like any other, and its Quit quits.
    auto row = drive("n1", "/home/u/Tarvik Drive/Docs", "offline");
    row.conflicts = 1;
    m_services->set_status(status("offline", { row }));
    m_services->publish_sync();
    // One publication leads to one posted task, although two sync listeners are registered.
    EXPECT_EQ(m_host.run_posted(), 1u);
    EXPECT_EQ(m_host.take_calls(), (std::vector<std::string> { "tray picture main", "tray menu main",
                                       "tray tooltip main Tarvik Drive \u2013 Offline \u2014 changes wait on this computer\n" + empty_stats }));
    EXPECT_EQ(m_host.tray_picture()->rgba, render_tray_icon(TrayIconKind::Offline, 32));
    EXPECT_EQ(menu(), (std::vector<std::string> { "status (off) Offline \u2014 changes wait on this computer",
                          "folder:n1 " + fsi + "Docs" + pdi + ": Offline \u2014 changes wait on this computer", "---", "pause Pause sync",
                          "open-folder Open Tarvik Drive folder", "open-app Open Tarvik Drive", "choose Choose what syncs\u2026",
                          "conflicts Review conflicts (1)", "---", "check-updates Check for updates", "quit Quit Tarvik Drive" }));
    handle_menu_event(m_host, m_services.get(), "quit");
    EXPECT_EQ(m_services->actions().back(), "quit");

    // The page's labels replace the English ones whole.
    m_services->set_status(status("up_to_date"));
    set_labels(english());
    EXPECT_EQ(m_host.take_calls(), (std::vector<std::string> { "tray picture main", "tray menu main",
                                       "tray tooltip main Tarvik Drive \u2013 Up to date\n" + empty_stats }));
    EXPECT_EQ(m_services->overlay_labels(), english().overlay);
    EXPECT_EQ(m_notifications->texts(), english().notifications);
    EXPECT_EQ(menu(), (std::vector<std::string> { "status (off) Up to date", "---", "pause Pause", "open-folder Open folder", "open-app Open Tarvik Drive",
                          "choose Choose folders", "---", "check-updates Check for updates", "quit Quit" }));

    // Neither equal labels nor the publication of an unchanged status may reach the host, because
    // the tray leaves alone what is already shown.
    set_labels(english());
    m_services->publish_sync();
    m_host.run_posted();
    EXPECT_TRUE(m_host.take_calls().empty());
}

TEST(TrayLabelsBuiltIn, TheEnglishTextsAreTheWebClientsAndEveryEntryHasOne)
{
    auto labels = english_tray_labels();
    // The JSON below has no keys for these two maps either, so the comparison at the end also
    // checks that absent maps are read as empty ones.
    EXPECT_TRUE(labels.overlay.empty());
    EXPECT_TRUE(labels.notifications.empty());
    // Every text of the menu and tooltip is there: a missing one would show an empty entry.
    for (auto const* text : { &labels.tooltip, &labels.stats, &labels.synced, &labels.syncing, &labels.starting, &labels.paused,
             &labels.offline, &labels.error, &labels.read_only, &labels.signed_out, &labels.update_required, &labels.folder,
             &labels.not_synced, &labels.removing, &labels.choose, &labels.pause, &labels.resume, &labels.open_folder,
             &labels.open_app, &labels.conflicts, &labels.refused, &labels.check_updates, &labels.restart_to_update, &labels.quit })
        EXPECT_FALSE(text->empty());
    // Read back through the page's command, they are the same record.
    auto json = parse_json(R"j({"tooltip":"Tarvik Drive","stats":"Today: \u2191 {up} \u00b7 \u2193 {down}","synced":"Up to date",)j"
                           R"j("syncing":"Syncing\u2026","starting":"Starting\u2026","paused":"Sync paused",)j"
                           R"j("offline":"Offline \u2014 changes wait on this computer","error":"Some files could not sync",)j"
                           R"j("readOnly":"View only \u2014 your changes are not uploaded","signedOut":"Signed out",)j"
                           R"j("updateRequired":"Update required to keep syncing","folder":"{name}: {state}","notSynced":"Not synced",)j"
                           R"j("removing":"Removing from this computer\u2026","choose":"Choose what syncs\u2026","pause":"Pause sync",)j"
                           R"j("resume":"Resume sync","openFolder":"Open Tarvik Drive folder","openApp":"Open Tarvik Drive",)j"
                           R"j("conflicts":"Review conflicts ({count})","refused":"Not allowed by your organization ({count})",)j"
                           R"j("checkUpdates":"Check for updates","restartToUpdate":"Restart to update to {version}","quit":"Quit Tarvik Drive"})j");
    ASSERT_TRUE(json.has_value());
    auto read = read_tray_labels(*json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, labels);
}

TEST_F(TrayTest, MenuRowsFollowTheStatus)
{
    set_labels(english());
    auto a = drive("n1", "/home/u/Tarvik Drive/B", "syncing");
    // The menu shows 3 conflicts: 2 from n1 and 1 from n3. A removed drive has no row, yet its
    // conflicts still count.
    a.conflicts = 2;
    a.errors = { { "x", "too_large" }, { "y", "not_allowed" }, { "z", "disk" } };
    // Sizes step by 1024: 1536 / 1024 = 1.5, shown as "1.5 KB" in the tooltip.
    a.today_upload_bytes = 1536;
    // Given after n1 but listed before it: the rows are ordered by their folders, here A, B, D,
    // and not as the status lists them.
    auto b = drive("n2", "/home/u/Tarvik Drive/A");
    auto removed = drive("n3", "/home/u/Tarvik Drive/C", "removed");
    removed.conflicts = 1;
    removed.errors = { { "w", "too_large" } };
    auto removing = drive("n4", "/home/u/Tarvik Drive/D", "syncing");
    // The mark goes before the state: this drive is "syncing", but its row says "Removing".
    removing.removing = true;
    auto status_now = status("syncing", { a, b, removed, removing });
    // This flag, and not the state, turns the pause entry into resume: the status line still says
    // "Syncing".
    status_now.paused = true;
    m_services->set_status(status_now);
    // A version that is ready puts the restart entry in the place of "check-updates".
    m_services->set_ready_version("2.0.0");
    // Only the update is published. The refresh it causes reads the sync status as well, so the
    // drive rows appear without publish_sync.
    m_services->publish_update();
    m_host.run_posted();
    EXPECT_EQ(menu(), (std::vector<std::string> { "status (off) Syncing", "folder:n2 " + fsi + "A" + pdi + ": Up to date", "folder:n1 " + fsi + "B" + pdi + ": Syncing",
                          "folder:n4 " + fsi + "D" + pdi + ": Removing", "---", "resume Resume", "open-folder Open folder", "open-app Open Tarvik Drive",
                          "choose Choose folders", "conflicts Review conflicts (3)", "refused Refused files (3)", "---",
                          "restart-update Restart to update to " + fsi + "2.0.0" + pdi, "quit Quit" }));
    EXPECT_EQ(m_host.tray_tooltip(), "Tarvik Drive \u2013 Syncing\nToday: \u2191 " + fsi + "1.5 KB" + pdi + " \u00b7 \u2193 " + fsi + "0 B" + pdi);
}

TEST_F(TrayTest, EmptyLabelsHideRefusedButNotConflictsAndTheTooltipKeepsOneLine)
{
    auto labels = english();
    labels.refused = "";
    labels.conflicts = "";
    labels.tooltip = "";
    labels.stats = "";
    set_labels(labels);
    auto row = drive("n1", "/d/A");
    // One conflict and one refused file give both entries a reason to show, so a missing entry can
    // only be due to its empty label.
    row.conflicts = 1;
    row.errors = { { "x", "too_large" } };
    m_services->set_status(status("up_to_date", { row }));
    refresh_tray(m_host, *m_services);
    auto lines = menu();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "conflicts "), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto const& line) { return line.starts_with("refused"); }), 0);
    // With title and stats both empty, the dash and the line break around the status text go as
    // well.
    EXPECT_EQ(m_host.tray_tooltip(), "Up to date");
}

TEST(TrayView, StateTableReadOnlyOverrideAndReasonTexts)
{
    struct Case {
        SyncStatusView status;
        TrayIconKind kind;
        std::string text;
    };
    auto labels = english();
    // Rows for the read-only cases. The reason "read_only" sets the text in each of them, but the
    // icon changes only for the states paused and not_synced. A syncing row beside the read-only
    // one keeps the Paused icon, and the state error keeps its own.
    auto read_only_row = drive("a", "/d/A", "paused", "read_only");
    auto up_to_date_row = drive("b", "/d/B");
    auto syncing_row = drive("c", "/d/C", "syncing", "user");
    // Some states share an icon but not a text: not_synced has the Paused icon and reads "Not
    // synced". Others share both, as removed and signed_out do.
    std::vector<Case> cases = {
        { status("starting"), TrayIconKind::Syncing, "Starting" },
        { status("up_to_date"), TrayIconKind::Synced, "Up to date" },
        { status("syncing"), TrayIconKind::Syncing, "Syncing" },
        { status("paused"), TrayIconKind::Paused, "Paused" },
        { status("offline"), TrayIconKind::Offline, "Offline" },
        { status("error"), TrayIconKind::Error, "Error" },
        { status("removed"), TrayIconKind::SignedOut, "Signed out" },
        { status("signed_out"), TrayIconKind::SignedOut, "Signed out" },
        { status("not_synced"), TrayIconKind::Paused, "Not synced" },
        { status("paused", {}, "read_only"), TrayIconKind::ReadOnly, "Read only" },
        { status("paused", { read_only_row, up_to_date_row }, "read_only"), TrayIconKind::ReadOnly, "Read only" },
        { status("not_synced", { read_only_row }, "read_only"), TrayIconKind::ReadOnly, "Read only" },
        { status("paused", { read_only_row, syncing_row }, "read_only"), TrayIconKind::Paused, "Read only" },
        { status("error", {}, "read_only"), TrayIconKind::Error, "Read only" },
        { status("up_to_date", {}, "update_required"), TrayIconKind::Synced, "Update required" },
    };
    for (auto const& c : cases) {
        auto view = tray_view(labels, c.status, std::nullopt);
        // The loop goes on after a failure, so the state and reason are printed to tell which case
        // it was.
        EXPECT_EQ(view.icon_kind, uint8_t(c.kind)) << c.status.state << "/" << c.status.reason;
        EXPECT_EQ(view.status_text, c.text) << c.status.state << "/" << c.status.reason;
    }
}

TEST(TrayView, DriveEntries)
{
    auto labels = english();
    // The folder "/" has no last part to take a name from. The entry of this team drive is made of
    // the organization and the drive name.
    auto team = drive("t", "/", "error");
    team.kind = "team";
    team.drive_name = "Design";
    EXPECT_EQ(drive_menu_entry(team, labels).second, fsi + "Acme \u2013 Design" + pdi + ": Error");
    EXPECT_EQ(drive_menu_entry(drive("x", "/d/{state}", "syncing"), labels).second, fsi + "Syncing" + pdi + ": Syncing");
    // A reason with a text of its own goes before the state: offline with update_required reads
    // "Update required".
    EXPECT_EQ(drive_menu_entry(drive("x", "/d/a_b", "offline", "update_required"), labels).second, fsi + "a_b" + pdi + ": Update required");
    // U+202E would reverse the text after it and is dropped from the name. The separator at the
    // end does not make the name empty.
    EXPECT_EQ(drive_menu_entry(drive("x", "/d/E\u202Evil/"), labels).second, fsi + "Evil" + pdi + ": Up to date");
    EXPECT_EQ(drive_menu_entry(drive("x", "/d/..", "syncing"), labels).second, fsi + "Acme" + pdi + ": Syncing");
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD and the menu text stays
    // valid.
    EXPECT_EQ(drive_menu_entry(drive("x", std::string("/d/bad\xff"), "syncing"), labels).second, fsi + "bad\uFFFD" + pdi + ": Syncing");
    // The first member is the bare namespace id. The menu puts "folder:" before it, and
    // handle_menu_event looks the drive up by what follows that prefix.
    EXPECT_EQ(drive_menu_entry(drive("x", "/d/A"), labels).first, "x");
}

TEST_F(TrayTest, MenuActions)
{
    m_services->set_drive_folder("known", "/home/u/Tarvik Drive/Docs");
    m_host.take_calls();
    // Five of the eight ids become service actions, with "restart-update" arriving as
    // "install-update". "folder:" without an id is treated like an unknown drive: the window comes
    // up at the choice of folders.
    for (auto const* id : { "quit", "pause", "resume", "check-updates", "restart-update", "status", "folder:", "unknown" })
        handle_menu_event(m_host, m_services.get(), id);
    EXPECT_EQ(m_services->actions(), (std::vector<std::string> { "quit", "pause", "resume", "check-updates", "install-update" }));
    EXPECT_EQ(m_host.take_calls(), (std::vector<std::string> { "window unminimize", "window show", "window focus", "emit app://navigate {\"route\":\"chooseSync\"}" }));

    handle_menu_event(m_host, m_services.get(), "choose");
    handle_menu_event(m_host, m_services.get(), "refused");
    handle_menu_event(m_host, m_services.get(), "conflicts");
    // Compared by prefix, so only the events count here; take_calls then clears the record for the
    // next group.
    EXPECT_EQ(m_host.calls_starting("emit"), (std::vector<std::string> { "emit app://navigate {\"route\":\"chooseSync\"}", "emit app://navigate {\"route\":\"sync\"}",
                                                  "emit app://navigate {\"route\":\"conflicts\"}" }));
    m_host.take_calls();
    handle_menu_event(m_host, m_services.get(), "open-app");
    handle_menu_event(m_host, m_services.get(), "open-folder");
    handle_menu_event(m_host, m_services.get(), "folder:known");
    handle_menu_event(m_host, m_services.get(), "folder:nobody");
    // Paths are opened as file URLs, with the space written as %20. A known drive opens its folder
    // without raising the window, while "folder:nobody" has none to open and leads to the choice
    // of folders.
    EXPECT_EQ(m_host.take_calls(), (std::vector<std::string> { "window unminimize", "window show", "window focus", "open file:///home/u/Tarvik%20Drive",
                                       "open file:///home/u/Tarvik%20Drive/Docs", "window unminimize", "window show", "window focus",
                                       "emit app://navigate {\"route\":\"chooseSync\"}" }));
    // Without the application's state nothing happens.
    handle_menu_event(m_host, nullptr, "quit");
    EXPECT_TRUE(m_host.take_calls().empty());
    // A primary click on the icon shows the window.
    m_host.activate_tray();
    EXPECT_EQ(m_host.take_calls(), (std::vector<std::string> { "window unminimize", "window show", "window focus" }));
}

TEST_F(TrayTest, AFailedMenuIsBuiltAgainAtTheNextRefresh)
{
    m_host.set_failure("tray.menu");
    m_host.take_calls();
    set_labels(english());
    EXPECT_EQ(menu().back(), "quit Quit Tarvik Drive") << "the menu it had stays";
    // The refresh ends at the failed menu, before it gets to the tooltip.
    EXPECT_TRUE(m_host.calls_starting("tray tooltip").empty());
    m_host.clear_failure("tray.menu");
    // Labels and status are the same as in the failed attempt. The menu is still set, so a menu
    // that failed must not be remembered as shown.
    refresh_tray(m_host, *m_services);
    EXPECT_EQ(menu().back(), "quit Quit");
    EXPECT_EQ(m_host.calls_starting("tray tooltip").size(), 1u);
}

TEST(Tray, ACreationFailureRegistersNoListener)
{
    test::FakeHost host;
    host.set_failure("tray.create", "no tray");
    auto services = std::make_shared<test::FakeShellServices>();
    auto result = init_tray(host, services, std::make_shared<NotificationState>());
    ASSERT_FALSE(result.has_value());
    // The host's own error text comes back to the caller unchanged.
    EXPECT_EQ(result.error().message(), "no tray");
    EXPECT_EQ(services->sync_listener_count(), 0u);
}

// The sync service publishes from its own thread, holding its listener lock, while the main thread
// chooses "pause" (whose publication needs that lock). The tray listener only queues its refresh,
// so both go on; a listener that waited for the main thread would hang here.
TEST_F(TrayTest, PauseChosenWhileAnotherThreadPublishesCompletes)
{
    set_labels(english());
    std::atomic<bool> stop { false };
    std::thread publisher([&] {
        uint64_t round = 0;
        while (!stop.load()) {
            // The row alternates between up_to_date (round 0) and syncing (round 1), so successive
            // publications differ and the refresh has something to change.
            auto row = drive("n1", "/d/A", round++ % 2 ? "syncing" : "up_to_date");
            m_services->set_status(status("syncing", { row }));
            m_services->publish_sync();
        }
    });
    // The time is checked between rounds. A run that is too slow stops early and then fails the
    // count of 200 actions below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
        handle_menu_event(m_host, m_services.get(), i % 2 ? "resume" : "pause");
        // This thread plays the main loop: the refreshes queued by the publisher run here, which
        // the check of off_main_thread_calls confirms.
        m_host.run_posted();
    }
    stop = true;
    publisher.join();
    // Runs after the join, when the publisher can post nothing more, so the queue must be empty
    // afterwards.
    m_host.run_posted();
    auto actions = m_services->actions();
    EXPECT_EQ(std::count_if(actions.begin(), actions.end(), [](auto const& a) { return a == "pause" || a == "resume"; }), 200);
    EXPECT_EQ(m_host.off_main_thread_calls(), 0u);
    EXPECT_EQ(m_host.posted_count(), 0u);
}

}
}
