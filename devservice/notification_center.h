#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "devservice/wire.h"

namespace drive::dev {

// The users' notifications, their push preferences and their event streams, in memory: a
// restart of the service forgets them, like a real service's delivery queue would not, which
// the development service does not need. Users are named by their id text. Thread-safe.
//
// Each user's stream events are numbered from 1; a stream opened with "Last-Event-ID" n first
// sends the kept events after n. Only the newest `kept_events` of each user are kept.
class NotificationCenter {
public:
    static constexpr size_t kept_events = 200;
    // The most notifications one list answer holds.
    static constexpr int64_t page_limit = 100;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(NotificationCenter const&) = delete;
    NotificationCenter& operator=(NotificationCenter const&) = delete;

    // Stores a notification of `user` and sends it as a "notification" event. `description`: {"type",
    // "event"?, "id"?, "organizationId"?, "namespaceId"?, "data"?}; "event" defaults to the
    // type, "id" to a new one. Answers the stored notification.
    Outcome<OrderedJson> publish(std::string const& user, Json const& description);
    // Sends one event as it is ("reconnect", "reauth", "session_ended", "read", ...).
    void send(std::string const& user, std::string event, std::string data);
    // The user's next stream request is answered `status` (429, say) instead, with Retry-After
    // when given.
    void refuse_next_stream(std::string const& user, int status, std::optional<int64_t> retry_after);
    void set_push(std::string const& user, std::string const& type, bool push);

    Reply list(std::string const& user, std::optional<std::string> const& organization, std::optional<std::string> const& filter,
        std::optional<std::string> const& limit);
    Reply unread(std::string const& user);
    Reply mark_read(std::string const& user, std::string_view id, std::string_view body);
    Reply read_all(std::string const& user, std::string_view body);
    Reply preferences(std::string const& user);
    // The stream answer, or its refusal. `last_event_id` is the header's text, when sent.
    Reply open_stream(std::string const& user, std::optional<std::string> const& last_event_id);

    // {"open": n}: streams whose clients are still connected (as far as the last keep-alive knew).
    Reply open_streams();
    // Ends every stream now and refuses new ones.
    void shut_down();

private:
    struct Event {
        int64_t id = 0;
        std::string event;
        std::string data;
    };
    struct User {
        std::vector<OrderedJson> notifications; // newest last
        std::deque<Event> events;
        int64_t next_event = 1;
        std::unordered_map<std::string, bool> push; // type -> push, when changed
        std::optional<std::pair<int, std::optional<int64_t>>> refusal;
    };
    class Stream;
    friend class Stream;

    void append_locked(User& user, std::string event, std::string data);

    std::mutex m_lock;
    std::condition_variable m_changed; // signalled after each new event and at shutdown
    std::unordered_map<std::string, User> m_users; // guarded by m_lock
    int64_t m_open = 0;                             // guarded by m_lock
    bool m_stopping = false;                        // guarded by m_lock
};

}
