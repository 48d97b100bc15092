/*
 * Keeps each user's notifications and a numbered log of events, and feeds that log to open
 * streams. Changes are made under one lock shared by all users; those that append an event then
 * signal the condition variable, which wakes the streams waiting in next(). A stream remembers the
 * last id it sent and picks up whatever the log holds beyond it, so nothing is queued per client.
 * Opening a stream raises the open count and destroying it lowers it again. Once shut down, the
 * center ends its streams and refuses new ones.
 */
#include "devservice/notification_center.h"

#include <algorithm>
#include <charconv>

#include "core/util/uuid.h"
#include "devservice/service_util.h"

namespace drive::dev {

namespace {

// The notification types a user has channels for, each on in every channel until changed.
constexpr std::string_view preference_types[] = {
    "item_shared", "items_shared", "team_drive_added", "storage_warning", "conflict", "broadcast", "comment", "comment_reply",
    "mention", "invitation", "role_changed", "member_removed", "files_received", "download_limit_reached", "link_edits",
};

// How long a stream waits for an event before it writes a keep-alive; a write is also how the
// server learns the client has gone.
constexpr auto keep_alive = std::chrono::milliseconds(500);

// Accepts the text only when all of it is a number from zero up. "12x" stops before the end, ""
// and "+5" do not parse, a value beyond int64_t reports an error, and "-1" is caught by the sign
// check.
std::optional<int64_t> parse_count(std::string_view text)
{
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// A value of another type becomes empty text, so the caller can treat a wrong type and an empty
// string alike.
std::string text_of(Json const& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// One event in the stream's wire form; a data text with line feeds becomes several data lines.
std::string wire_event(int64_t id, std::string const& event, std::string const& data)
{
    std::string text = "id: " + std::to_string(id) + "\nevent: " + event + "\n";
    size_t start = 0;
    // "two\nlines" gives "data: two" and "data: lines", which the client joins again with a line
    // feed. Empty data still gives one "data: " line, because the loop writes before it tests for
    // the end.
    while (true) {
        auto end = data.find('\n', start);
        text += "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // The blank line ends the event; without it a client would go on collecting fields.
    return text + "\n";
}

}

// The body of one stream answer, pulled piece by piece through next(). It refers to the center and
// locks its mutex even when destroyed, so the center must outlive it.
class NotificationCenter::Stream final : public ReplyStream {
public:
    Stream(NotificationCenter& center, std::string user, int64_t after)
        : m_center(center)
        , m_user(std::move(user))
        , m_after(after)
    {
    }

    // Undoes the increment made in open_stream. It takes m_lock, so the last reference to a stream
    // must not be dropped by code already holding that lock.
    ~Stream() override
    {
        std::lock_guard lock(m_center.m_lock);
        --m_center.m_open;
    }

    // Gives the next text to write, or nullopt to end the stream. It blocks for at most about one
    // keep-alive period, plus the time to get the lock.
    std::optional<std::string> next() override
    {
        std::unique_lock lock(m_center.m_lock);
        // Ids rise along the log, so looking at the newest event is enough.
        auto pending = [&] {
            auto const& events = m_center.m_users[m_user].events;
            return !events.empty() && events.back().id > m_after;
        };
        // The wait gives up the lock while sleeping, so publishers can get in. The condition
        // variable is shared by all users, and the predicate sends a stream back to sleep when the
        // new event was for someone else.
        if (!m_center.m_stopping && !pending())
            m_center.m_changed.wait_for(lock, keep_alive, [&] { return m_center.m_stopping || pending(); });
        // Stopping is tested before the log is read, so events not yet sent at shutdown are left
        // out.
        if (m_center.m_stopping)
            return std::nullopt;
        std::string text;
        // Everything pending goes out as one text, oldest first. m_after moves with each event, so
        // the next call starts behind the last one included.
        for (auto const& event : m_center.m_users[m_user].events) {
            if (event.id <= m_after)
                continue;
            text += wire_event(event.id, event.event, event.data);
            m_after = event.id;
        }
        // A line that starts with a colon is a comment in the event stream format, so clients
        // ignore it.
        return text.empty() ? std::string(": keep-alive\n\n") : text;
    }

private:
    NotificationCenter& m_center;
    std::string m_user;
    int64_t m_after; // guarded by m_center.m_lock: the last event id sent
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

// The caller must hold m_lock and signal m_changed afterwards, or waiting streams notice the event
// only when their wait runs out. Numbers are not reused when old events are dropped: after 250
// events the log holds ids 51 to 250.
void NotificationCenter::append_locked(User& user, std::string event, std::string data)
{
    user.events.push_back(Event { user.next_event++, std::move(event), std::move(data) });
    while (user.events.size() > kept_events)
        user.events.pop_front();
}

// Builds the whole item before locking and takes the lock only to store it. Optional fields of the
// wrong type are treated as absent; only a missing or empty type, or a description that cannot be
// read as fields, is refused.
Outcome<OrderedJson> NotificationCenter::publish(std::string const& user_id, Json const& description)
{
    auto fields = JsonFields::of(description, "notification");
    if (!fields)
        return refuse(bad_request(fields.error()));
    auto type = fields->string("type");
    if (!type || type->empty())
        return refuse(problem(400, "bad_request", "a notification needs a type"));
    OrderedJson item = OrderedJson::object();
    auto const* id = fields->optional("id");
    item["id"] = id && id->is_string() ? id->get<std::string>() : new_id().to_string();
    item["type"] = *type;
    auto const* event = fields->optional("event");
    item["event"] = event && event->is_string() ? event->get<std::string>() : *type;
    for (auto const* name : { "organizationId", "namespaceId" }) {
        auto const* value = fields->optional(name);
        item[name] = value && value->is_string() ? OrderedJson(value->get<std::string>()) : OrderedJson(nullptr);
    }
    auto const* data = fields->optional("data");
    // Going through text converts between the two JSON types; data that is not an object becomes
    // an empty one.
    item["data"] = data && data->is_object() ? OrderedJson::parse(data->dump()) : OrderedJson::object();
    item["createdAt"] = format_timestamp(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    item["read"] = false;

    // The event carries just enough to identify the notification. Its data stays in the stored
    // item, which list() returns.
    OrderedJson payload = OrderedJson::object();
    payload["id"] = item["id"];
    payload["organizationId"] = item["organizationId"];
    payload["type"] = item["type"];
    {
        std::lock_guard lock(m_lock);
        auto& user = m_users[user_id];
        // A notification published again under its id replaces the stored one (a redelivery).
        std::erase_if(user.notifications, [&](OrderedJson const& stored) { return stored["id"] == item["id"]; });
        // A redelivered notification therefore moves to the newest place and is unread again, even
        // if the earlier one had been read.
        user.notifications.push_back(item);
        append_locked(user, "notification", payload.dump());
    }
    // Signalled after the lock is released, so a woken stream need not wait for this thread to let
    // go.
    m_changed.notify_all();
    return item;
}

// Only the event log changes here; nothing is added to the user's notifications.
void NotificationCenter::send(std::string const& user, std::string event, std::string data)
{
    {
        std::lock_guard lock(m_lock);
        append_locked(m_users[user], std::move(event), std::move(data));
    }
    m_changed.notify_all();
}

// Holds one refusal per user: a second call before the next stream request replaces the first.
// Streams already open are not affected.
void NotificationCenter::refuse_next_stream(std::string const& user, int status, std::optional<int64_t> retry_after)
{
    std::lock_guard lock(m_lock);
    m_users[user].refusal = std::pair(status, retry_after);
}

void NotificationCenter::set_push(std::string const& user, std::string const& type, bool push)
{
    std::lock_guard lock(m_lock);
    m_users[user].push[type] = push;
}

Reply NotificationCenter::list(std::string const& user_id, std::optional<std::string> const& organization,
    std::optional<std::string> const& filter, std::optional<std::string> const& limit_text)
{
    int64_t limit = 30;
    if (limit_text) {
        auto value = parse_count(*limit_text);
        if (!value || *value == 0)
            return problem(400, "bad_request", "limit must be a positive integer");
        // Without a limit 30 items are returned; a request for 500 is cut to 100 rather than
        // refused.
        limit = std::min(*value, page_limit);
    }
    if (filter && *filter != "all" && *filter != "unread")
        return problem(400, "bad_request", "filter must be all or unread");
    bool unread_only = filter && *filter == "unread";
    OrderedJson items = OrderedJson::array();
    std::lock_guard lock(m_lock);
    auto const& stored = m_users[user_id].notifications;
    // Walks from the newest back. The limit counts items that passed the filters, so skipped ones
    // do not use it up. Without an organization, notifications that belong to none are listed too.
    for (auto it = stored.rbegin(); it != stored.rend() && int64_t(items.size()) < limit; ++it) {
        if (organization && (*it)["organizationId"] != *organization)
            continue;
        if (unread_only && (*it)["read"] == true)
            continue;
        items.push_back(*it);
    }
    return json_reply(200, OrderedJson { { "items", std::move(items) }, { "nextPageToken", nullptr } });
}

Reply NotificationCenter::unread(std::string const& user_id)
{
    OrderedJson organizations = OrderedJson::array();
    int64_t addressed = 0;
    std::lock_guard lock(m_lock);
    // A vector rather than a map, so organizations appear in the order of their oldest unread
    // notification. Unread items of A, A, B and one without an organization give A 2, B 1 and
    // addressed 1.
    std::vector<std::pair<std::string, int64_t>> counts;
    for (auto const& item : m_users[user_id].notifications) {
        if (item["read"] == true)
            continue;
        if (!item["organizationId"].is_string()) {
            ++addressed;
            continue;
        }
        auto organization = item["organizationId"].get<std::string>();
        auto found = std::find_if(counts.begin(), counts.end(), [&](auto const& entry) { return entry.first == organization; });
        if (found == counts.end())
            counts.emplace_back(organization, 1);
        else
            ++found->second;
    }
    for (auto const& [organization, count] : counts)
        organizations.push_back(OrderedJson { { "organizationId", organization }, { "unread", count } });
    return json_reply(200, OrderedJson { { "organizations", std::move(organizations) }, { "addressed", addressed } });
}

// Looks only among the user's own notifications, so another user's id answers 404. The value may
// also be false, which makes the notification unread again. A refused call appends no event.
Reply NotificationCenter::mark_read(std::string const& user_id, std::string_view id, std::string_view body)
{
    auto json = parse_body(body);
    if (!json)
        return json.error();
    auto const* read = json->is_object() && json->contains("read") ? &(*json)["read"] : nullptr;
    if (!read || !read->is_boolean())
        return problem(400, "bad_request", "read must be true or false");
    {
        std::lock_guard lock(m_lock);
        auto& user = m_users[user_id];
        auto found = std::find_if(user.notifications.begin(), user.notifications.end(), [&](auto const& item) { return item["id"] == id; });
        if (found == user.notifications.end())
            return problem(404, "not_found", "no such notification");
        (*found)["read"] = read->get<bool>();
        append_locked(user, "read", OrderedJson { { "id", std::string(id) } }.dump());
    }
    m_changed.notify_all();
    return Reply(204, "");
}

Reply NotificationCenter::read_all(std::string const& user_id, std::string_view body)
{
    auto json = parse_body(body);
    if (!json)
        return json.error();
    auto organization = json->is_object() && json->contains("organizationId") ? text_of((*json)["organizationId"]) : std::string();
    if (organization.empty())
        return problem(400, "bad_request", "organizationId is required");
    int64_t updated = 0;
    {
        std::lock_guard lock(m_lock);
        auto& user = m_users[user_id];
        for (auto& item : user.notifications) {
            // Items already read are left out of the count. Those without an organization hold
            // null, which never equals the text, so they stay as they are.
            if (item["organizationId"] == organization && item["read"] != true) {
                item["read"] = true;
                ++updated;
            }
        }
        // Sent even when nothing was updated.
        append_locked(user, "read", OrderedJson { { "organizationId", organization } }.dump());
    }
    m_changed.notify_all();
    return json_reply(200, OrderedJson { { "updated", updated } });
}

// Only push can differ from its default; the other settings are the same for every type. A push
// setting stored for a type outside the list has no effect on the answer.
Reply NotificationCenter::preferences(std::string const& user_id)
{
    OrderedJson types = OrderedJson::array();
    std::lock_guard lock(m_lock);
    auto const& push = m_users[user_id].push;
    for (auto type : preference_types) {
        auto changed = push.find(std::string(type));
        types.push_back(OrderedJson { { "type", type }, { "inApp", true }, { "email", true },
            { "push", changed == push.end() ? true : changed->second }, { "locked", false } });
    }
    return json_reply(200, OrderedJson { { "types", std::move(types) } });
}

Reply NotificationCenter::open_stream(std::string const& user_id, std::optional<std::string> const& last_event_id)
{
    std::lock_guard lock(m_lock);
    // Tested before the refusal is taken, so a request turned away at shutdown does not use it up.
    if (m_stopping)
        return problem(503, "unavailable", "the service is stopping");
    auto& user = m_users[user_id];
    // The exchange empties the stored refusal while reading it, so exactly one request is refused.
    if (auto refusal = std::exchange(user.refusal, std::nullopt)) {
        auto [status, retry_after] = *refusal;
        Reply reply = problem(status, status == 429 ? "too_many_requests" : "", "refused on request");
        if (retry_after)
            reply.headers.emplace_back("Retry-After", std::to_string(*retry_after));
        return reply;
    }
    // Without a known id the stream starts at the present; a known one replays what followed it.
    int64_t after = user.next_event - 1;
    // With events 1 and 2 logged, after starts at 2. A last id of "1" replays event 2, "0" replays
    // everything still kept, and "9" or "abc" is ignored, so the stream begins at the present.
    if (last_event_id) {
        auto value = parse_count(*last_event_id);
        if (value && *value <= after)
            after = *value;
    }
    // Counted under the same lock as the checks above; the destructor of the stream made below
    // takes it back.
    ++m_open;
    Reply reply(200, "", "text/event-stream");
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.stream = std::make_shared<Stream>(*this, user_id, after);
    return reply;
}

Reply NotificationCenter::open_streams()
{
    std::lock_guard lock(m_lock);
    return json_reply(200, OrderedJson { { "open", m_open } });
}

// The signal makes waiting streams end at once instead of at their next keep-alive. Nothing clears
// the flag, so a center cannot be started again.
void NotificationCenter::shut_down()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
}

}
