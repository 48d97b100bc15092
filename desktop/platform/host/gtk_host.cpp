#include "desktop/platform/host/gtk_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "core/util/json.h"
#include "desktop/platform/glib_handles.h"
#include "desktop/platform/host/desktop_entries.h"
#include "desktop/platform/host/pending_answers.h"
#include "desktop/platform/host/scheme_links.h"

namespace drive {

char const* const page_bridge_script = R"JS(
(function () {
  if (window.__drive) return;
  const handler = window.webkit.messageHandlers.drive;
  // The page's own scripts may replace fetch later; answers are read with the original.
  const fetchAnswer = window.fetch.bind(window);
  const listeners = new Map();
  let next = 1;
  window.__drive = {
    invoke(name, args) {
      let message = { name: String(name), body: args === undefined || args === null ? {} : args };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        // Bytes cross to the native side as base64: messages carry JSON-like values only.
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        message = { name: String(name), raw: btoa(text) };
      }
      return handler.postMessage(message).then(function (answer) {
        if (answer.kind === 'bytes') {
          // A binary answer waits on the native side under a one-shot address and is read part
          // by part, each fetched once the one before has arrived: no large string passes
          // through the message, and no more than one part is ever in flight.
          const bytes = new Uint8Array(answer.size);
          let offset = 0;
          const read = function (part) {
            return fetchAnswer(answer.value + '/' + part, { cache: 'no-store' }).then(function (response) {
              if (!response.ok) throw new Error(String(response.status));
              return response.arrayBuffer();
            }).then(function (buffer) {
              const length = buffer.byteLength;
              bytes.set(new Uint8Array(buffer), offset);
              offset += length;
              // Let the part go now: left to the collector, the parts piled up until the
              // end and the web process held the whole answer twice.
              if (buffer.transfer) buffer.transfer(0);
              if (offset >= answer.size) return bytes;
              if (length === 0) throw new Error('short answer');
              return read(part + 1);
            });
          };
          return read(0).catch(function () { throw 'the answer could not be read'; });
        }
        if (answer.kind === 'json') return JSON.parse(answer.value);
        throw JSON.parse(answer.value);
      });
    },
    listen(event, callback) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return function () { const map = listeners.get(event); if (map) map.delete(id); };
    },
    dispatch(event, payloadText) {
      const map = listeners.get(event);
      if (!map) return;
      const payload = JSON.parse(payloadText);
      for (const callback of Array.from(map.values())) {
        try { callback({ event: event, payload: payload }); } catch (error) { console.error(error); }
      }
    },
  };
})();
)JS";

std::string literal_menu_label(std::string const& text)
{
    std::string label;
    label.reserve(text.size());
    for (char c : text) {
        label += c;
        if (c == '_')
            label += '_';
    }
    return label;
}

