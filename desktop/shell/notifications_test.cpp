/*
 * Tests the notification code from the inside out. The text cleaning, the id gate, the status
 * comparisons and the template filling are called directly with values, and the memory or id list
 * they change is carried from one call to the next. The last two tests run the listeners and the
 * forwarded request against a fake host and compare its record of calls, which shows what reached
 * the platform and in which order.
 */
#include "desktop/shell/notifications.h"

#include <gtest/gtest.h>

#include "tests/support/fake_host.h"
#include "tests/support/fake_shell_services.h"

namespace drive {
namespace {

using Kind = NotificationEvent::Kind;
// U+2068 and U+2069, the Unicode marks that open and close a direction isolate; the expected texts
// have them around each drive label and version.
std::string const fsi = "\u2068";
std::string const pdi = "\u2069";

TEST(SanitizeNotificationText, Table)
{
    // The control character U+0007 becomes a space, and the mixed run of line feeds and spaces
    // shrinks to one.
    EXPECT_EQ(sanitize_notification_text("a\u0007b\n\n  c", 120), "a b c");
    // The no-break space, ideographic space, line separator and U+0085 all count as white space.
    EXPECT_EQ(sanitize_notification_text(" \t\u00a0\u3000x\u2028y\u0085 ", 120), "x y");
    EXPECT_EQ(sanitize_notification_text("\u0001\u0002 \u009f", 120), "");
    // One over the cap: 119 letters and the ellipsis make 120 again, while exactly 120 letters
    // stay whole.
    std::string title(121, 't');
    EXPECT_EQ(sanitize_notification_text(title, 120), std::string(119, 't') + "\u2026");
    EXPECT_EQ(sanitize_notification_text(std::string(120, 't'), 120), std::string(120, 't'));
    std::string body;
    // Each character here takes two bytes in UTF-8, so the 299 that remain show that the cap
    // counts characters, not bytes.
    for (int i = 0; i < 301; ++i)
        body += "\u00e9";
    std::string cut;
    for (int i = 0; i < 299; ++i)
        cut += "\u00e9";
    EXPECT_EQ(sanitize_notification_text(body, 300), cut + "\u2026");
}

TEST(NotificationGate, IdsSwitchesAndTheFifo)
{
    std::deque<std::string> recent;
    NotificationSwitches on;
    // 64 bytes is the longest id accepted; the next line tries 65.
    EXPECT_TRUE(notification_gate(recent, on, std::string(64, 'i'), "t", "b"));
    EXPECT_FALSE(notification_gate(recent, on, std::string(65, 'j'), "t", "b"));
    EXPECT_FALSE(notification_gate(recent, on, "", "t", "b"));
    EXPECT_FALSE(notification_gate(recent, on, std::string(64, 'i'), "t", "b")); // repeated
    EXPECT_FALSE(notification_gate(recent, on, "blank", " \u0007 ", "b"));      // empty title: not remembered
    // The same id passes now because the blank title above left it unrecorded. An empty body is no
    // reason to refuse.
    EXPECT_EQ(notification_gate(recent, on, "blank", "Real", ""), (std::pair<std::string, std::string> { "Real", "" }));
    NotificationSwitches off;
    off.server = false;
    EXPECT_FALSE(notification_gate(recent, off, "new", "t", "b"));
    // The id of 64 letters and "blank"; the refused requests added nothing.
    EXPECT_EQ(recent.size(), 2u);

    // With two ids already held, the first 498 fill the list to 500 and the last two push out the
    // two old ones, leaving "n0" to "n499".
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(notification_gate(recent, on, "n" + std::to_string(i), "t", "b"));
    EXPECT_EQ(recent.size(), 500u);
    // Accepting this id again pushes out "n0", so "n499", the newest before it, is still refused.
    EXPECT_TRUE(notification_gate(recent, on, std::string(64, 'i'), "t", "b")); // forgotten again
    EXPECT_FALSE(notification_gate(recent, on, "n499", "t", "b"));
}

// The folder "/d/X" gives the drive the label "X", which the expected events use.
DriveStatusView row(std::string id, uint64_t conflicts, std::vector<std::string> paths, std::string state = "syncing", std::string reason = "")
{
    DriveStatusView drive;
    drive.namespace_id = std::move(id);
    drive.organization_name = "Acme";
    drive.kind = "personal";
    drive.folder = "/d/X";
    drive.state = std::move(state);
    drive.reason = std::move(reason);
    drive.total_conflicts = conflicts;
    for (auto& path : paths)
        drive.errors.push_back({ path, "m" });
    return drive;
}

// `state` is the state of the whole status, apart from that of each drive row.
SyncStatusView with(std::vector<DriveStatusView> rows, std::string state = "syncing")
{
    SyncStatusView status;
    status.state = std::move(state);
    status.namespaces = std::move(rows);
    return status;
}

TEST(SyncNotificationEvents, BaselinesAndDiffs)
{
    // The steps share one memory, so each expectation depends on the steps before it; adding or
    // moving one changes what later steps compare with.
    struct Step {
        SyncStatusView status;
        std::vector<NotificationEvent> events;
    };
    auto conflict = [](uint64_t n) { return NotificationEvent { Kind::Conflict, "X", n, {} }; };
    auto errors = [](uint64_t n) { return NotificationEvent { Kind::Errors, "X", n, {} }; };
    NotificationEvent quota { Kind::Quota, "X", 0, {} };
    // The fall from 5 to 4 lowers the baseline, so 6 reports 2 and not 1. The two quota reasons
    // count as one, and only after "user" has ended that condition does the quota event come
    // again. The empty list leaves the count of 6 in memory, so 9 reports 3, and "z" is a new
    // path.
    std::vector<Step> steps = {
        { with({ row("a", 3, { "p", "q" }) }), {} },                 // baseline
        { with({ row("a", 5, { "p", "q" }) }), { conflict(2) } },
        { with({ row("a", 4, { "p", "q" }) }), {} },                 // down: the new baseline
        { with({ row("a", 6, { "p", "q" }) }), { conflict(2) } },
        { with({ row("a", 6, { "p" }) }), {} },                      // shrinking paths
        { with({ row("a", 6, { "p", "r" }) }), { errors(2) } },
        { with({ row("a", 6, {}, "error") }), { errors(1) } },       // turned to error
        { with({ row("a", 6, {}, "error") }), {} },
        { with({ row("a", 6, {}, "syncing", "quota_exceeded") }), { quota } },
        { with({ row("a", 6, {}, "syncing", "member_quota_exceeded") }), {} },
        { with({ row("a", 6, {}, "syncing", "user") }), {} },
        { with({ row("a", 6, {}, "syncing", "quota_exceeded") }), { quota } },
        { with({}), {} },                                            // absent drives keep their memory
        { with({ row("a", 9, { "z" }, "error", "quota_exceeded") }), { conflict(3), errors(1) } }, // still over quota
        { with({ row("a", 9, {}, "removed") }), {} },                // forgotten
        { with({ row("a", 12, {}) }), {} },                          // a new baseline
        { with({ row("a", 13, {}) }, "signed_out"), {} },            // forgets every drive
        { with({ row("a", 20, {}) }), {} },
        { with({ row("a", 20, {}, "not_synced") }), {} },
        { with({ row("a", 25, {}) }), {} },
    };
    NotificationMemory memory;
    // Set beforehand to show that the drive statuses, "signed_out" included, leave the update
    // version alone.
    memory.last_update_version = "1.0";
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(sync_notification_events(memory, steps[i].status), steps[i].events) << "step " << i;
    EXPECT_EQ(memory.last_update_version, "1.0");
}

TEST(UpdateNotificationEvent, OncePerReadyVersion)
{
    NotificationMemory memory;
    EXPECT_TRUE(update_notification_event(memory, "2.0"));
    EXPECT_FALSE(update_notification_event(memory, "2.0"));
    // A status without a ready version clears the memory, which is why the next line gets its
    // event for 2.0 again.
    EXPECT_FALSE(update_notification_event(memory, std::nullopt));
    EXPECT_EQ(update_notification_event(memory, "2.0"), (NotificationEvent { Kind::Update, {}, 0, "2.0" }));
}

TEST(NotificationText, TemplatesAndLabels)
{
    std::map<std::string, std::string> texts = { { "conflictTitle", "Conflicts in {drive}" }, { "conflictBody", "{drive}: {count}" },
        { "quotaTitle", "Full" }, { "quotaBody", "" }, { "updateTitle", "Update" }, { "updateBody", "Version {version} is ready" } };
    EXPECT_EQ(notification_text({ Kind::Conflict, "X", 2, {} }, texts), (std::pair<std::string, std::string> { "Conflicts in " + fsi + "X" + pdi, fsi + "X" + pdi + ": 2" }));
    // The "{count}" inside the label is filled as well, giving 2, and the direction override
    // U+202E is gone from the result.
    EXPECT_EQ(notification_text({ Kind::Conflict, "{count}\u202e", 2, {} }, texts)->second, fsi + "2" + pdi + ": 2");
    // The quota body is present but empty, and the error templates on the next line are missing;
    // both give no text.
    EXPECT_FALSE(notification_text({ Kind::Quota, "X", 0, {} }, texts));
    EXPECT_FALSE(notification_text({ Kind::Errors, "X", 1, {} }, texts));
    EXPECT_EQ(notification_text({ Kind::Update, {}, 0, "3.1" }, texts)->second, "Version " + fsi + "3.1" + pdi + " is ready");

    // The folder "/" has no last part to serve as a name, so the label joins the organization and
    // drive names; "/d/Name" below gives its last part instead.
    DriveStatusView team = row("t", 0, {});
    team.folder = "/";
    team.kind = "team";
    team.drive_name = "Design";
    EXPECT_EQ(drive_label(team), "Acme \u2013 Design");
    team.folder = "/d/Name";
    EXPECT_EQ(drive_label(team), "Name");
}

TEST(Notifications, ListenersShowOnlySwitchedOnKindsWithTexts)
{
    test::FakeHost host;
    test::FakeShellServices services;
    NotificationState state;
    state.set_texts({ { "conflictTitle", "C" }, { "conflictBody", "{count} in {drive}" }, { "errorsTitle", "E" }, { "errorsBody", "{count}" },
        { "updateTitle", "U" }, { "updateBody", "{version}" } });
    NotificationSwitches switches;
    switches.errors = false;
    services.set_switches(switches);
    // The first status is only the baseline. The second raises a conflict and an error event, and
    // the error is dropped by its switch. The repeated 2.0 raises nothing, so two calls remain.
    on_sync_status_notify(host, services, state, with({ row("a", 1, {}) }));
    on_sync_status_notify(host, services, state, with({ row("a", 2, { "p" }) }));
    on_update_status_notify(host, services, state, "2.0");
    on_update_status_notify(host, services, state, "2.0");
    EXPECT_EQ(host.take_calls(), (std::vector<std::string> { "notify C | 1 in " + fsi + "X" + pdi, "notify U | " + fsi + "2.0" + pdi }));

    // A refused show warns and the next event is still shown.
    host.set_failure("notification");
    // Only the conflict count is new: "p" entered the memory earlier although its notification was
    // switched off. The failed attempt is on record before the warning.
    on_sync_status_notify(host, services, state, with({ row("a", 3, { "p" }) }));
    EXPECT_EQ(host.take_calls(), (std::vector<std::string> { "notify C | 1 in " + fsi + "X" + pdi, "emit native-warning \"notification.show\"" }));
}

TEST(Notifications, ShowFromThePage)
{
    test::FakeHost host;
    test::FakeShellServices services;
    NotificationState state;
    // The title loses its trailing line feed, while the markup in the body passes unchanged.
    EXPECT_TRUE(notification_show(host, services, state, "id1", "Hello\n", "Body <b>&</b>"));
    EXPECT_FALSE(notification_show(host, services, state, "id1", "Hello", ""));
    host.set_failure("notification");
    // This id passes the gate and the platform refuses the notification, so the attempt appears
    // among the calls; the repeated "id1" above never got that far.
    EXPECT_FALSE(notification_show(host, services, state, "id2", "Again", ""));
    EXPECT_EQ(host.take_calls(), (std::vector<std::string> { "notify Hello | Body <b>&</b>", "notify Again | ", "emit native-warning \"notification.show\"" }));
    host.clear_failure("notification");
    EXPECT_FALSE(notification_show(host, services, state, "id2", "Again", "")); // remembered all the same
}

}
}
