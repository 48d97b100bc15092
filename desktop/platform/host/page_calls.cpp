/*
 * Answers the calls a page makes to the native side. route asks the access tables first, then
 * refuses the call, hands it to the application's handler or runs one of the few host commands
 * here. The subscriptions made by listen and unlisten are kept per event name behind m_lock, and
 * listened tells whether an event has any. Commands check their arguments before they act, and a
 * failed check becomes the text the reply is rejected with.
 */
#include "desktop/platform/host/page_calls.h"

#include "core/util/json.h"

namespace drive {

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view why)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// The call's arguments as a JSON object, or the text that refuses it.
std::expected<Json, std::string> arguments(HostCall const& call, std::string_view command, std::string_view first_key)
{
    // A raw body has no named arguments, so it is refused under the first key the command needs.
    if (call.body_kind != HostCall::BodyKind::Json)
        return std::unexpected(invalid_args(command, first_key, "the arguments are not a JSON object"));
    auto body = parse_json(call.body);
    if (!body || !body->is_object())
        return std::unexpected(invalid_args(command, first_key, "the arguments are not a JSON object"));
    return std::move(*body);
}

std::expected<std::string, std::string> text_argument(Json const& body, std::string_view command, std::string_view key)
{
    auto found = body.find(std::string(key));
    // A null value counts as missing, not as a wrong type.
    if (found == body.end() || found->is_null())
        return std::unexpected(invalid_args(command, key, "missing required key " + std::string(key)));
    if (!found->is_string())
        return std::unexpected(invalid_args(command, key, "invalid type, expected a string"));
    return found->get<std::string>();
}

}

std::string not_implemented_message(std::string_view name)
{
    return "Command " + std::string(name) + " is not implemented here";
}

