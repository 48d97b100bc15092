/*
 * Serves the web client's files to browser pages and connects each page to the host commands and
 * the application. A page first opens its event stream and learns its id from the first message,
 * then posts calls that name that id. The thread handling a call routes it through the page's
 * PageCalls and sleeps on a Waiter until the reply fills it or the server stops. Events travel the
 * other way: they are queued per listening page and written out by that page's stream. m_lock
 * guards the server's shared state, and it is never held together with a page's or a waiter's own
 * lock.
 */
#include "tests/webclient/harness/harness_server.h"

#include <condition_variable>
#include <deque>
#include <glib.h>
#include <httplib.h>

#include "core/util/json.h"
#include "desktop/platform/host/page_bridge.h"
#include "desktop/platform/host/page_calls.h"
#include "tests/webclient/harness/harness_bridge.h"

namespace drive::harness {

namespace {

// Both names get special treatment while a status is scripted: deliver() holds the event back, and
// the invoke route answers the command itself.
constexpr std::string_view sync_status_event = "sync://status";
constexpr std::string_view sync_status_command = "sync_status";

// Calls carry at most this much (binary arguments as base64 included).
constexpr size_t longest_call = size_t(64) << 20;

// The view points into the request, so it must not outlive it. A missing header and an empty one
// both come back as an empty view.
std::string_view header(httplib::Request const& request, char const* name)
{
    auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string_view() : std::string_view(found->second);
}

// The request's path as the browser sent it: percent escapes still in place (answer_request
// decodes them once), no query or fragment.
std::string_view raw_path(httplib::Request const& request)
{
    // httplib's `path` is already decoded, so it serves only when there is no target. For
    // "/brand/mark.png?size=1#top" the cut is at index 15, which leaves "/brand/mark.png"; with
    // neither mark, npos keeps the whole text.
    std::string_view target = request.target.empty() ? std::string_view(request.path) : std::string_view(request.target);
    return target.substr(0, target.find_first_of("?#"));
}

std::string decode_base64(std::string const& text)
{
    // The length is passed on explicitly because decoded bytes may contain zeros: "AAEC" gives the
    // three bytes 0, 1, 2. GLib allocates the buffer, so it is copied and then released with
    // g_free.
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::string decoded(reinterpret_cast<char const*>(bytes), length);
    g_free(bytes);
    return decoded;
}

}

// Shared by m_pages, the stream's callbacks and requests in progress, so a page can leave the map
// while a call or a delivery still uses it.
struct HarnessServer::Page {
    Page(std::string page_id, std::shared_ptr<AccessTables const> tables, std::string version)
        : id(std::move(page_id))
        , calls(std::move(tables), std::move(version))
    {
    }
    std::string const id;
    PageCalls calls;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queued; // guarded by lock: stream messages not yet written
    bool closed = false;            // guarded by lock
};

// One call's answer, waited for by the request that carries the call.
struct HarnessServer::Waiter {
    // Owned jointly by the waiting request, m_waiters and the reply's callback. A reply that
    // arrives after the request gave up therefore still writes into a live object.
    std::mutex lock;
    std::condition_variable changed;
    std::optional<CallAnswer> answer; // guarded by lock
    bool abandoned = false;           // guarded by lock: the server is stopping