namespace {

constexpr char const* embedded_scheme = "app";
// The origin of every page the window shows: the start page is loaded from it.
constexpr char const* page_origin = "app://localhost";
// Where the page fetches a binary answer: this path, then the answer's token.
constexpr std::string_view answer_path = "/.drive-answer/";
constexpr char const* message_handler_name = "drive";
constexpr char const* menu_id_key = "drive-menu-id";

std::string json_string(std::string const& text)
{
    return write_json(OrderedJson(text));
}

CoreError error_from(GError* raw, std::string const& what)
{
    GErrorHandle error(raw);
    return CoreError::invalid_value(what + (error ? std::string(": ") + error->message : std::string()));
}

// A 64-bit FNV-1a of the picture, to name its PNG.
std::string picture_name(TrayPicture const& picture)
{
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&](uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (int shift = 0; shift < 32; shift += 8) {
        mix(static_cast<uint8_t>(picture.width >> shift));
        mix(static_cast<uint8_t>(picture.height >> shift));
    }
    for (uint8_t byte : picture.rgba)
        mix(byte);
    char text[40];
    std::snprintf(text, sizeof text, "tarvik-drive-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}

struct GtkHost::Impl {
    GtkHost& host;
    std::vector<std::string> arguments;
    GtkHostSettings settings;

    GtkApplication* application = nullptr;
    std::thread::id main_thread;
    std::function<void()> ready;
    bool ready_done = false;
    int exit_code = 0;

    GtkWidget* window = nullptr;   // main thread
    WebKitWebView* view = nullptr; // main thread
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    std::atomic<bool> view_alive { false }; // the window and its view exist
    PendingAnswers answers;                 // main thread; binary answers the page has yet to fetch

    AppIndicator* indicator = nullptr; // main thread
    std::string tray_id;
    GtkWidget* menu = nullptr;
    std::filesystem::path icon_folder;
    bool icon_folder_is_temporary = false;
    std::set<std::string> written_icons; // main thread

    std::mutex notify_lock; // libnotify's own state is not thread-safe

    CloseHandler close_handler;
    ExitHandler exit_handler;
    CallHandler call_handler;
    MenuHandler menu_handler;
    SecondInstanceHandler second_instance_handler;
    LinkListener link_listener;
    std::function<void()> tray_activate_handler;

    guint signal_sources[2] = { 0, 0 };

    Impl(GtkHost& owner, size_t answer_part_size)
        : host(owner)
        , answers(std::chrono::seconds(60), answer_part_size)
    {
    }

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    // Runs `task` on the main thread and waits for it; at once when already there.
    template<typename T>
    T on_main(std::function<T()> task)
    {
        if (on_main_thread() || application == nullptr)
            return task();
        std::packaged_task<T()> packaged(std::move(task));
        auto future = packaged.get_future();
        host.post([&packaged] { packaged(); });
        return future.get();
    }

    // ---- window and web view ----

    void create_window();
    void serve(WebKitURISchemeRequest* request);
    void serve_answer(WebKitURISchemeRequest* request, std::string_view token);
    void receive_call(JSCValue* message, WebKitScriptMessageReply* reply);
    void answer_call(JSCContext* context, WebKitScriptMessageReply* reply, CallAnswer answer);

    // ---- tray ----

    // The absolute path of the picture's PNG, written on first use.
    Result<std::string> icon_name_for(TrayPicture const& picture);
};

namespace {

struct Posted {
    std::function<void()> task;
};

gboolean run_posted(gpointer data)
{
    std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
    posted->task();
    return G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    Verdict verdict = impl->close_handler ? impl->close_handler() : Verdict::Allow;
    return verdict == Verdict::Refuse ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    impl->window = nullptr;
    impl->view = nullptr;
    impl->view_alive = false;
    // No page is left to fetch what waits.
    impl->answers.clear();
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<GtkHost::Impl*>(data)->serve(request);
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    static_cast<GtkHost::Impl*>(data)->receive_call(message, reply);
    return TRUE;
}

bool opens_outside(char const* uri)
{
    GCharHandle scheme(g_uri_parse_scheme(uri));
    if (!scheme)
        return false;
    std::string name = scheme.get();
    for (char& c : name)
        c = static_cast<char>(g_ascii_tolower(c));
    return name == "http" || name == "https" || name == "mailto" || name == "tel";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && opens_outside(uri))
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_exit_signal(gpointer data)
{
    static_cast<GtkHost::Impl*>(data)->host.exit(0);
    return G_SOURCE_CONTINUE;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> arguments(argv, argv + argc);
    g_strfreev(argv);
    if (!g_application_command_line_get_is_remote(command_line)) {
        if (!impl->ready_done) {
            if (impl->settings.claim_first_instance && !impl->settings.claim_first_instance())
                return 1;
            impl->ready_done = true;
            g_application_hold(G_APPLICATION(impl->application));
            impl->create_window();
            if (impl->ready)
                impl->ready();
        }
        return 0;
    }
    char const* cwd = g_application_command_line_get_cwd(command_line);
    if (impl->second_instance_handler)
        impl->second_instance_handler(arguments, cwd != nullptr ? cwd : "");
    return 0;
}

void on_menu_item(GtkMenuItem* item, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), menu_id_key));
    if (id != nullptr && impl->menu_handler)
        impl->menu_handler(id);
}

}