bool is_event_name(std::string_view name)
{
    // Names have 1 to 256 characters, and only ASCII letters, digits and - / : _ pass: "sync:done"
    // is a name, "sync.done" is not.
    if (name.empty() || name.size() > 256)
        return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

// Null tables are replaced by empty ones, so route can use m_tables without a check.
PageCalls::PageCalls(std::shared_ptr<AccessTables const> tables, std::string version)
    : m_tables(tables ? std::move(tables) : std::make_shared<AccessTables const>())
    , m_version(std::move(version))
{
}

void PageCalls::route(AppHost& host, HostCall const& call, CallSource source, std::shared_ptr<CallReply> reply, AppHost::CallHandler const& application)
{
    // The decision rests on the name and on where the call came from; the body is not looked at
    // before access is settled.
    auto decision = m_tables->check_access(call.name, source.window, source.webview, source.local);
    switch (decision.kind) {
    case AccessDecision::Kind::Refused:
        reply->reject(not_allowed_message(call.name));
        return;
    case AccessDecision::Kind::Application:
        // The handler shares ownership of the reply, so it can keep it beyond this call. When it
        // returns false, or there is no handler, the command counts as unknown and is rejected
        // here.
        if (!application || !application(call, reply))
            reply->reject(command_not_found_message(call.name));
        return;
    case AccessDecision::Kind::HostCommand:
        // A reference is enough, because each host command answers before it returns.
        host_command(host, decision, call, *reply);
        return;
    }
}

// Reached only after the tables named a module and command. One that they know but that has no
// branch here is rejected as not implemented, so the page still gets an answer.
void PageCalls::host_command(AppHost& host, AccessDecision const& decision, HostCall const& call, CallReply& reply)
{
    if (decision.module == "core:app" && decision.command == "version")
        reply.resolve_json(write_json(OrderedJson(m_version)));
    else if (decision.module == "core:event" && decision.command == "listen")
        listen(call, reply);
    else if (decision.module == "core:event" && decision.command == "unlisten")
        unlisten(call, reply);
    else if (decision.module == "opener" && decision.command == "open_url")
        open_url(host, decision, call, reply);
    else
        reply.reject(not_implemented_message(call.name));
}

void PageCalls::listen(HostCall const& call, CallReply& reply)
{
    auto body = arguments(call, "listen", "event");
    if (!body) {
        reply.reject(body.error());
        return;
    }
    auto event = text_argument(*body, "listen", "event");
    if (!event) {
        reply.reject(event.error());
        return;
    }
    // Checked before anything is stored, so m_listeners never gets a malformed name.
    if (!is_event_name(*event)) {
        reply.reject(invalid_args("listen", "event", "not an event name"));
        return;
    }
    uint64_t id;
    {
        std::lock_guard lock(m_lock);
        // The limit covers the subscriptions of all events together, which is why a separate count
        // is kept. Check and insertion share one lock, so two calls at once cannot both take the
        // last place.
        if (m_listener_count >= most_listeners) {
            reply.reject("too many event listeners");
            return;
        }
        id = m_next_listener++;
        m_listeners[*event].insert(id);
        ++m_listener_count;
    }
    // The page gets the id as a JSON number and sends it back as eventId to unlisten. The lock is
    // already released when the reply goes out.
    reply.resolve_json(std::to_string(id));
}

void PageCalls::unlisten(HostCall const& call, CallReply& reply)
{
    auto body = arguments(call, "unlisten", "event");
    if (!body) {
        reply.reject(body.error());
        return;
    }
    auto event = text_argument(*body, "unlisten", "event");
    if (!event) {
        reply.reject(event.error());
        return;
    }
    auto id = body->find("eventId");
    // Negative numbers, fractions and strings are refused, so the conversion to uint64_t below
    // cannot change the value.
    if (id == body->end() || !id->is_number_unsigned()) {
        reply.reject(invalid_args("unlisten", "eventId", "expected a subscription id"));
        return;
    }
    {
        std::lock_guard lock(m_lock);
        auto found = m_listeners.find(*event);
        // The count goes down only when an id was really removed under this event; a repeated or
        // unknown id must leave it alone, or it would drift from the sets.
        if (found != m_listeners.end() && found->second.erase(id->get<uint64_t>()) == 1) {
            --m_listener_count;
            // An event without subscriptions loses its entry, because listened looks only for the
            // name.
            if (found->second.empty())
                m_listeners.erase(found);
        }
    }
    // An unknown id is answered like a removed one, so unsubscribing twice is no error.
    reply.resolve_json("null");
}

void PageCalls::open_url(AppHost& host, AccessDecision const& decision, HostCall const& call, CallReply& reply)
{
    auto body = arguments(call, "open_url", "url");
    if (!body) {
        reply.reject(body.error());
        return;
    }
    auto url = text_argument(*body, "open_url", "url");
    if (!url) {
        reply.reject(url.error());
        return;
    }
    // The scope is the whole check: only an address one allow pattern matches (and no deny
    // pattern) is handed to the system. A control character never belongs in an address.
    bool plain = url->find_first_of(std::string_view("\0\r\n\t", 4)) == std::string::npos;
    // Without a scope in the decision nothing may be opened.
    if (!plain || decision.scope == nullptr || !scope_allows(*decision.scope, "url", *url)) {
        reply.reject("Not allowed to open url " + *url);
        return;
    }
    // Passing the scope is not yet success: when the host cannot open the address, the page gets
    // the host's error text.
    if (auto opened = host.open_uri(*url); !opened) {
        reply.reject(opened.error().to_string());
        return;
    }
    reply.resolve_json("null");
}

bool PageCalls::listened(std::string_view event) const
{
    std::lock_guard lock(m_lock);
    return m_listeners.contains(event);
}

void PageCalls::forget_listeners()
{
    std::lock_guard lock(m_lock);
    // Sets and count are cleared together under the lock. m_next_listener keeps running, so a late
    // unlisten with an old id cannot hit a new subscription.
    m_listeners.clear();
    m_listener_count = 0;
}

}
