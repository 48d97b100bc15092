/*
 * Builds the WebKitGTK view that shows the application's page and connects it to the host. Content
 * comes through a custom URI scheme, served by Impl::serve. A call from the page enters at
 * receive_call, is matched against the view's key, goes through PageCalls::route, and its answer
 * returns by way of host.post to answer_call. Binary answers are parked in PendingAnswers, and the
 * page fetches them over the same scheme through serve_answer. Events go the other way, through
 * deliver, and only to a subscribed page of the application's origin. Navigations and downloads
 * are decided here too.
 */
#include "desktop/platform/host/page_view.h"

#include <deque>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "core/util/json.h"
#include "desktop/platform/glib_handles.h"
#include "desktop/platform/host/download_names.h"
#include "desktop/platform/host/page_bridge.h"
#include "desktop/platform/host/page_calls.h"
#include "desktop/platform/host/pending_answers.h"

namespace drive {

namespace {

constexpr char const* embedded_scheme = "app";
// Where the page fetches a binary answer: this path, then the answer's token.
constexpr std::string_view answer_path = "/.drive-answer/";
// The name under which place_download attaches the reserved path to a download, and
// on_download_failed finds it again.
constexpr char const* download_path_key = "drive-download-path";
// Calls that came without the key are held unanswered (an answer, even a refusal, would tell the
// sender something); past this many the oldest is let go.
constexpr size_t most_held_calls = 64;

// Error values travel to the page as JSON text, so a plain message made here is encoded first.
std::string json_string(std::string const& text)
{
    return write_json(OrderedJson(text));
}

// Ends a scheme request as not found. WebKit does not take over the error, so it is freed here.
void finish_with_error(WebKitURISchemeRequest* request, char const* why)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Owns one reference to a reply for as long as the call is held. It can be moved but neither
// copied nor assigned, so a reference has a single owner; the deque only adds at the back, removes
// at the front or clears.
struct HeldReply {
    WebKitScriptMessageReply* reply;
    explicit HeldReply(WebKitScriptMessageReply* held)
        : reply(webkit_script_message_reply_ref(held))
    {
    }
    // The source is left null, so its destructor does not give the reference back a second time.
    HeldReply(HeldReply&& other) noexcept
        : reply(std::exchange(other.reply, nullptr))
    {
    }
    HeldReply& operator=(HeldReply&&) = delete;
    ~HeldReply()
    {
        if (reply != nullptr)
            webkit_script_message_reply_unref(reply);
    }
};

}

// The state behind a PageView. Its address is handed to the WebKit callbacks as user data, so it
// sits on the heap and must not move.
struct PageView::Impl {
    AppHost& host;
    PageViewSettings settings;
    ApplicationCalls application;
    // Made once and fixed for the life of the view: the page's bridge script is built with it, and
    // receive_call compares each message against it.
    std::string const key = make_invoke_key();
    // Used while the host has no PageCalls of its own: nothing granted.
    std::shared_ptr<PageCalls> const ungranted = std::make_shared<PageCalls>(nullptr, "");

    WebKitWebsiteDataManager* data_manager = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitWebView* view = nullptr; // null once its window is gone
    PendingAnswers answers;        // binary answers the page has yet to fetch
    std::deque<HeldReply> held;    // keyless calls, never answered

    // Members are initialised in the order they are declared. answers reads
    // settings.answer_part_size, so settings has to stay declared before it; page_settings itself
    // has been moved from by then.
    Impl(AppHost& owner, PageViewSettings page_settings, ApplicationCalls calls)
        : host(owner)
        , settings(std::move(page_settings))
        , application(std::move(calls))
        , answers(std::chrono::seconds(60), settings.answer_part_size)
    {
        // Replaces whatever origin the caller set, so decide_navigation works with the same origin
        // that serve and the bridge scripts use.
        settings.navigation.app_origin = std::string(app_origin);
    }

    std::shared_ptr<PageCalls> calls() const
    {
        // Looked up at every use, so a PageCalls registered after the view was built is picked up.
        // Returning a shared_ptr keeps the object alive while it is being used.
        auto registered = host.states().find<PageCalls>();
        return registered ? registered : ungranted;
    }

    bool shows_app_origin() const
    {
        // A view that is gone or has loaded nothing gives a null address, which counts as not
        // being the application's page.
        char const* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        return uri != nullptr && in_origin(uri, app_origin);
    }

