/*
 * Turns the sync and update statuses into the tray's picture, menu and tooltip, and turns a chosen
 * menu entry back into an action. The tray's status listeners only queue a refresh; the queued
 * task reads the current statuses, and rebuild_tray derives a view, compares it with the stored
 * one and calls the host only for differences. The stored labels, view and icon kind change only
 * under the lock of TrayState. The ids that tray_menu writes are the ones handle_menu_event
 * matches, so the two must change together.
 */
#include "desktop/shell/tray.h"

#include <algorithm>

#include <glib.h>

#include "desktop/platform/glib_handles.h"
#include "desktop/shell/label_text.h"
#include "desktop/shell/main_window.h"

namespace drive {

namespace {

struct StateRow {
    char const* state;
    TrayIconKind kind;
    std::string TrayLabels::*text;
};

// The first row doubles as the fallback of state_row, so "starting" has to stay on top.
constexpr StateRow state_rows[] = {
    { "starting", TrayIconKind::Syncing, &TrayLabels::starting },
    { "up_to_date", TrayIconKind::Synced, &TrayLabels::synced },
    { "syncing", TrayIconKind::Syncing, &TrayLabels::syncing },
    { "paused", TrayIconKind::Paused, &TrayLabels::paused },
    { "offline", TrayIconKind::Offline, &TrayLabels::offline },
    { "error", TrayIconKind::Error, &TrayLabels::error },
    { "removed", TrayIconKind::SignedOut, &TrayLabels::signed_out },
    { "signed_out", TrayIconKind::SignedOut, &TrayLabels::signed_out },
    { "not_synced", TrayIconKind::Paused, &TrayLabels::not_synced },
};

StateRow const& state_row(std::string const& state)
{
    for (auto const& row : state_rows)
        if (state == row.state)
            return row;
    return state_rows[0]; // the service writes only the nine states; anything else reads as starting
}

// The label of a state, unless the reason has its own.
std::string const& state_text(TrayLabels const& labels, std::string const& state, std::string const& reason)
{
    // A reason wins over the state: "paused" with the reason "read_only" reads as
    // labels.read_only, not labels.paused.
    if (reason == "update_required")
        return labels.update_required;
    if (reason == "read_only")
        return labels.read_only;
    // The result is a reference into `labels` and lives only as long as they do.
    return labels.*state_row(state).text;
}

// A folder as the file: address the opener takes; the path itself when it is not absolute.
std::string folder_uri(std::string const& folder)
{
    GCharHandle uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : folder;
}

TrayPicture picture_of(TrayIconKind kind)
{
    // Both dimensions must equal the size given to render_tray_icon, whose buffer holds exactly
    // size × size × 4 bytes, here 4096.
    return { tray_picture_size, tray_picture_size, render_tray_icon(kind, tray_picture_size) };
}

}

TrayIconKind tray_icon_kind(SyncStatusView const& status)
{
    TrayIconKind kind = state_row(status.state).kind;
    // The override needs the overall state and the overall reason together. One drive that is
    // neither read-only nor up to date, such as one in "error", keeps the Paused picture. With no
    // drives, all_of is true and the kind becomes ReadOnly.
    if ((status.state == "paused" || status.state == "not_synced") && status.reason == "read_only") {
        bool all_read_only = std::all_of(status.namespaces.begin(), status.namespaces.end(), [](DriveStatusView const& drive) {
            return drive.reason == "read_only" || drive.state == "up_to_date";
        });
        if (all_read_only)
            kind = TrayIconKind::ReadOnly;
    }
    return kind;
}

std::pair<std::string, std::string> drive_menu_entry(DriveStatusView const& drive, TrayLabels const& labels)
{
    std::string name = drive_label(drive);
    // Removal hides both state and reason. Either branch is a string inside `labels`, so the
    // reference binds without a copy.
    std::string const& state = drive.removing ? labels.removing : state_text(labels, drive.state, drive.reason);
    return { drive.namespace_id, fill_placeholders(labels.folder, { { "name", isolate_label(name) }, { "state", state } }) };
}

TrayView tray_view(TrayLabels const& labels, SyncStatusView const& status, std::optional<std::string> const& ready_version)
{
    TrayView view;
    view.icon_kind = static_cast<uint8_t>(tray_icon_kind(status));
    view.status_text = state_text(labels, status.state, status.reason);
    view.paused = status.paused;

    uint32_t conflicts = 0;
    uint64_t refused = 0;
    int64_t up = 0;
    int64_t down = 0;
    for (auto const& drive : status.namespaces) {
        // A removed drive gets no entry, yet its conflicts, refusals and bytes still count in the
        // totals below.
        if (drive.state != "removed")
            view.drive_entries.push_back(drive_menu_entry(drive, labels));
        conflicts += static_cast<uint32_t>(drive.conflicts);
        // Counts problems, not drives: two "too_large" and one "not_allowed" on one drive add 3.
        for (auto const& problem : drive.errors)
            if (problem.message == "too_large" || problem.message == "not_allowed")
                ++refused;
        up += drive.today_upload_bytes;
        down += drive.today_download_bytes;
    }
    // Sorts by the finished text, byte by byte. Drives with equal texts keep their order in the
    // status, so an unchanged status gives an equal view and rebuild_tray can skip the menu.
    std::stable_sort(view.drive_entries.begin(), view.drive_entries.end(), [](auto const& a, auto const& b) { return a.second < b.second; });

    // The label "T" and the status "Up to date" give "T – Up to date"; an empty label leaves the
    // status alone, without the dash.
    std::string title = labels.tooltip.empty() ? view.status_text : labels.tooltip + " \u2013 " + view.status_text;
    std::string stats = fill_placeholders(labels.stats, { { "up", isolate_label(format_bytes(up)) }, { "down", isolate_label(format_bytes(down)) } });
    view.tooltip = stats.empty() ? title : title + "\n" + stats;
    // With no conflicts the text stays unset, and tray_menu then leaves the row out.
    if (conflicts > 0)
        view.conflicts_text = fill_placeholders(labels.conflicts, { { "count", std::to_string(conflicts) } });
    // read_tray_labels leaves a missing text empty, so a page that sends no "refused" label gets
    // no row instead of a blank one.
    if (refused > 0 && !labels.refused.empty())
        view.refused_text = fill_placeholders(labels.refused, { { "count", std::to_string(refused) } });
    view.update_ready = ready_version.has_value();
    view.update_text = ready_version ? fill_placeholders(labels.restart_to_update, { { "version", isolate_label(*ready_version) } }) : labels.check_updates;
    return view;
}

std::vector<MenuEntry> tray_menu(TrayView const& view, TrayLabels const& labels)
{
    std::vector<MenuEntry> menu;
    // Eleven is the largest number of rows beside the drives: the status, two separators, pause or
    // resume, open-folder, open-app, choose, conflicts, refused, the update row and quit.
    menu.reserve(view.drive_entries.size() + 11);
    // No branch of handle_menu_event matches "status", so this row triggers no action.
    menu.push_back(MenuEntry::item("status", view.status_text, false));
    // The prefix keeps a namespace id from being mistaken for a fixed id such as "quit";
    // handle_menu_event cuts it off again.
    for (auto const& [namespace_id, text] : view.drive_entries)
        menu.push_back(MenuEntry::item("folder:" + namespace_id, text));
    menu.push_back(MenuEntry::separator());
    if (view.paused)
        menu.push_back(MenuEntry::item("resume", labels.resume));
    else
        menu.push_back(MenuEntry::item("pause", labels.pause));
    menu.push_back(MenuEntry::item("open-folder", labels.open_folder));
    menu.push_back(MenuEntry::item("open-app", labels.open_app));
    menu.push_back(MenuEntry::item("choose", labels.choose));
    if (view.conflicts_text)
        menu.push_back(MenuEntry::item("conflicts", *view.conflicts_text));
    if (view.refused_text)
        menu.push_back(MenuEntry::item("refused", *view.refused_text));
    menu.push_back(MenuEntry::separator());
    if (view.update_ready)
        menu.push_back(MenuEntry::item("restart-update", view.update_text));
    else
        menu.push_back(MenuEntry::item("check-updates", view.update_text));
    menu.push_back(MenuEntry::item("quit", labels.quit));
    return menu;
}

void rebuild_tray(TrayState& tray, AppHost& host, SyncStatusView const& status, std::optional<std::string> const& ready_version)
{
    // Returning here records nothing as shown, so a refresh after the tray exists still does the
    // full work.
    if (!host.has_tray(tray_icon_id))
        return;
    std::lock_guard lock(tray.lock);
    TrayIconKind kind = tray_icon_kind(status);
    // The initial value 255 matches no kind, so the first refresh sets the picture whatever the
    // status is.
    if (static_cast<uint8_t>(kind) != tray.icon_kind) {
        (void)host.tray_set_picture(tray_icon_id, picture_of(kind));
        tray.icon_kind = static_cast<uint8_t>(kind);
    }
    // The view carries the icon kind as well, so a new kind alone makes it differ and the menu is
    // set again.
    TrayView view = tray_view(tray.labels, status, ready_version);
    if (tray.view == view)
        return;
    if (!host.tray_set_menu(tray_icon_id, tray_menu(view, tray.labels)))
        return; // nothing applied; the next refresh builds the menu again
    (void)host.tray_set_tooltip(tray_icon_id, view.tooltip);
    tray.view = std::move(view);
}

void apply_tray(TrayState& tray, AppHost& host, TrayLabels labels, SyncStatusView const& status, std::optional<std::string> const& ready_version)
{
    {
        // The block releases the lock before rebuild_tray takes it again; std::mutex is not
        // recursive, so holding it across that call would deadlock.
        std::lock_guard lock(tray.lock);
        if (tray.labels == labels)
            return;
        tray.labels = std::move(labels);
        // Dropping the view forces the rebuild. Texts such as labels.pause go straight into the
        // menu and are not part of TrayView, so a change to them alone would otherwise compare as
        // equal.
        tray.view.reset();
    }
    rebuild_tray(tray, host, status, ready_version);
}

void tray_set_labels(AppHost& host, ShellServices& services, NotificationState& notifications, TrayLabels labels)
{
    // Both maps are used before `labels` is moved into apply_tray, and they take effect even when
    // there is no tray.
    services.set_overlay_labels(labels.overlay);
    notifications.set_texts(labels.notifications);
    auto tray = host.states().find<TrayState>();
    if (!tray)
        return;
    apply_tray(*tray, host, std::move(labels), services.sync_status(), services.ready_update_version());
}

void refresh_tray(AppHost& host, ShellServices& services)
{
    auto tray = host.states().find<TrayState>();
    if (!tray)
        return;
    rebuild_tray(*tray, host, services.sync_status(), services.ready_update_version());
}

void queue_tray_refresh(AppHost& host, std::weak_ptr<ShellServices> services)
{
    auto tray = host.states().find<TrayState>();
    // The exchange sets the flag and returns its old value in one step, so of several simultaneous
    // callers only the one that saw false posts a task.
    if (!tray || tray->refresh_queued.exchange(true))
        return;
    // The task holds the services weakly, so waiting in the queue does not keep them alive. It
    // holds the host by reference, so the host must outlive the task.
    host.post([&host, services = std::move(services), tray] {
        // Cleared before the status is read: a publication after this point queues a new refresh.
        tray->refresh_queued.store(false);
        if (auto held = services.lock())
            refresh_tray(host, *held);
    });
}

Result<void> create_tray(AppHost& host)
{
    // This picture is not recorded in TrayState::icon_kind, so the first rebuild_tray sets a
    // picture again, even for Syncing.
    TRY(host.tray_create(tray_icon_id, picture_of(TrayIconKind::Syncing)));
    host.set_tray_activate_handler([&host] { show_main_window(host); });
    return {};
}

Result<void> init_tray(AppHost& host, std::shared_ptr<ShellServices> const& services, std::shared_ptr<NotificationState> const& notifications)
{
    auto tray = std::make_shared<TrayState>();
    // refresh_tray and queue_tray_refresh look the state up here and do nothing without it, so it
    // is registered before either can run.
    host.states().manage(tray);
    TRY(create_tray(host));

    // The listeners are handed to the services themselves; a shared pointer captured in them could
    // keep the services alive through their own listeners.
    std::weak_ptr<ShellServices> weak = services;
    services->on_sync_status([&host, weak](SyncStatusView const&) { queue_tray_refresh(host, weak); });
    services->on_update_status([&host, weak](std::optional<std::string> const&) { queue_tray_refresh(host, weak); });
    // The notification listeners work on the published value within the publication, while the
    // tray's listeners ignore that value and read the current one later.
    services->on_sync_status([&host, weak, notifications](SyncStatusView const& status) {
        if (auto held = weak.lock())
            on_sync_status_notify(host, *held, *notifications, status);
    });
    services->on_update_status([&host, weak, notifications](std::optional<std::string> const& ready_version) {
        if (auto held = weak.lock())
            on_update_status_notify(host, *held, *notifications, ready_version);
    });
    // Refreshing after the listeners are registered leaves no gap: a status published in between
    // queues its own refresh.
    refresh_tray(host, *services);
    return {};
}

void handle_menu_event(AppHost& host, ShellServices* services, std::string const& id)
{
    if (services == nullptr)
        return;
    if (id == "quit")
        services->request_quit();
    else if (id == "pause")
        services->set_paused(true);
    else if (id == "resume")
        services->set_paused(false);
    else if (id == "choose")
        navigate(host, "chooseSync");
    else if (id == "refused")
        navigate(host, "sync");
    else if (id == "open-app")
        show_main_window(host);
    else if (id == "conflicts")
        navigate(host, "conflicts");
    else if (id == "open-folder")
        (void)host.open_uri(folder_uri(services->sync_folder()));
    else if (id == "check-updates")
        services->check_updates();
    else if (id == "restart-update")
        services->install_update();
    else if (id.size() >= 7 && id.starts_with("folder:")) {
        // The prefix is 7 characters long, so "folder:abc" asks for the drive "abc". A drive
        // without a folder leads to the same page as the "choose" entry.
        if (auto folder = services->drive_folder(id.substr(7)))
            (void)host.open_uri(folder_uri(*folder));
        else
            navigate(host, "chooseSync");
    }
}

}
