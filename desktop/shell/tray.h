#pragma once

// The tray icon: a picture of the aggregated sync state, a tooltip of two lines and a menu with
// one status line, one entry per drive and the quick actions. The texts come from the web client
// (tray_set_labels), in the user's language; until it sends them the tray shows its English
// texts, so the menu (with Quit) is there from the start even when the page never loads. The
// native side only picks texts by state and fills placeholders.
// Refreshed whenever the sync service or the updater publishes a status and whenever the labels
// change; the picture is replaced only when its kind changes and the menu and tooltip only when
// their content changes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/host/app_host.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/shell_services.h"
#include "desktop/shell/status_view.h"
#include "desktop/shell/tray_icon.h"
#include "desktop/shell/tray_labels.h"

namespace drive {

inline constexpr char const* tray_icon_id = "main";
inline constexpr uint32_t tray_picture_size = 32;

// The content of one menu and tooltip, kept to skip rebuilding an unchanged menu.
struct TrayView {
    std::string status_text;
    std::vector<std::pair<std::string, std::string>> drive_entries; // (namespace id, text), menu order
    std::string update_text;
    std::string tooltip;
    std::optional<std::string> conflicts_text;
    std::optional<std::string> refused_text;
    bool paused = false;
    bool update_ready = false;
    uint8_t icon_kind = 0;

    friend bool operator==(TrayView const&, TrayView const&) = default;
};

// The tray's one shared state. Its lock serialises refreshes and label changes: a refresh holds
// it from the picture to the end, so the stored view always describes the installed menu.
struct TrayState {
    static constexpr uint8_t no_icon_kind = 255;

    std::mutex lock;
    TrayLabels labels = english_tray_labels(); // guarded by lock; the page's since the first tray_set_labels
    std::optional<TrayView> view;     // guarded by lock; none at start and after a label change
    uint8_t icon_kind = no_icon_kind; // guarded by lock; the kind whose picture the tray shows

    // Set while a refresh waits in the main-thread queue, so a burst of publications queues one.
    std::atomic<bool> refresh_queued { false };
};

// Registers an empty TrayState, creates the tray, registers the four status listeners (tray on
// the sync service, tray on the updater, then the two notification listeners) and refreshes
// once. The host's error when the tray cannot be created; no listener is registered then.
// Main thread.
Result<void> init_tray(AppHost& host, std::shared_ptr<ShellServices> const& services, std::shared_ptr<NotificationState> const& notifications);

// The tray icon "main" with the Syncing picture; a primary click shows the main window.
Result<void> create_tray(AppHost& host);

// The body of "tray_set_labels": the overlay labels to the relay, the notification texts to the
// notifications, then the tray from the labels (when it exists). Main thread.
void tray_set_labels(AppHost& host, ShellServices& services, NotificationState& notifications, TrayLabels labels);

// Stores new labels and rebuilds; labels equal to the stored ones change nothing.
void apply_tray(TrayState& tray, AppHost& host, TrayLabels labels, SyncStatusView const& status, std::optional<std::string> const& ready_version);

// Recomputes the tray from the current statuses. Main thread.
void refresh_tray(AppHost& host, ShellServices& services);

// The status listeners' way to refresh: queues one refresh_tray on the main thread and returns
// at once. Publishers call it holding their listener lock, and the main thread may at that moment
// wait for that lock, so it must never wait itself.
void queue_tray_refresh(AppHost& host, std::weak_ptr<ShellServices> services);

// The picture when its kind changed; then the menu and the tooltip when the view changed. Main
// thread.
void rebuild_tray(TrayState& tray, AppHost& host, SyncStatusView const& status, std::optional<std::string> const& ready_version);

// The picture's kind for a status: by state, with the read-only override.
TrayIconKind tray_icon_kind(SyncStatusView const& status);

// The view of a status under the labels.
TrayView tray_view(TrayLabels const& labels, SyncStatusView const& status, std::optional<std::string> const& ready_version);

// The rows of the menu of a view.
std::vector<MenuEntry> tray_menu(TrayView const& view, TrayLabels const& labels);

// (namespace id, entry text) of one drive.
std::pair<std::string, std::string> drive_menu_entry(DriveStatusView const& drive, TrayLabels const& labels);

// The host's menu handler: acts on the chosen entry's id. Without services (before the
// application's state exists) nothing happens; failures are dropped.
void handle_menu_event(AppHost& host, ShellServices* services, std::string const& id);

}