    void serve(WebKitURISchemeRequest* request);
    void serve_answer(WebKitURISchemeRequest* request, std::string_view token);
    void receive_call(JSCValue* message, WebKitScriptMessageReply* reply);
    void answer_call(JSCContext* js, WebKitScriptMessageReply* reply, CallAnswer answer);
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    std::filesystem::path downloads_folder() const;
    void place_download(WebKitDownload* download, char const* suggested);
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<PageView::Impl*>(data)->serve(request);
}

// The reply may be given after this returns, because receive_call takes its own reference. TRUE
// marks the message as handled.
gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    static_cast<PageView::Impl*>(data)->receive_call(message, reply);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    return static_cast<PageView::Impl*>(data)->decide(decision, type);
}

// The committed state is the moment the new document replaces the old one. A load that starts but
// fails before it leaves the current page its subscriptions.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // A new document: the subscriptions of the one before are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<PageView::Impl*>(data)->calls()->forget_listeners();
}

// TRUE tells WebKit that the destination is settled here, so it does not choose one of its own.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data)
{
    static_cast<PageView::Impl*>(data)->place_download(download, suggested);
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer)
{
    // The empty file that held the name goes; anything the download wrote stays.
    auto const* path = static_cast<char const*>(g_object_get_data(G_OBJECT(download), download_path_key));
    // The error_code overloads are used because an exception must not pass through the C code that
    // calls this. The path is null when place_download refused the download, as none was attached.
    std::error_code ignored;
    if (path != nullptr && std::filesystem::is_regular_file(path, ignored) && std::filesystem::file_size(path, ignored) == 0)
        std::filesystem::remove(path, ignored);
}

// A destination is asked for on the download itself, not on the context, so both handlers are
// connected as soon as it starts.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
{
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
}

}

// The order matters: the data manager feeds the context, and the view takes its context and
// content manager only at construction, so the scheme, scripts and message handler are set up
// before the view exists.
PageView::PageView(AppHost& host, PageViewSettings settings, ApplicationCalls application)
    : m_impl(std::make_unique<Impl>(host, std::move(settings), std::move(application)))
{
    Impl& impl = *m_impl;
    auto webview_folder = impl.settings.data_folder / "webview";
    // Everything WebKit stores, data and cache, is kept under the "webview" folder of the
    // settings' data folder.
    impl.data_manager = webkit_website_data_manager_new("base-data-directory", (webview_folder / "data").c_str(), "base-cache-directory",
        (webview_folder / "cache").c_str(), nullptr);
    impl.context = webkit_web_context_new_with_website_data_manager(impl.data_manager);
    webkit_web_context_register_uri_scheme(impl.context, embedded_scheme, on_scheme_request, &impl, nullptr);
    auto* security = webkit_web_context_get_security_manager(impl.context);
    // WebKit gives a custom scheme neither property by itself, so both are declared before any
    // page loads.
    webkit_security_manager_register_uri_scheme_as_secure(security, embedded_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, embedded_scheme);
    g_signal_connect(impl.context, "download-started", G_CALLBACK(on_download_started), &impl);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Both scripts are injected only into documents under the application's origin. The allow list
    // points into this string, so the string must live until both scripts are made.
    std::string pattern = std::string(app_origin) + "/*";
    char const* allow[] = { pattern.c_str(), nullptr };
    // The transport runs in the bridge's separate world and the page script further down in the
    // page's own. Both start before the document's scripts, so the bridge is in place when they
    // first run, and only in the top frame.
    WebKitUserScript* transport = webkit_user_script_new_for_world(bridge_transport_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
    webkit_user_content_manager_add_script(content, transport);
    // The content manager keeps its own reference, so the local one can go; the same holds for the
    // page script.
    webkit_user_script_unref(transport);
    std::string bridge = page_bridge_script(impl.key);
    WebKitUserScript* page = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        allow, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(page);
    // The handler exists only in the bridge's own world: no script of any page or frame can
    // reach it except the transport.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler_name, bridge_world);
    // The part after "::" is the signal's detail: only messages sent to this handler name arrive.
    std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message_with_reply), &impl);

    // A new widget starts with a floating reference, which the container it is put into takes
    // over. That is why view is a plain pointer that this code never releases.
    impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* view_settings = webkit_web_view_get_settings(impl.view);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(view_settings, TRUE);
#endif
    // Stops scripts from opening windows without a user gesture. Requests for a new window that do
    // come through are judged in decide.
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
    g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
}

PageView::~PageView()
{
    if (m_impl->context != nullptr) {
        // The view holds a reference to the context too, so the context can outlive the one
        // dropped here. Its signal handlers carry the Impl pointer and are cut first.
        g_signal_handlers_disconnect_by_data(m_impl->context, m_impl.get());
        g_object_unref(m_impl->context);
    }
    if (m_impl->data_manager != nullptr)
        g_object_unref(m_impl->data_manager);
}