void GtkHost::Impl::create_window()
{
    auto webview_folder = settings.data_folder / "webview";
    data_manager = webkit_website_data_manager_new("base-data-directory", (webview_folder / "data").c_str(), "base-cache-directory",
        (webview_folder / "cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data_manager);
    webkit_web_context_register_uri_scheme(context, embedded_scheme, on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, embedded_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, embedded_scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(page_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::drive", G_CALLBACK(on_message_with_reply), this);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);

    window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    view_alive = true;

    std::string start = page_origin + settings.start_path;
    webkit_web_view_load_uri(view, start.c_str());
}

void GtkHost::Impl::serve(WebKitURISchemeRequest* request)
{
    char const* path = webkit_uri_scheme_request_get_path(request);
    if (path != nullptr && std::string_view(path).starts_with(answer_path)) {
        serve_answer(request, std::string_view(path).substr(answer_path.size()));
        return;
    }
    auto found = settings.files.find(path != nullptr && path[0] != '\0' ? path : "/");
    if (found == settings.files.end()) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    EmbeddedFile const& file = found->second;
    GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_data(file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr));
    GObjectHandle<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file.bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), file.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkHost::Impl::serve_answer(WebKitURISchemeRequest* request, std::string_view token)
{
    auto refuse = [request](char const* why) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    // Only the page's own origin may read an answer. A request from another origin is refused
    // before its token is looked at, so it cannot spend an answer meant for the page.
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(std::string(page_origin) + "/")) {
        refuse("no such answer");
        return;
    }
    if (SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request)) {
        char const* origin = soup_message_headers_get_one(request_headers, "Origin");
        if (origin != nullptr && std::string_view(origin) != page_origin) {
            refuse("no such answer");
            return;
        }
    }
    // "<token>/<part>"
    size_t slash = token.find('/');
    std::string_view part_text = slash == std::string_view::npos ? std::string_view() : token.substr(slash + 1);
    size_t part = 0;
    bool part_valid = !part_text.empty() && part_text.size() <= 9 && part_text.find_first_not_of("0123456789") == std::string_view::npos;
    for (char c : part_text)
        part = part * 10 + static_cast<size_t>(c - '0');
    GBytesHandle bytes = part_valid ? answers.take(token.substr(0, slash), part) : nullptr;
    if (!bytes) {
        refuse("no such answer");
        return;
    }
    gint64 size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectHandle<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkHost::Impl::receive_call(JSCValue* message, WebKitScriptMessageReply* reply)
{
    JSCContext* js = jsc_value_get_context(message);
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto answer_reply = std::make_shared<CallReply>([this, js, reply](CallAnswer answer) {
        host.post([this, js, reply, answer = std::move(answer)]() mutable { answer_call(js, reply, std::move(answer)); });
    });

    HostCall call;
    GObjectHandle<JSCValue> name(jsc_value_object_get_property(message, "name"));
    if (name && jsc_value_is_string(name.get())) {
        GCharHandle text(jsc_value_to_string(name.get()));
        call.name = text.get();
    }
    GObjectHandle<JSCValue> raw(jsc_value_object_get_property(message, "raw"));
    GObjectHandle<JSCValue> body(jsc_value_object_get_property(message, "body"));
    if (raw && jsc_value_is_string(raw.get())) {
        GCharHandle text(jsc_value_to_string(raw.get()));
        gsize length = 0;
        GCharHandle bytes(reinterpret_cast<gchar*>(g_base64_decode(text.get(), &length)));
        call.body_kind = HostCall::BodyKind::Raw;
        call.body.assign(bytes.get(), length);
    } else if (body && !jsc_value_is_undefined(body.get())) {
        GCharHandle json(jsc_value_to_json(body.get(), 0));
        call.body = json ? json.get() : "{}";
    } else {
        call.body = "{}";
    }
    if (!call_handler || !call_handler(call, answer_reply))
        answer_reply->reject(command_not_found_message(call.name));
}

void GtkHost::Impl::answer_call(JSCContext* js, WebKitScriptMessageReply* reply, CallAnswer answer)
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
        std::string url = std::string(page_origin) + std::string(answer_path) + answers.put(std::move(answer.text));
        value.reset(jsc_value_new_string(js, url.c_str()));
        GObjectHandle<JSCValue> size_value(jsc_value_new_number(js, size));
        jsc_value_object_set_property(envelope.get(), "size", size_value.get());
    } else {
        value.reset(jsc_value_new_string(js, answer.text.c_str()));
    }
    jsc_value_object_set_property(envelope.get(), "value", value.get());
    webkit_script_message_reply_return_value(reply, envelope.get());
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
}