    // Notifies after the lock is released, so the woken request does not at once block on it
    // again.
    void fill(CallAnswer given)
    {
        {
            std::lock_guard guard(lock);
            answer = std::move(given);
        }
        changed.notify_all();
    }
};

// m_tables is an aliasing pointer with no owner: it points into `context` but does not keep it
// alive, which is one reason the context has to outlive the server.
HarnessServer::HarnessServer(GeneratedContext const& context, AppHost::CallHandler application, Say say, HarnessSettings settings)
    : m_context(context)
    , m_tables(std::shared_ptr<void>(), &context.access)
    , m_application(std::move(application))
    , m_settings(std::move(settings))
    , m_key(make_invoke_key())
    , m_host(std::move(say))
    , m_server(std::make_unique<httplib::Server>())
{
}

HarnessServer::~HarnessServer()
{
    // May follow an explicit stop(). The second run finds the thread already joined and skips the
    // join.
    stop();
}

Result<void> HarnessServer::start()
{
    // Each page holds one stream and the browser up to six connections per origin, each a
    // thread while it is open.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(96); };
    // An idle connection is closed soon, so that stopping never waits long for one.
    m_server->set_keep_alive_timeout(1);
    m_server->set_keep_alive_max_count(1000);
    // httplib refuses a larger body before the route's code sees it. Base64 turns 3 bytes into 4
    // characters, so 64 MiB of body leaves room for a little under 48 MiB of binary arguments.
    m_server->set_payload_max_length(longest_call);
    register_routes();
    if (m_settings.port == 0)
        m_port = m_server->bind_to_any_port(m_settings.address);
    else
        m_port = m_server->bind_to_port(m_settings.address, m_settings.port) ? m_settings.port : -1;
    // Both ways of binding report failure here as -1: bind_to_any_port returns it itself, and the
    // false of bind_to_port is turned into it above.
    if (m_port <= 0)
        return fail(CoreError::invalid_value("the harness could not listen on " + m_settings.address));
    // The port is settled before this thread exists, so origin() can read it from request threads
    // without a lock. The flag tells the loop below that listening returned, which would otherwise
    // look like a server that has not started yet.
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        m_listening_ended = true;
    });
    // A stop before the loop runs would be missed by the loop (and the join would wait for
    // ever): start returns once it runs.
    while (!m_server->is_running() && !m_listening_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The ended thread is still joinable at this point; stop(), which the destructor runs too,
    // joins it.
    if (m_listening_ended)
        return fail(CoreError::invalid_value("the harness stopped serving at once"));
    return {};
}