GtkWidget* PageView::widget() const { return GTK_WIDGET(m_impl->view); }

void PageView::load_start_page()
{
    if (m_impl->view == nullptr)
        return;
    // The path is appended directly to the origin, which has no trailing slash, so start_path must
    // begin with one.
    std::string start = std::string(app_origin) + m_impl->settings.start_path;
    webkit_web_view_load_uri(m_impl->view, start.c_str());
}

// To be called once the window is gone. It only drops the pointer, since the widget was not owned
// here; afterwards loads and events do nothing, and a late binary answer becomes an error in
// answer_call.
void PageView::forget_view()
{
    m_impl->view = nullptr;
    // No page is left to fetch what waits, or to be answered.
    m_impl->answers.clear();
    m_impl->held.clear();
}

bool PageView::has_view() const { return m_impl->view != nullptr; }

void PageView::deliver(std::string const& event, std::string const& payload_json)
{
    Impl& impl = *m_impl;
    // An event is dropped, not queued, when no view is left, when another origin is showing, or
    // when the page has no subscription to it.
    if (impl.view == nullptr || !impl.shows_app_origin() || !impl.calls()->listened(event))
        return;
    std::string script = event_delivery_script(event, payload_json);
    // Runs in the bridge's world, where the transport lives. The length -1 means the script is
    // null-terminated, and with no callback its result is not waited for.
    webkit_web_view_evaluate_javascript(impl.view, script.c_str(), -1, bridge_world, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// Carries the C++ callback through WebKit's untyped data pointer: clear_data allocates it and
// on_cleared frees it.
struct ClearRequest {
    std::function<void(std::optional<std::string>)> reply;
};

void on_cleared(GObject* source, GAsyncResult* result, gpointer data)
{
    // Ownership is taken first, so the request is freed on the success and the failure path alike.
    std::unique_ptr<ClearRequest> request(static_cast<ClearRequest*>(data));
    GError* raw = nullptr;
    if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw)) {
        request->reply(std::nullopt);
        return;
    }
    GErrorHandle error(raw);
    request->reply(std::string(error ? error->message : "web view data could not be cleared"));
}

// Owns an answer's bytes for as long as the stream that sends them.
void free_body(gpointer data)
{
    delete static_cast<std::string*>(data);
}

}

// The reply gets nullopt on success and a message on failure. It comes at once when there is no
// data manager, otherwise when WebKit has finished.
void PageView::clear_data(std::function<void(std::optional<std::string>)> reply)
{
    if (m_impl->data_manager == nullptr) {
        reply(std::string("no window"));
        return;
    }
    // The time span 0 clears data of every age, not only recent data.
    webkit_website_data_manager_clear(m_impl->data_manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_cleared, new ClearRequest { std::move(reply) });
}