Result<std::string> GtkHost::Impl::icon_name_for(TrayPicture const& picture)
{
    std::string name = picture_name(picture);
    if (written_icons.contains(name))
        return (icon_folder / (name + ".png")).string();
    if (picture.rgba.size() != static_cast<size_t>(picture.width) * picture.height * 4 || picture.width == 0)
        return fail(CoreError::invalid_value("tray picture of the wrong size"));
    GObjectHandle<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
        static_cast<int>(picture.height), static_cast<int>(picture.width * 4), nullptr, nullptr));
    auto path = icon_folder / (name + ".png");
    auto temporary = icon_folder / (name + ".tmp");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), temporary.c_str(), "png", &error, nullptr))
        return fail(error_from(error, "cannot write " + temporary.string()));
    std::error_code renamed;
    std::filesystem::rename(temporary, path, renamed);
    if (renamed)
        return fail(CoreError::io(renamed, "cannot write " + path.string()));
    written_icons.insert(name);
    return path.string();
}

GtkHost::GtkHost(std::vector<std::string> arguments, GtkHostSettings settings)
    : m_impl(std::make_unique<Impl>(*this, settings.answer_part_size))
{
    m_impl->arguments = std::move(arguments);
    m_impl->settings = std::move(settings);
    if (m_impl->settings.program.empty())
        m_impl->settings.program = running_program_path().value_or(std::filesystem::path(m_impl->arguments.empty() ? "" : m_impl->arguments[0]));
}

GtkHost::~GtkHost()
{
    for (guint source : m_impl->signal_sources)
        if (source != 0)
            g_source_remove(source);
    if (m_impl->window != nullptr)
        gtk_widget_destroy(m_impl->window);
    if (m_impl->menu != nullptr)
        g_object_unref(m_impl->menu);
    if (m_impl->indicator != nullptr)
        g_object_unref(m_impl->indicator);
    if (m_impl->context != nullptr)
        g_object_unref(m_impl->context);
    if (m_impl->data_manager != nullptr)
        g_object_unref(m_impl->data_manager);
    if (m_impl->application != nullptr)
        g_object_unref(m_impl->application);
    if (notify_is_initted())
        notify_uninit();
    if (m_impl->icon_folder_is_temporary) {
        std::error_code ignored;
        std::filesystem::remove_all(m_impl->icon_folder, ignored);
    }
}

bool GtkHost::display_available()
{
    char const* x11 = std::getenv("DISPLAY");
    char const* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || x11[0] == '\0') && (wayland == nullptr || wayland[0] == '\0'))
        return false;
    return gtk_init_check(nullptr, nullptr);
}

int GtkHost::run(std::function<void()> ready)
{
    m_impl->main_thread = std::this_thread::get_id();
    m_impl->ready = std::move(ready);
    m_impl->application = gtk_application_new(m_impl->settings.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(m_impl->application, "command-line", G_CALLBACK(on_command_line), m_impl.get());
    m_impl->signal_sources[0] = g_unix_signal_add(SIGTERM, on_exit_signal, m_impl.get());
    m_impl->signal_sources[1] = g_unix_signal_add(SIGINT, on_exit_signal, m_impl.get());

    std::vector<char*> argv;
    for (auto& argument : m_impl->arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(m_impl->application), static_cast<int>(m_impl->arguments.size()), argv.data());
    if (!m_impl->ready_done)
        return status; // a second launch (the running instance has the arguments) or an unclaimed first
    return m_impl->exit_code;
}

void GtkHost::post(std::function<void()> task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted { std::move(task) }, nullptr);
}

