/*
 * Turns status changes and forwarded requests into desktop notifications. A status listener
 * compares the new status with the remembered one and updates that memory in the same locked step;
 * the resulting events are then filtered by their switches, given texts from the stored templates
 * and handed to the host. A forwarded request brings its own texts, which are cleaned, and its id,
 * which is checked against the recent ones. Both paths end in the same helper, which reports a
 * platform failure as an event.
 */
#include "desktop/shell/notifications.h"

#include "desktop/shell/label_text.h"
#include "desktop/sync/text.h"

namespace drive {

namespace {

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The code points that Unicode counts as white space. Zero-width ones such as U+200B are not among
// them and stay in the text.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The id limit counts bytes; the two caps count code points of the cleaned text.
constexpr size_t max_id_bytes = 64;
constexpr size_t title_cap = 120;
constexpr size_t body_cap = 300;

// Both reasons count as one condition, so a change from one to the other is no new turn to a full
// quota.
bool is_quota_reason(std::string const& reason)
{
    return reason == "quota_exceeded" || reason == "member_quota_exceeded";
}

struct KindTexts {
    char const* title;
    char const* body;
};

KindTexts kind_texts(NotificationEvent::Kind kind)
{
    switch (kind) {
    case NotificationEvent::Kind::Conflict:
        return { "conflictTitle", "conflictBody" };
    case NotificationEvent::Kind::Errors:
        return { "errorsTitle", "errorsBody" };
    case NotificationEvent::Kind::Quota:
        return { "quotaTitle", "quotaBody" };
    case NotificationEvent::Kind::Update:
        return { "updateTitle", "updateBody" };
    }
    return { "", "" };
}

bool switched_on(NotificationEvent::Kind kind, NotificationSwitches const& switches)
{
    switch (kind) {
    case NotificationEvent::Kind::Conflict:
        return switches.conflicts;
    case NotificationEvent::Kind::Errors:
        return switches.errors;
    case NotificationEvent::Kind::Quota:
        return switches.quota;
    case NotificationEvent::Kind::Update:
        return switches.updates;
    }
    return false;
}

// Shows one notification; a failure of the platform becomes the warning event.
bool show(AppHost& host, std::string const& title, std::string const& body)
{
    if (host.show_notification(title, body))
        return true;
    // The payload is JSON text, so the string carries its own quotes.
    host.emit("native-warning", "\"notification.show\"");
    return false;
}

}

void NotificationState::set_texts(std::map<std::string, std::string> texts)
{
    std::lock_guard lock(m_texts_lock);
    m_texts = std::move(texts);
}

// Returns a copy, so the caller can read it without the lock while set_texts replaces the
// original.
std::map<std::string, std::string> NotificationState::texts() const
{
    std::lock_guard lock(m_texts_lock);
    return m_texts;
}

std::string sanitize_notification_text(std::string_view text, size_t cap)
{
    std::u32string points = decode_utf8(text);
    std::u32string joined;
    joined.reserve(points.size());
    bool pending_space = false;
    for (char32_t c : points) {
        // Turned into a space before the test below, so a control character joins the white space
        // around it.
        if (is_control(c))
            c = U' ';
        if (is_white_space(c)) {
            // A run is only noted here and written once a visible character follows. Leading runs
            // leave the flag false and a trailing run is never written: " a\n\n b " becomes "a b".
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined.push_back(U' ');
            pending_space = false;
        }
        joined.push_back(c);
    }
    if (joined.size() > cap) {
        // The ellipsis takes the last place: with a cap of 120, 121 characters become 119 and the
        // ellipsis. A cap of 0 is handled apart because cap - 1 would wrap around.
        joined.resize(cap == 0 ? 0 : cap - 1);
        if (cap > 0)
            joined.push_back(U'\u2026');
    }
    return encode_utf8(joined);
}

std::optional<std::pair<std::string, std::string>> notification_gate(std::deque<std::string>& recent_ids, NotificationSwitches const& switches,
    std::string_view id, std::string_view title, std::string_view body)
{
    if (id.empty() || id.size() > max_id_bytes || !switches.server)
        return std::nullopt;
    for (auto const& recent : recent_ids)
        if (recent == id)
            return std::nullopt;
    // Cleaned before the id is recorded, so a refused blank title leaves the id free for a later
    // request.
    std::string clean_title = sanitize_notification_text(title, title_cap);
    if (clean_title.empty())
        return std::nullopt;
    // The oldest id goes before the new one is added, so the list never grows past the limit here.
    if (recent_ids.size() >= NotificationState::max_recent_ids)
        recent_ids.pop_front();
    recent_ids.emplace_back(id);
    return std::pair { std::move(clean_title), sanitize_notification_text(body, body_cap) };
}

std::vector<NotificationEvent> sync_notification_events(NotificationMemory& memory, SyncStatusView const& status)
{
    std::vector<NotificationEvent> events;
    if (status.state == "signed_out") {
        // Only the drives are forgotten; the last announced update version stays.
        memory.drives.clear();
        return events;
    }
    // A drive missing from the list keeps its memory, so it is compared with its old values when
    // it comes back.
    for (auto const& drive : status.namespaces) {
        if (drive.state == "removed" || drive.state == "not_synced") {
            memory.drives.erase(drive.namespace_id);
            continue;
        }
        DriveMemory next;
        next.conflicts = drive.total_conflicts;
        // A set of paths: several problems on one path count once.
        for (auto const& problem : drive.errors)
            next.error_paths.insert(problem.path);
        next.in_error = drive.state == "error";
        next.quota = is_quota_reason(drive.reason);

        auto found = memory.drives.find(drive.namespace_id);
        // The first report only becomes the baseline, so conflicts and errors that already existed
        // are not announced as new.
        if (found == memory.drives.end()) {
            memory.drives.emplace(drive.namespace_id, std::move(next));
            continue;
        }
        // `next` is copied in, not moved, because the comparisons below still read it. The memory
        // takes a lower count too: after 5, 4 and 6 the last step reports 2.
        DriveMemory previous = std::exchange(found->second, next);
        std::string label = drive_label(drive);
        // The test also keeps the unsigned subtraction from wrapping when the count has fallen.
        if (next.conflicts > previous.conflicts)
            events.push_back({ NotificationEvent::Kind::Conflict, label, next.conflicts - previous.conflicts, {} });
        bool new_path = false;
        for (auto const& path : next.error_paths)
            if (!previous.error_paths.contains(path)) {
                new_path = true;
                break;
            }
        // At most one event per drive and status. Its count is that of all current paths, not just
        // the new ones: "p" followed by "p" and "r" gives 2. A turn to "error" without paths gives
        // 1.
        if (new_path || (next.in_error && !previous.in_error))
            events.push_back({ NotificationEvent::Kind::Errors, label, next.error_paths.empty() ? 1 : next.error_paths.size(), {} });
        if (next.quota && !previous.quota)
            events.push_back({ NotificationEvent::Kind::Quota, label, 0, {} });
    }
    return events;
}

std::optional<NotificationEvent> update_notification_event(NotificationMemory& memory, std::optional<std::string> const& ready_version)
{
    if (!ready_version) {
        // Forgetting the version lets the same one be announced again if it becomes ready later.
        memory.last_update_version.reset();
        return std::nullopt;
    }
    if (memory.last_update_version == ready_version)
        return std::nullopt;
    memory.last_update_version = ready_version;
    return NotificationEvent { NotificationEvent::Kind::Update, {}, 0, *ready_version };
}

std::optional<std::pair<std::string, std::string>> notification_text(NotificationEvent const& event, std::map<std::string, std::string> const& texts)
{
    std::vector<std::pair<std::string_view, std::string>> values;
    switch (event.kind) {
    case NotificationEvent::Kind::Conflict:
    case NotificationEvent::Kind::Errors:
        values = { { "drive", isolate_label(event.drive) }, { "count", std::to_string(event.count) } };
        break;
    case NotificationEvent::Kind::Quota:
        values = { { "drive", isolate_label(event.drive) } };
        break;
    case NotificationEvent::Kind::Update:
        values = { { "version", isolate_label(event.version) } };
        break;
    }
    KindTexts keys = kind_texts(event.kind);
    auto title = texts.find(keys.title);
    if (title == texts.end() || title->second.empty())
        return std::nullopt;
    auto body = texts.find(keys.body);
    if (body == texts.end() || body->second.empty())
        return std::nullopt;
    return std::pair { fill_placeholders(title->second, values), fill_placeholders(body->second, values) };
}

void show_notification_events(AppHost& host, ShellServices& services, NotificationState& state, std::vector<NotificationEvent> const& events)
{
    if (events.empty())
        return;
    // Switches and texts are read once, so all events of this call are judged by the same
    // settings.
    NotificationSwitches switches = services.notification_switches();
    auto texts = state.texts();
    for (auto const& event : events) {
        // The memory has already moved on, so an event dropped here is not raised again when the
        // switch is turned on later.
        if (!switched_on(event.kind, switches))
            continue;
        auto text = notification_text(event, texts);
        if (!text)
            continue;
        show(host, text->first, text->second);
    }
}

void on_sync_status_notify(AppHost& host, ShellServices& services, NotificationState& state, SyncStatusView const& status)
{
    auto events = state.with_memory([&](NotificationMemory& memory) { return sync_notification_events(memory, status); });
    show_notification_events(host, services, state, events);
}

void on_update_status_notify(AppHost& host, ShellServices& services, NotificationState& state, std::optional<std::string> const& ready_version)
{
    auto event = state.with_memory([&](NotificationMemory& memory) { return update_notification_event(memory, ready_version); });
    if (event)
        show_notification_events(host, services, state, { *event });
}

bool notification_show(AppHost& host, ShellServices& services, NotificationState& state, std::string_view id, std::string_view title, std::string_view body)
{
    NotificationSwitches switches = services.notification_switches();
    // The check and the recording of the id happen under one lock, so two simultaneous requests
    // with the same id cannot both pass.
    auto shown = state.with_recent_ids([&](std::deque<std::string>& recent) { return notification_gate(recent, switches, id, title, body); });
    if (!shown)
        return false;
    // The id stays recorded even if this fails; a repeat with it is refused until newer ids push
    // it out.
    return show(host, shown->first, shown->second);
}

}