// Each path through here finishes the request exactly once, with an error or a response; a request
// left unfinished would keep the page waiting.
void PageView::Impl::serve(WebKitURISchemeRequest* request)
{
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    // The scheme serves one origin; app://<anything else> is no origin of this program.
    if (uri == nullptr || !in_origin(uri, app_origin)) {
        finish_with_error(request, "no such origin");
        return;
    }
    char const* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path != nullptr ? raw_path : "";
    // Checked before settings.serve, so the application's content cannot take over this path. For
    // "/.drive-answer/abc/0" the rest handed on is "abc/0".
    if (path.starts_with(answer_path)) {
        serve_answer(request, path.substr(answer_path.size()));
        return;
    }
    if (!settings.serve) {
        finish_with_error(request, "nothing is served");
        return;
    }
    WebAnswer answer = settings.serve(path);
    // The GBytes points into this string without copying it, so the string has to be on the heap:
    // WebKit reads the stream after this function has returned. free_body deletes it with the last
    // reference to the bytes.
    auto* body = new std::string(std::move(answer.body));
    GBytesHandle bytes(g_bytes_new_with_free_func(body->data(), body->size(), free_body, body));
    gint64 size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectHandle<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    // Content-Type among the headers too, or fetch() sees none. No Access-Control-Allow-Origin:
    // only the app origin itself reads these answers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    for (auto const& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void PageView::Impl::serve_answer(WebKitURISchemeRequest* request, std::string_view token)
{
    // Only the page's own origin may read an answer. A request from another origin is refused
    // before its token is looked at, so it cannot spend an answer meant for the page.
    if (SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // A request without an Origin header goes on, since same-origin GET requests commonly
        // carry none; one that names another origin is refused.
        char const* origin = soup_message_headers_get_one(request_headers, "Origin");
        if (origin != nullptr && std::string_view(origin) != app_origin) {
            finish_with_error(request, "no such answer");
            return;
        }
    }
    // "<token>/<part>"
    size_t slash = token.find('/');
    // For "abc/12" the part text is "12" and the token "abc". Without a slash the part text is
    // empty, which makes the request invalid.
    std::string_view part_text = slash == std::string_view::npos ? std::string_view() : token.substr(slash + 1);
    size_t part = 0;
    // At most nine digits, so the largest part is 999999999 and fits even a 32-bit size_t. The
    // loop also runs over invalid text, but its result is then not used. For "12" it gives 1, then
    // 1 * 10 + 2 = 12.
    bool part_valid = !part_text.empty() && part_text.size() <= 9 && part_text.find_first_not_of("0123456789") == std::string_view::npos;
    for (char c : part_text)
        part = part * 10 + static_cast<size_t>(c - '0');
    // A malformed part never reaches take, so it cannot use up anything that is waiting.
    GBytesHandle bytes = part_valid ? answers.take(token.substr(0, slash), part) : nullptr;
    if (!bytes) {
        finish_with_error(request, "no such answer");
        return;
    }
    gint64 size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectHandle<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
    // Keeps the answer's bytes out of WebKit's cache.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Takes one message from the transport and routes it as a HostCall. Nothing of the message but its
// key is read until the key has matched.
void PageView::Impl::receive_call(JSCValue* message, WebKitScriptMessageReply* reply)
{
    // Gives a property only if it is a real string. A number or a missing property yields nullopt
    // instead of being converted to text.
    auto text_property = [message](char const* name) -> std::optional<std::string> {
        GObjectHandle<JSCValue> value(jsc_value_object_get_property(message, name));
        if (!value || !jsc_value_is_string(value.get()))
            return std::nullopt;
        GCharHandle text(jsc_value_to_string(value.get()));
        return std::string(text.get());
    };
    auto offered = text_property("key");
    if (!offered || !is_invoke_key(key, *offered)) {
        // The oldest is dropped before the new one is added, so the deque never exceeds 64
        // entries.
        if (held.size() >= most_held_calls)
            held.pop_front();
        held.emplace_back(reply);
        return;
    }

    JSCContext* js = jsc_value_get_context(message);
    // The answer may come long after this function returns, so the reply and its script context
    // are kept alive here. answer_call gives both references back, so it must run once for each
    // call that gets this far.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto answer_reply = std::make_shared<CallReply>([this, js, reply](CallAnswer answer) {
        // The function is mutable so that the answer can be moved on to answer_call; a large
        // binary answer is not copied at that step.
        host.post([this, js, reply, answer = std::move(answer)]() mutable { answer_call(js, reply, std::move(answer)); });
    });

    HostCall call;
    call.name = text_property("name").value_or("");
    GObjectHandle<JSCValue> body(jsc_value_object_get_property(message, "body"));
    // A "raw" string takes precedence over "body" and carries bytes as base64.
    if (auto raw = text_property("raw")) {
        gsize length = 0;
        // The length is kept apart because the bytes may contain zeros: "AAE=" decodes to the two
        // bytes 0 and 1, which would read as empty text if taken as a C string.
        GCharHandle bytes(reinterpret_cast<gchar*>(g_base64_decode(raw->c_str(), &length)));
        call.body_kind = HostCall::BodyKind::Raw;
        call.body.assign(bytes.get(), length);
    } else if (body && !jsc_value_is_undefined(body.get())) {
        GCharHandle json(jsc_value_to_json(body.get(), 0));
        // A value that has no JSON form, such as a function, gives null here and is treated as
        // empty arguments.
        call.body = json ? json.get() : "{}";
    } else {
        call.body = "{}";
    }
    // Whether the caller is local is read from the view's current address, not from anything the
    // message says.
    CallSource source { "main", "main", shows_app_origin() };
    calls()->route(host, call, source, answer_reply, application);
}