bool GtkHost::emit(std::string const& event, std::string const& payload_json)
{
    if (!m_impl->view_alive.load())
        return false;
    std::string script = "window.__drive && window.__drive.dispatch(" + json_string(event) + "," + json_string(payload_json) + ")";
    post([impl = m_impl.get(), script = std::move(script)] {
        if (impl->view != nullptr)
            webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return true;
}

bool GtkHost::has_main_window()
{
    return m_impl->view_alive.load();
}

Result<void> GtkHost::window_request(WindowRequest request)
{
    return m_impl->on_main<Result<void>>([this, request]() -> Result<void> {
        GtkWidget* window = m_impl->window;
        if (window == nullptr)
            return fail(CoreError::not_found("no window"));
        switch (request) {
        case WindowRequest::Unminimize:
            gtk_window_deiconify(GTK_WINDOW(window));
            break;
        case WindowRequest::Show:
            gtk_widget_show(window);
            break;
        case WindowRequest::Focus:
            gtk_window_present(GTK_WINDOW(window));
            break;
        case WindowRequest::Hide:
            gtk_widget_hide(window);
            break;
        }
        return {};
    });
}

void GtkHost::set_close_handler(CloseHandler handler) { m_impl->close_handler = std::move(handler); }
void GtkHost::set_exit_handler(ExitHandler handler) { m_impl->exit_handler = std::move(handler); }

void GtkHost::exit(int code)
{
    post([impl = m_impl.get(), code] {
        Verdict verdict = impl->exit_handler ? impl->exit_handler(code) : Verdict::Allow;
        if (verdict == Verdict::Refuse)
            return;
        impl->exit_code = code;
        if (impl->application != nullptr)
            g_application_quit(G_APPLICATION(impl->application));
    });
}

void GtkHost::set_call_handler(CallHandler handler) { m_impl->call_handler = std::move(handler); }

namespace {

struct ClearRequest {
    std::function<void(std::optional<std::string>)> reply;
};

void on_cleared(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<ClearRequest> request(static_cast<ClearRequest*>(data));
    GError* raw = nullptr;
    if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw)) {
        request->reply(std::nullopt);
        return;
    }
    GErrorHandle error(raw);
    request->reply(std::string(error ? error->message : "web view data could not be cleared"));
}

}

void GtkHost::clear_web_view_cache(std::function<void(std::optional<std::string>)> reply)
{
    post([impl = m_impl.get(), reply = std::move(reply)]() mutable {
        if (impl->data_manager == nullptr) {
            reply(std::string("no window"));
            return;
        }
        webkit_website_data_manager_clear(impl->data_manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_cleared, new ClearRequest { std::move(reply) });
    });
}

void GtkHost::set_second_instance_handler(SecondInstanceHandler handler) { m_impl->second_instance_handler = std::move(handler); }

Result<bool> GtkHost::launch_at_login_enabled()
{
    return AutostartEntry(m_impl->settings.program).is_enabled();
}

Result<void> GtkHost::set_launch_at_login(bool enabled)
{
    return AutostartEntry(m_impl->settings.program).set_enabled(enabled);
}

Result<void> GtkHost::register_url_scheme()
{
    return install_scheme_handler(m_impl->settings.program, url_scheme);
}

Result<std::vector<std::string>> GtkHost::start_links()
{
    return scheme_links(m_impl->arguments);
}

void GtkHost::set_link_listener(LinkListener listener) { m_impl->link_listener = std::move(listener); }

void GtkHost::offer_links(std::vector<std::string> const& arguments)
{
    auto links = scheme_links(arguments);
    if (!links.empty() && m_impl->link_listener)
        m_impl->link_listener(links);
}

Result<void> GtkHost::open_uri(std::string const& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail(error_from(error, "cannot open " + uri));
    return {};
}

Result<void> GtkHost::show_notification(std::string const& title, std::string const& body)
{
    std::lock_guard lock(m_impl->notify_lock);
    if (!notify_is_initted() && !notify_init(m_impl->settings.title.c_str()))
        return fail(CoreError::invalid_value("notifications are unavailable"));
    // The body is markup to most notification servers; the summary is plain text.
    GCharHandle escaped(g_markup_escape_text(body.c_str(), -1));
    GObjectHandle<NotifyNotification> notification(notify_notification_new(title.c_str(), escaped.get(), nullptr));
    GError* error = nullptr;
    if (!notify_notification_show(notification.get(), &error))
        return fail(error_from(error, "notification not shown"));
    return {};
}

