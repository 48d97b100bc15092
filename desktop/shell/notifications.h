#pragma once

// Desktop notifications from two sources: the service's own notifications that the web client
// forwards ("notification_show"), and those the native side raises when a drive gets new
// conflicts, new errors or a full quota, or an update is ready. Their texts come from the web
// client; nothing here is stored on disk.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/platform/host/app_host.h"
#include "desktop/shell/shell_services.h"
#include "desktop/shell/status_view.h"

namespace drive {

// What was seen of one drive at its previous status.
struct DriveMemory {
    uint64_t conflicts = 0; // all-time count
    std::set<std::string> error_paths;
    bool in_error = false;
    bool quota = false;

    friend bool operator==(DriveMemory const&, DriveMemory const&) = default;
};

struct NotificationMemory {
    std::optional<std::string> last_update_version;
    std::map<std::string, DriveMemory> drives; // by namespace id
};

// One notification to raise.
struct NotificationEvent {
    enum class Kind : uint8_t { Conflict, Errors, Quota, Update };
    Kind kind = Kind::Conflict;
    std::string drive; // the drive's label (Conflict, Errors, Quota)
    uint64_t count = 0; // Conflict, Errors
    std::string version; // Update

    friend bool operator==(NotificationEvent const&, NotificationEvent const&) = default;
};

// Three parts, each behind its own lock; none is held while another is taken, and the platform
// is never called with one held.
class NotificationState {
public:
    static constexpr size_t max_recent_ids = 500;

    // Replaces the notification texts whole.
    void set_texts(std::map<std::string, std::string> texts);
    std::map<std::string, std::string> texts() const;

    // Runs `use` on the memory under its lock.
    template<typename Use>
    auto with_memory(Use&& use)
    {
        std::lock_guard lock(m_memory_lock);
        return use(m_memory);
    }
    // Runs `use` on the recent ids under their lock.
    template<typename Use>
    auto with_recent_ids(Use&& use)
    {
        std::lock_guard lock(m_recent_lock);
        return use(m_recent_ids);
    }

private:
    mutable std::mutex m_texts_lock;
    std::map<std::string, std::string> m_texts; // guarded by m_texts_lock
    std::mutex m_memory_lock;
    NotificationMemory m_memory; // guarded by m_memory_lock
    std::mutex m_recent_lock;
    std::deque<std::string> m_recent_ids; // guarded by m_recent_lock; oldest first
};

// Control characters (U+0000..U+001F, U+007F..U+009F) become spaces, runs of white space one
// space, ends trimmed; more than `cap` characters become the first cap − 1 and "…".
std::string sanitize_notification_text(std::string_view text, size_t cap);

// Decides one forwarded notification: an id of 1 to 64 bytes, the server switch on, an id not
// among the recent ones, a title that is not empty once cleaned (120 characters). The accepted
// id is remembered (the oldest forgotten past 500); the body is cleaned to 300 characters.
std::optional<std::pair<std::string, std::string>> notification_gate(std::deque<std::string>& recent_ids, NotificationSwitches const& switches,
    std::string_view id, std::string_view title, std::string_view body);

// The events one sync status raises against the memory, which it updates: new conflicts, a new
// error path or a turn to "error", and a turn to a full quota, per drive in list order. A drive's
// first report, "signed_out" (which forgets every drive), and "removed" or "not_synced" (which
// forget that drive) raise nothing.
std::vector<NotificationEvent> sync_notification_events(NotificationMemory& memory, SyncStatusView const& status);

// The event of an update status: one per ready version, until a status without one.
std::optional<NotificationEvent> update_notification_event(NotificationMemory& memory, std::optional<std::string> const& ready_version);

// The title and body of an event from the texts ("conflictTitle", "conflictBody", ...), with
// {drive}, {count} and {version} filled; nothing when either template is missing or empty.
std::optional<std::pair<std::string, std::string>> notification_text(NotificationEvent const& event, std::map<std::string, std::string> const& texts);

// Shows the events whose switch is on and whose texts exist. A failure of the platform sends
// "native-warning" "notification.show" and goes on.
void show_notification_events(AppHost& host, ShellServices& services, NotificationState& state, std::vector<NotificationEvent> const& events);

// The two status listeners.
void on_sync_status_notify(AppHost& host, ShellServices& services, NotificationState& state, SyncStatusView const& status);
void on_update_status_notify(AppHost& host, ShellServices& services, NotificationState& state, std::optional<std::string> const& ready_version);

// The body of "notification_show": true when the notification was shown.
bool notification_show(AppHost& host, ShellServices& services, NotificationState& state, std::string_view id, std::string_view title, std::string_view body);

}
