// The notification calls: the account's own calls read and change the NotificationCenter's state
// under the caller's id; the development controls name the user as sign-in does.
#include "devservice/service.h"
#include "devservice/service_util.h"

namespace drive::dev {

// Takes m_lock itself and gives it back on return, so the development controls below call it
// before they turn to m_notifications. A name with no row becomes a 404 that travels up through
// the caller's TRY and ends as its reply.
Outcome<std::string> DevService::user_id_named(std::string_view name)
{
    std::lock_guard lock(m_lock);
    auto* statement = TRY(m_db.cached("SELECT id FROM users WHERE name = ?"));
    TRY(statement->bind_all(name));
    if (!TRY(statement->step()))
        return refuse(problem(404, "not_found", "no such user"));
    auto id = TRY(statement->column_text(0));
    // The statement comes from the database's cache and will be used again, so it is reset once
    // the id has been read, rather than left open on its row.
    statement->reset();
    return id;
}

// The user comes from the signed-in caller and not from the request, so a request cannot ask for
// someone else's list. The query values are passed on as the text that arrived.
Reply DevService::list_notifications(Caller const& caller, std::optional<std::string> const& organization,
    std::optional<std::string> const& filter, std::optional<std::string> const& limit)
{
    return m_notifications.list(caller.user_id.to_string(), organization, filter, limit);
}

Reply DevService::unread_notifications(Caller const& caller) { return m_notifications.unread(caller.user_id.to_string()); }

Reply DevService::mark_notification_read(Caller const& caller, std::string_view id, std::string_view body)
{
    return m_notifications.mark_read(caller.user_id.to_string(), id, body);
}

Reply DevService::read_all_notifications(Caller const& caller, std::string_view body)
{
    return m_notifications.read_all(caller.user_id.to_string(), body);
}

Reply DevService::notification_preferences(Caller const& caller) { return m_notifications.preferences(caller.user_id.to_string()); }

Reply DevService::notification_stream(Caller const& caller, std::string_view accept, std::optional<std::string> const& last_event_id)
{
    // A plain request (a link followed, a route check) gets an answer instead of an endless body.
    if (accept.find("text/event-stream") == std::string_view::npos)
        return problem(406, "not_acceptable", "the stream answers requests that accept text/event-stream");
    return m_notifications.open_stream(caller.user_id.to_string(), last_event_id);
}

// The "user" member is read here only to find the account; publish then receives the whole body,
// that member included.
Reply DevService::dev_publish_notification(std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "notification");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto user = TRY(field(fields->string("user")));
        auto id = TRY(user_id_named(user));
        return json_reply(201, TRY(m_notifications.publish(id, json)));
    });
}

// Does one of two things. With "refuse" it arranges for a stream of the user to be turned down and
// never reads "event" or "data"; without it, it sends the event.
Reply DevService::dev_stream_event(std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "stream event");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto id = TRY(user_id_named(TRY(field(fields->string("user")))));
        if (auto refusal = TRY(field(fields->optional_int64("refuse")))) {
            // Both ends are allowed: 400 and 599 pass, 399 and 600 do not. The check also keeps
            // the cast to int below from losing anything.
            if (*refusal < 400 || *refusal > 599)
                return refuse(problem(400, "bad_request", "refuse must be an error status"));
            auto retry_after = TRY(field(fields->optional_int64("retryAfter")));
            m_notifications.refuse_next_stream(id, int(*refusal), retry_after);
            return Reply(204, "");
        }
        auto event = TRY(field(fields->string("event")));
        // In the event-stream format a line break ends a field, so a name holding one would be
        // read as further fields.
        if (event.empty() || event.find_first_of("\r\n") != std::string::npos)
            return refuse(problem(400, "bad_request", "event must be one line of text"));
        auto data = TRY(field(fields->optional_string("data"))).value_or("");
        m_notifications.send(id, std::move(event), std::move(data));
        return Reply(204, "");
    });
}

// The user is resolved and both other fields are read before set_push runs, so a body that fails
// on one of them changes no preference.
Reply DevService::dev_set_notification_push(std::string_view body)
{
    return answer([&]() -> Outcome<Reply> {
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "preference");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto id = TRY(user_id_named(TRY(field(fields->string("user")))));
        auto type = TRY(field(fields->string("type")));
        auto push = TRY(field(fields->boolean("push")));
        m_notifications.set_push(id, type, push);
        return Reply(204, "");
    });
}

Reply DevService::dev_streams() { return m_notifications.open_streams(); }

}