// The order matters. Streams and waiting calls are released first, because the join at the end
// waits for httplib's workers, and a worker asleep on a page or a waiter would keep it from
// returning.
void HarnessServer::stop()
{
    std::map<std::string, std::shared_ptr<Page>> pages;
    std::set<std::shared_ptr<Waiter>> waiters;
    {
        // The flag is set and the lists are copied under one lock. A page or call is thus either
        // in the copies and gets woken, or it arrives later, sees m_stopping and is refused with
        // 503.
        std::lock_guard guard(m_lock);
        m_stopping = true;
        pages = m_pages;
        waiters = m_waiters;
    }
    for (auto& [id, page] : pages) {
        {
            // Setting the flag under the page's lock keeps the wake-up from falling between the
            // stream's test of its condition and its going to sleep.
            std::lock_guard guard(page->lock);
            page->closed = true;
        }
        page->changed.notify_all();
    }
    for (auto const& waiter : waiters) {
        {
            std::lock_guard guard(waiter->lock);
            waiter->abandoned = true;
        }
        waiter->changed.notify_all();
    }
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string HarnessServer::origin() const
{
    // Compared character for character with the Origin header, so it carries no trailing slash.
    // Before start() the port in it is still 0.
    return "http://" + m_settings.address + ":" + std::to_string(m_port);
}

std::string HarnessServer::init_script() const
{
    return harness_init_script(m_key, origin());
}

size_t HarnessServer::pages() const
{
    std::lock_guard guard(m_lock);
    return m_pages.size();
}

void HarnessServer::deliver(std::string const& event, std::string const& payload_json)
{
    // The lock is released before deliver_to_pages, which takes m_lock itself; a std::mutex cannot
    // be locked twice by one thread.
    if (event == sync_status_event) {
        std::lock_guard guard(m_lock);
        if (m_scripted_status)
            return;
    }
    deliver_to_pages(event, payload_json);
}

void HarnessServer::deliver_to_pages(std::string const& event, std::string const& payload_json)
{
    // Pages are copied out so that m_lock is not held while each page is asked and locked. A page
    // that closes meanwhile stays alive through its pointer.
    std::vector<std::shared_ptr<Page>> pages;
    {
        std::lock_guard guard(m_lock);
        for (auto const& [id, page] : m_pages)
            pages.push_back(page);
    }
    std::string message;
    for (auto const& page : pages) {
        // The message is built at the first listener and reused for the others. The payload is
        // JSON text placed as a string inside the array, so line breaks in it are escaped and
        // cannot end the stream's data line early.
        if (!page->calls.listened(event))
            continue;
        if (message.empty())
            message = "data: " + write_json(OrderedJson::array({ event, payload_json })) + "\n\n";
        {
            std::lock_guard guard(page->lock);
            page->queued.push_back(message);
            // With the default limit of 4096, queueing message 4097 drops the oldest one, so a
            // page that stops reading costs bounded memory.
            while (page->queued.size() > m_settings.most_queued_events)
                page->queued.pop_front();
        }
        page->changed.notify_all();
    }
}

// httplib tries the handlers of a method in the order they were added, so the ".*" route has to
// stay last or it would swallow the other GET routes.
void HarnessServer::register_routes()
{
    auto& server = *m_server;

    server.Get(std::string(events_path), [this](httplib::Request const& request, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        if (!is_invoke_key(m_key, request.get_param_value("key"))) {
            response.status = 403;
            return;
        }
        std::shared_ptr<Page> page;
        {
            // The count is checked and the page added under one lock, so streams opening at the
            // same moment cannot exceed most_pages together.
            std::lock_guard guard(m_lock);
            if (m_stopping || m_pages.size() >= m_settings.most_pages) {
                response.status = 503;
                return;
            }
            // Ids count up from "1" and are not reused within a server, so a call that names a
            // page already gone finds nothing instead of a newer page.
            std::string id = std::to_string(m_next_page++);
            page = std::make_shared<Page>(id, m_tables, m_context.configuration.identity.version_text);
            // The page's name comes first, before any event can be queued.
            page->queued.push_back("event: page\ndata: " + id + "\n\n");
            m_pages.emplace(id, page);
        }
        auto check = m_settings.stream_check;
        // httplib calls the first function again and again, one write per call, until it returns
        // false or the write fails. The second runs when the response is over, however it ended.
        response.set_chunked_content_provider(
            "text/event-stream",
            [page, check](size_t, httplib::DataSink& sink) {
                std::string text;
                {
                    std::unique_lock guard(page->lock);
                    page->changed.wait_for(guard, check, [&] { return page->closed || !page->queued.empty(); });
                    if (page->closed)
                        return false;
                    // Everything queued goes out in one write. The text is gathered under the lock
                    // but written after it, so a slow connection does not hold up
                    // deliver_to_pages.
                    while (!page->queued.empty()) {
                        text += page->queued.front();
                        page->queued.pop_front();
                    }
                }
                // A comment when there is nothing to say: the write fails once the page is gone.
                if (text.empty())
                    text = ":\n\n";
                return sink.write(text.data(), text.size());
            },
            [this, page](bool) {
                {
                    // The two locks are taken one after the other, not nested. Once the page is
                    // out of the map, calls naming its id are refused, and its subscriptions go
                    // when the last pointer to it does.
                    std::lock_guard guard(page->lock);
                    page->closed = true;
                }
                std::lock_guard guard(m_lock);
                m_pages.erase(page->id);
            });
    });

    server.Post(std::string(invoke_path), [this](httplib::Request const& request, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        auto body = parse_json(request.body);
        if (!body || !body->is_object()) {
            response.status = 403;
            return;
        }
        // Gives nothing both for a missing field and for one that is not text, so a numeric key or
        // page is treated like an absent one.
        auto text = [&](char const* name) -> std::optional<std::string> {
            auto found = body->find(name);
            if (found == body->end() || !found->is_string())
                return std::nullopt;
            return found->get<std::string>();
        };
        // A call without the key gets no answer at all, as in the window: the transport answers
        // the page only on 200.
        if (!is_invoke_key(m_key, text("key").value_or(""))) {
            response.status = 403;
            return;
        }
        // Every answer built here goes out with status 200, rejections included; "kind" tells the
        // page which it is. Bytes stay behind in m_bytes, and the page gets an address to fetch
        // them from, to which it adds "/" and a part number.
        auto reply_with = [&](CallAnswer const& answer) {
            OrderedJson envelope = OrderedJson::object();
            if (answer.kind == CallAnswer::Kind::Bytes) {
                envelope["kind"] = "bytes";
                size_t size = answer.text.size();
                envelope["value"] = origin() + std::string(answers_path) + m_bytes.put(answer.text);
                envelope["size"] = size;
            } else {
                envelope["kind"] = answer.kind == CallAnswer::Kind::Json ? "json" : "error";
                envelope["value"] = answer.text;
            }
            response.set_content(write_json(envelope), "application/json");
        };

        std::shared_ptr<Page> page;
        {
            std::lock_guard guard(m_lock);
            if (auto found = m_pages.find(text("page").value_or("")); found != m_pages.end())
                page = found->second;
        }
        if (!page) {
            reply_with(CallAnswer { CallAnswer::Kind::Rejection, write_json(OrderedJson("the page's event stream is not open")) });
            return;
        }
        HostCall call;
        call.name = text("name").value_or("");
        // "raw" wins when both fields are present. A "body" is written back to JSON text, and a
        // call with neither gets an empty object as its arguments.
        if (auto raw = text("raw")) {
            call.body_kind = HostCall::BodyKind::Raw;
            call.body = decode_base64(*raw);
        } else if (auto found = body->find("body"); found != body->end()) {
            call.body = found->dump();
        } else {
            call.body = "{}";
        }
        // A request without an Origin header yields an empty view here and so is not local.
        bool local = header(request, "Origin") == origin();
        // The shortcut is for local calls. One from another origin goes on to route() and is
        // refused there, scripted status or not.
        if (local && call.name == sync_status_command) {
            std::optional<std::string> scripted;
            {
                std::lock_guard guard(m_lock);
                scripted = m_scripted_status;
            }
            if (scripted) {
                reply_with(CallAnswer { CallAnswer::Kind::Json, *scripted });
                return;
            }
        }

        auto waiter = std::make_shared<Waiter>();
        {
            // Tests m_stopping and registers the waiter under one lock, so stop() cannot miss a
            // call that is about to wait.
            std::lock_guard guard(m_lock);
            if (m_stopping) {
                response.status = 503;
                return;
            }
            m_waiters.insert(waiter);
        }
        {
            // The block ends this thread's own hold on the reply before the wait below. Were it
            // kept, a reply dropped by everyone else would not reject, and the wait would not end.
            auto reply = std::make_shared<CallReply>([waiter](CallAnswer answer) { waiter->fill(std::move(answer)); });
            page->calls.route(m_host, call, CallSource { "main", "main", local }, std::move(reply), m_application);
            // Whoever still holds the reply answers it; one dropped unanswered rejects the call.
        }
        std::optional<CallAnswer> answer;
        {
            std::unique_lock guard(waiter->lock);
            // The condition is tested before sleeping, so a reply given during route() is not
            // missed. An answer that came in along with the stop is still sent.
            waiter->changed.wait(guard, [&] { return waiter->answer.has_value() || waiter->abandoned; });
            answer = std::move(waiter->answer);
        }
        {
            std::lock_guard guard(m_lock);
            m_waiters.erase(waiter);
        }
        if (!answer) {
            response.status = 503;
            return;
        }
        reply_with(*answer);
    });

    server.Post("/__harness/sync-status", [this](httplib::Request const& request, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        auto body = parse_json(request.body);
        // Anything but an object with a text key leaves `key` empty and ends in the 403 below, so
        // the lookup of "status" only runs on an object.
        auto key = body && body->is_object() && body->contains("key") && (*body)["key"].is_string()
            ? (*body)["key"].get<std::string>()
            : std::string();
        if (!is_invoke_key(m_key, key)) {
            response.status = 403;
            return;
        }
        auto found = body->find("status");
        if (found == body->end() || !(found->is_object() || found->is_null())) {
            response.status = 400;
            return;
        }
        std::optional<std::string> scripted;
        if (found->is_object())
            scripted = found->dump();
        {
            // Stored before it is sent, so a page that reacts to the event by calling sync_status
            // already gets the scripted value. Null stores nothing and so clears the script.
            std::lock_guard guard(m_lock);
            m_scripted_status = scripted;
        }
        // Goes past deliver(), which would hold this event back now that a status is set.
        if (scripted)
            deliver_to_pages(std::string(sync_status_event), *scripted);
        response.status = 204;
    });

    // At most nine digits means a part of at most 999999999, which std::stoul can hold. A path of
    // another shape falls through to the files below. An absent Origin is let in because browsers
    // leave it off same-origin GETs.
    server.Get(R"(/__host/answers/([0-9a-f]{32})/([0-9]{1,9}))", [this](httplib::Request const& request, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        // Only the page's own origin reads an answer; another origin cannot even spend it.
        if (auto from = header(request, "Origin"); !from.empty() && from != origin()) {
            response.status = 404;
            return;
        }
        auto bytes = m_bytes.take(request.matches[1].str(), std::stoul(request.matches[2].str()));
        if (!bytes) {
            response.status = 404;
            return;
        }
        response.set_content(*bytes, "application/octet-stream");
    });

    server.Get(".*", [this](httplib::Request const& request, httplib::Response& response) {
        // Takes whatever GET the routes above did not match. The path is passed on still escaped,
        // since the answering code decodes it itself.
        WebAnswer answer = m_context.files->answer(raw_path(request), m_context.configuration.security_policy);
        response.status = answer.status;
        for (auto const& [name, value] : answer.headers)
            response.set_header(name.c_str(), value);
        response.set_content(answer.body, answer.content_type);
    });
}

}