Result<void> GtkHost::tray_create(std::string const& id, TrayPicture const& picture)
{
    return m_impl->on_main<Result<void>>([this, &id, &picture]() -> Result<void> {
        Impl& impl = *m_impl;
        if (impl.indicator != nullptr)
            return fail(CoreError::invalid_value("the tray exists"));
        if (impl.icon_folder.empty()) {
            impl.icon_folder = impl.settings.icon_folder;
            if (impl.icon_folder.empty()) {
                char const* runtime = std::getenv("XDG_RUNTIME_DIR");
                if (runtime != nullptr && runtime[0] == '/') {
                    impl.icon_folder = std::filesystem::path(runtime) / impl.settings.application_id / "icons";
                } else {
                    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-drive-icons-XXXXXX").string();
                    if (::mkdtemp(pattern.data()) == nullptr)
                        return fail(CoreError::from_errno(errno));
                    impl.icon_folder = pattern;
                    impl.icon_folder_is_temporary = true;
                }
            }
            std::error_code error;
            std::filesystem::create_directories(impl.icon_folder, error);
            if (error)
                return fail(CoreError::io(error, "cannot create " + impl.icon_folder.string()));
            std::filesystem::permissions(impl.icon_folder, std::filesystem::perms::owner_all, error);
        }
        auto name = TRY(impl.icon_name_for(picture));
        std::string indicator_id = impl.settings.application_id;
        // Pictures are named by their absolute file: an icon theme path would make the indicator
        // walk the theme's search path, which it reads one element past its end.
        impl.indicator = app_indicator_new(indicator_id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (impl.indicator == nullptr)
            return fail(CoreError::invalid_value("the tray icon could not be made"));
        app_indicator_set_title(impl.indicator, impl.settings.title.c_str());
        // A status item without a menu is not shown by every tray; an empty one stands in until
        // the first real menu.
        impl.menu = gtk_menu_new();
        g_object_ref_sink(impl.menu);
        app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
        app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
        impl.tray_id = id;
        return {};
    });
}

bool GtkHost::has_tray(std::string const& id)
{
    return m_impl->on_main<bool>([this, &id] { return m_impl->indicator != nullptr && m_impl->tray_id == id; });
}

Result<void> GtkHost::tray_set_picture(std::string const& id, TrayPicture const& picture)
{
    return m_impl->on_main<Result<void>>([this, &id, &picture]() -> Result<void> {
        if (m_impl->indicator == nullptr || m_impl->tray_id != id)
            return fail(CoreError::not_found("no tray " + id));
        auto name = TRY(m_impl->icon_name_for(picture));
        app_indicator_set_icon_full(m_impl->indicator, name.c_str(), m_impl->settings.title.c_str());
        return {};
    });
}

Result<void> GtkHost::tray_set_menu(std::string const& id, std::vector<MenuEntry> const& entries)
{
    return m_impl->on_main<Result<void>>([this, &id, &entries]() -> Result<void> {
        Impl& impl = *m_impl;
        if (impl.indicator == nullptr || impl.tray_id != id)
            return fail(CoreError::not_found("no tray " + id));
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        GtkWidget* open_app = nullptr;
        for (auto const& entry : entries) {
            GtkWidget* item;
            if (entry.kind == MenuEntry::Kind::Separator) {
                item = gtk_separator_menu_item_new();
            } else {
                item = gtk_menu_item_new_with_mnemonic(literal_menu_label(entry.text).c_str());
                gtk_widget_set_sensitive(item, entry.enabled);
                g_object_set_data_full(G_OBJECT(item), menu_id_key, g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &impl);
                if (entry.id == "open-app")
                    open_app = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        // The indicator looks at its previous middle-click target when given a new one: drop it
        // while its menu is still alive.
        app_indicator_set_secondary_activate_target(impl.indicator, nullptr);
        app_indicator_set_menu(impl.indicator, GTK_MENU(menu));
        app_indicator_set_secondary_activate_target(impl.indicator, open_app);
        if (impl.menu != nullptr)
            g_object_unref(impl.menu);
        impl.menu = menu;
        return {};
    });
}

Result<void> GtkHost::tray_set_tooltip(std::string const& id, std::string const& tooltip)
{
    return m_impl->on_main<Result<void>>([this, &id, &tooltip]() -> Result<void> {
        if (m_impl->indicator == nullptr || m_impl->tray_id != id)
            return fail(CoreError::not_found("no tray " + id));
        // No tooltip on a status item: its first line becomes the title.
        std::string title = tooltip.substr(0, tooltip.find('\n'));
        app_indicator_set_title(m_impl->indicator, title.c_str());
        return {};
    });
}

void GtkHost::set_menu_handler(MenuHandler handler) { m_impl->menu_handler = std::move(handler); }
void GtkHost::set_tray_activate_handler(std::function<void()> handler) { m_impl->tray_activate_handler = std::move(handler); }

}