// Builds the object the page receives: "kind", "value" and, for bytes, "size". For "json" and
// "error" the value is JSON text sent as a string; for "bytes" it is an address to fetch.
void PageView::Impl::answer_call(JSCContext* js, WebKitScriptMessageReply* reply, CallAnswer answer)
{
    GObjectHandle<JSCValue> envelope(jsc_value_new_object(js, nullptr, nullptr));
    char const* kind = answer.kind == CallAnswer::Kind::Json ? "json" : answer.kind == CallAnswer::Kind::Bytes ? "bytes" : "error";
    GObjectHandle<JSCValue> kind_value(jsc_value_new_string(js, kind));
    jsc_value_object_set_property(envelope.get(), "kind", kind_value.get());
    GObjectHandle<JSCValue> value;
    if (answer.kind == CallAnswer::Kind::Bytes && view == nullptr) {
        // No page is left to fetch them: keep nothing.
        kind_value.reset(jsc_value_new_string(js, "error"));
        jsc_value_object_set_property(envelope.get(), "kind", kind_value.get());
        value.reset(jsc_value_new_string(js, json_string("the window is closed").c_str()));
    } else if (answer.kind == CallAnswer::Kind::Bytes) {
        // The bytes wait for the page's fetch; the message carries only their address.
        double size = static_cast<double>(answer.text.size());
        // The address ends with what answers.put returns. serve_answer expects a slash and a part
        // number after the token, so this address alone does not fetch anything.
        std::string url = std::string(app_origin) + std::string(answer_path) + answers.put(std::move(answer.text));
        value.reset(jsc_value_new_string(js, url.c_str()));
        GObjectHandle<JSCValue> size_value(jsc_value_new_number(js, size));
        jsc_value_object_set_property(envelope.get(), "size", size_value.get());
    } else {
        value.reset(jsc_value_new_string(js, answer.text.c_str()));
    }
    jsc_value_object_set_property(envelope.get(), "value", value.get());
    webkit_script_message_reply_return_value(reply, envelope.get());
    // Gives back the references taken in receive_call, once the value has been handed over.
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
}

// Settles what WebKit may do at two stages: before a request, for navigations and new windows, and
// again when a response arrives. Every path makes a decision and returns TRUE, so WebKit's default
// handling does not step in.
gboolean PageView::Impl::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        char* disposition = nullptr;
        // The comparison runs only if the header was parsed, as disposition is null otherwise. It
        // ignores case, so "Attachment" counts too.
        bool attachment = headers != nullptr && soup_message_headers_get_content_disposition(headers, &disposition, nullptr)
            && g_ascii_strcasecmp(disposition, "attachment") == 0;
        g_free(disposition);
        // Decided before the origin rule below, which therefore applies only to what would be
        // shown in the view.
        if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        char const* uri = webkit_uri_response_get_uri(response);
        bool top = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
        // Only the top frame's own document is confined; frames, images and other resources pass.
        // A response without an address is treated as foreign.
        if (top && settings.confine_top_frame && (uri == nullptr || !in_origin(uri, app_origin))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto navigation_type = webkit_navigation_action_get_navigation_type(action);
    // A form sent again, for example by a reload, counts as a form submission as well.
    Navigation navigation { uri != nullptr ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        navigation_type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED || navigation_type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED,
        webkit_navigation_action_is_user_gesture(action) != FALSE };
    // Without confinement, navigation inside the view is free, but a request for a new window is
    // still judged below.
    if (!settings.confine_top_frame && !navigation.new_window) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    switch (decide_navigation(settings.navigation, navigation)) {
    case NavigationVerdict::Load:
        webkit_policy_decision_use(decision);
        return TRUE;
    case NavigationVerdict::OpenOutside:
        // The view stays where it is and the address goes to the host. The result is dropped
        // because no call of the page is waiting for it.
        webkit_policy_decision_ignore(decision);
        (void)host.open_uri(std::string(navigation.uri));
        return TRUE;
    case NavigationVerdict::Refuse:
        break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The configured folder wins, then the desktop's own download folder if it is an absolute path,
// then "Downloads" in the home folder.
std::filesystem::path PageView::Impl::downloads_folder() const
{
    if (!settings.downloads_folder.empty())
        return settings.downloads_folder;
    if (char const* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder != nullptr && folder[0] == '/')
        return folder;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void PageView::Impl::place_download(WebKitDownload* download, char const* suggested)
{
    auto folder = downloads_folder();
    std::error_code error;
    // The error is not looked at here: a folder that could not be made shows up as a failed
    // reservation in the next step.
    std::filesystem::create_directories(folder, error);
    auto path = reserve_download_file(folder, download_file_name(suggested != nullptr ? suggested : ""));
    if (!path) {
        std::fprintf(stderr, "tarvik-drive: a download was refused: %s\n", path.error().to_string().c_str());
        // No destination is set and no path attached, so on_download_failed has nothing to remove.
        webkit_download_cancel(download);
        return;
    }
    // The download owns this copy of the path, which g_free releases with it.
    g_object_set_data_full(G_OBJECT(download), download_path_key, g_strdup(path->c_str()), g_free);
    // This API expects the destination as a file URI, not as a plain path.
    GCharHandle destination(g_filename_to_uri(path->c_str(), nullptr, nullptr));
    // The empty file reserved the name; the download takes its place.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, destination.get());
}

}
