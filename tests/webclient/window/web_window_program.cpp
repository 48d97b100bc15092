// The program's window with its real web client, for the window's tests (and by hand for a
// screenshot): the GTK host made from the program's generated context exactly as tarvik-drive
// makes it, on the display and session bus it is given. It loads the entry page, then plays
// each case given on the command line by reloading the page, and writes one line per finding:
//   case <json>           for each --case <name>:<stored theme or "-">:<light|dark>:<page>
//                         {name, dark, scheme, prefersDark, background, pixel, violations, paint}
//                         where <page> is "real", or "altered": the entry page with one space
//                         added inside its theme script and served under the same policy
//   paint-first <json>    with --paint <n>: the first load's first contentful paint (ms from
//                         the start of its navigation), then n more lines "paint <json>", one
//                         per reload after the cases
//   capabilities <json>   with --capabilities: what the page's platform offers, tried there
//   screenshot <path>     with --screenshot <path>: the window's page as a PNG, after the cases
//   done | failed <why>
// The system's colour scheme of a case is GTK's "prefer dark" setting; the stored theme is the
// page's web storage key drive.theme, written in the page before it is reloaded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/util/json.h"
#include "desktop/context/embedded_file_table.h"
#include "desktop/platform/host/gtk_host.h"
#include "desktop/shell/app.h"
#include "desktop/shell/main_window.h"

using namespace drive;
using namespace std::chrono_literals;

namespace {

std::mutex output_lock;

void say(std::string const& line)
{
    std::lock_guard lock(output_lock);
    std::cout << line << std::endl;
}

[[noreturn]] void give_up(std::string const& why)
{
    say("failed " + why);
    std::fflush(stdout);
    std::_Exit(3);
}

struct Case {
    std::string name;
    std::optional<std::string> theme;
    bool system_dark = false;
    bool altered = false;
};

std::optional<Case> parse_case(std::string const& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', start)) {
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(text.substr(start));
    if (parts.size() != 4 || (parts[2] != "light" && parts[2] != "dark") || (parts[3] != "real" && parts[3] != "altered"))
        return std::nullopt;
    Case parsed { parts[0], std::nullopt, parts[2] == "dark", parts[3] == "altered" };
    if (parts[1] != "-")
        parsed.theme = parts[1];
    return parsed;
}

// Records the page's policy violations from the start of every load, for the probes below.
constexpr char const* violation_recorder = R"JS(
window.__violations = [];
document.addEventListener('securitypolicyviolation', function (event) {
  window.__violations.push(event.effectiveDirective + ' ' + (event.blockedURI || 'inline'));
});
)JS";

constexpr char const* theme_probe = R"JS(
await new Promise(function (painted) { requestAnimationFrame(function () { requestAnimationFrame(painted); }); });
const root = document.documentElement;
const paint = {};
for (const entry of performance.getEntriesByType('paint')) paint[entry.name] = entry.startTime;
const navigation = performance.getEntriesByType('navigation')[0];
if (navigation) paint.load = navigation.loadEventEnd;
return JSON.stringify({
  dark: root.classList.contains('dark'),
  scheme: root.style.colorScheme,
  prefersDark: matchMedia('(prefers-color-scheme: dark)').matches,
  background: getComputedStyle(document.body).backgroundColor,
  violations: window.__violations || null,
  paint: paint,
});
)JS";

// The entry page's first contentful paint, in milliseconds from the start of its navigation; the
// paint is reported a little after it happened, so it is waited for (5 s at most: a load that
// reports none gives null).
constexpr char const* paint_probe = R"JS(
const paint = await new Promise(function (found) {
  const seen = performance.getEntriesByName('first-contentful-paint');
  if (seen.length > 0) { found(seen[0].startTime); return; }
  const observer = new PerformanceObserver(function (list) {
    const entry = list.getEntriesByName('first-contentful-paint')[0];
    if (entry) { observer.disconnect(); found(entry.startTime); }
  });
  observer.observe({ type: 'paint', buffered: true });
  setTimeout(function () { observer.disconnect(); found(null); }, 5000);
});
const navigation = performance.getEntriesByType('navigation')[0];
return JSON.stringify({ firstContentfulPaint: paint, domContentLoaded: navigation ? navigation.domContentLoadedEventEnd : null });
)JS";

// "@WASM@" is the path of a WebAssembly file of the table.
constexpr char const* capability_probe = R"JS(
const result = {};
result.isSecureContext = window.isSecureContext;
result.locks = await navigator.locks.request('drive-probe', { mode: 'exclusive' }, async function () { return 'held'; });
result.broadcastChannel = await new Promise(function (heard) {
  const sender = new BroadcastChannel('drive-probe');
  const receiver = new BroadcastChannel('drive-probe');
  receiver.onmessage = function (event) { heard(event.data); sender.close(); receiver.close(); };
  sender.postMessage('heard');
});
const code = "self.onmessage = function (event) { try { postMessage(new FileReaderSync().readAsText(event.data)); } catch (error) { postMessage('failed: ' + error); } };";
const worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })), { type: 'module' });
result.fileReaderSyncInWorker = await new Promise(function (answered) {
  worker.onmessage = function (event) { answered(event.data); };
  worker.onerror = function (event) { answered('worker failed: ' + event.message); };
  worker.postMessage(new Blob(['read in a worker']));
});
worker.terminate();
try {
  const response = await fetch('@WASM@');
  result.wasmContentType = response.headers.get('content-type');
  const module = await WebAssembly.compileStreaming(response);
  result.compileStreaming = module instanceof WebAssembly.Module;
} catch (error) {
  result.compileStreaming = 'failed: ' + error;
}
const format = new Intl.DateTimeFormat('ar-SA-u-ca-islamic-umalqura-nu-arab', { year: 'numeric', month: 'long', day: 'numeric', timeZone: 'UTC' });
result.calendar = format.resolvedOptions().calendar;
result.numberingSystem = format.resolvedOptions().numberingSystem;
// 11 March 2024 is the first of Ramadan 1445 in the Umm al-Qura calendar.
result.umalquraDate = format.format(new Date(Date.UTC(2024, 2, 11, 12)));
// Everything above is the page's own business: the policy refused none of it.
result.violations = (window.__violations || []).slice();
try { eval('1 + 1'); result.eval = 'ran'; } catch (error) { result.eval = error.name + ': ' + error.message; }
return JSON.stringify(result);
)JS";

// The page's window and its loads, seen from the driver's thread.
class Window {
public:
    explicit Window(AppHost& host)
        : m_host(host)
    {
    }

    // Runs `start` on the main thread and waits for the value it hands to its callback.
    template<typename T>
    T on_main(std::string const& what, std::function<void(std::function<void(T)>)> start, std::chrono::seconds limit = 60s)
    {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        m_host.post([start, promise] { start([promise](T value) { promise->set_value(std::move(value)); }); });
        if (future.wait_for(limit) != std::future_status::ready)
            give_up("no answer within " + std::to_string(limit.count()) + " s: " + what);
        return future.get();
    }

    // Finds the web view and follows its loads.
    void attach()
    {
        m_view = on_main<WebKitWebView*>("the web view", [this](auto done) {
            WebKitWebView* found = nullptr;
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
                if (!GTK_IS_BIN(item->data))
                    continue;
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
                if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
                    found = WEBKIT_WEB_VIEW(child);
            }
            g_list_free(windows);
            if (found != nullptr) {
                g_signal_connect(found, "load-changed", G_CALLBACK(on_load_changed), this);
                WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(found);
                WebKitUserScript* recorder = webkit_user_script_new(violation_recorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
                webkit_user_content_manager_add_script(content, recorder);
                webkit_user_script_unref(recorder);
                if (!webkit_web_view_is_loading(found) && webkit_web_view_get_uri(found) != nullptr)
                    note_load_finished();
            }
            done(found);
        });
        if (m_view == nullptr)
            give_up("the window has no web view");
    }

    // Waits until `count` loads have finished since the start.
    void wait_loads(int count)
    {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, 60s, [&] { return m_loads >= count; }))
            give_up("the page did not finish loading");
    }
    int loads()
    {
        std::lock_guard lock(m_lock);
        return m_loads;
    }
    void reload()
    {
        int before = loads();
        m_host.post([this] { webkit_web_view_reload(m_view); });
        wait_loads(before + 1);
    }

    // Runs the body of an async function in the page's own world; its value, a text.
    std::string run(std::string const& body)
    {
        return on_main<std::string>("a script in the page", [this, body](auto done) {
            auto* callback = new std::function<void(std::string)>(std::move(done));
            webkit_web_view_call_async_javascript_function(m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_script_done, callback);
        });
    }

    // The page as painted: a PNG at `path` when given, and the colour at (x, y) as "#rrggbb".
    std::string snapshot(std::optional<std::string> const& path, int x, int y)
    {
        struct Request {
            std::function<void(std::string)> done;
            std::optional<std::string> path;
            int x, y;
        };
        return on_main<std::string>("a snapshot", [this, path, x, y](auto done) {
            auto* request = new Request { std::move(done), path, x, y };
            webkit_web_view_get_snapshot(m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Request> request(static_cast<Request*>(data));
                    GError* error = nullptr;
                    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                    if (surface == nullptr) {
                        std::string why = error != nullptr ? error->message : "no snapshot";
                        g_clear_error(&error);
                        request->done("error " + why);
                        return;
                    }
                    if (request->path)
                        cairo_surface_write_to_png(surface, request->path->c_str());
                    std::string colour = "none";
                    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
                        cairo_surface_flush(surface);
                        int width = cairo_image_surface_get_width(surface);
                        int height = cairo_image_surface_get_height(surface);
                        if (request->x < width && request->y < height) {
                            auto const* row = cairo_image_surface_get_data(surface) + request->y * cairo_image_surface_get_stride(surface);
                            uint32_t pixel;
                            std::memcpy(&pixel, row + request->x * 4, 4);
                            char text[8];
                            std::snprintf(text, sizeof text, "#%02x%02x%02x", (pixel >> 16) & 255, (pixel >> 8) & 255, pixel & 255);
                            colour = text;
                        }
                    }
                    cairo_surface_destroy(surface);
                    request->done(colour);
                },
                request);
        });
    }

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<Window*>(data)->note_load_finished();
    }
    static void on_script_done(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
            std::string why = error != nullptr ? error->message : "no value";
            g_clear_error(&error);
            (*done)(write_json(OrderedJson { { "scriptError", why } }));
            return;
        }
        char* text = jsc_value_to_string(value);
        (*done)(text != nullptr ? text : "");
        g_free(text);
        g_object_unref(value);
    }
    void note_load_finished()
    {
        std::lock_guard lock(m_lock);
        ++m_loads;
        m_changed.notify_all();
    }

    AppHost& m_host;
    WebKitWebView* m_view = nullptr; // used on the main thread only
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_loads = 0; // guarded by m_lock
};

// The entry page with one space added inside its inline theme script: the page's hash no longer
// matches the script, while its policy is the one served for the real page. Its module script is
// left out, because the client applies the stored theme itself once it runs; what this page shows
// is then the theme script's work alone.
std::string altered_page(std::string body)
{
    auto at = body.find("try {");
    if (at == std::string::npos)
        give_up("the entry page has no theme script to alter");
    body.insert(at + 3, " ");
    auto module = body.find("<script type=\"module\"");
    if (module == std::string::npos)
        give_up("the entry page has no module script");
    auto end = body.find("</script>", module);
    if (end == std::string::npos)
        give_up("the entry page's module script does not end");
    body.erase(module, end + std::string_view("</script>").size() - module);
    return body;
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    std::vector<Case> cases;
    bool capabilities = false;
    std::optional<std::string> screenshot;
    int paint_loads = 0;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--case" && i + 1 < arguments.size()) {
            auto parsed = parse_case(arguments[++i]);
            if (!parsed) {
                std::fprintf(stderr, "web_window_program: a case is name:theme|-:light|dark:real|altered\n");
                return 2;
            }
            cases.push_back(*parsed);
        } else if (arguments[i] == "--paint" && i + 1 < arguments.size()) {
            paint_loads = std::atoi(arguments[++i].c_str());
        } else if (arguments[i] == "--capabilities") {
            capabilities = true;
        } else if (arguments[i] == "--screenshot" && i + 1 < arguments.size()) {
            screenshot = arguments[++i];
        } else {
            std::fprintf(stderr, "usage: web_window_program [--case C]... [--capabilities] [--screenshot PATH]\n");
            return 2;
        }
    }

    auto context = generate_program_context();
    if (!context) {
        std::fprintf(stderr, "web_window_program: %s\n", context.error().to_string().c_str());
        return 1;
    }
    GtkHostSettings settings = gtk_host_settings(*context);
    char const* data = std::getenv("DRIVE_TEST_DATA");
    settings.page.data_folder = data != nullptr ? data : "/tmp/drive-test-data";
    auto altered = std::make_shared<std::atomic<bool>>(false);
    settings.page.serve = [serve = settings.page.serve, altered](std::string_view path) {
        WebAnswer answer = serve(path);
        if (altered->load() && answer.content_type.starts_with("text/html"))
            answer.body = altered_page(std::move(answer.body));
        return answer;
    };
    std::string wasm;
    for (auto const& entry : embedded_web_files().iter()) {
        if (entry.path.ends_with(".wasm") && (wasm.empty() || entry.path < wasm))
            wasm = entry.path;
    }

    GtkHost host(arguments, settings);
    Window window(host);
    std::thread driver;
    int code = host.run([&] {
        show_main_window(host);
        driver = std::thread([&] {
            window.attach();
            window.wait_loads(1);
            if (paint_loads > 0)
                say("paint-first " + window.run(paint_probe));
            for (auto const& c : cases) {
                window.on_main<bool>("the colour scheme", [&c, altered](auto done) {
                    altered->store(c.altered);
                    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.system_dark ? TRUE : FALSE, nullptr);
                    done(true);
                });
                std::string store = c.theme ? "localStorage.setItem('drive.theme', " + write_json(OrderedJson(*c.theme)) + "); return '';"
                                            : "localStorage.removeItem('drive.theme'); return '';";
                window.run(store);
                window.reload();
                auto probe = parse_json(window.run(theme_probe));
                if (!probe || !probe->is_object())
                    give_up("the page's state could not be read in case " + c.name);
                Json line = *probe;
                line["name"] = c.name;
                // Near the top corner: the page's own background, whatever the screen shows.
                line["pixel"] = window.snapshot(std::nullopt, 4, 4);
                say("case " + line.dump());
            }
            for (int load = 0; load < paint_loads; ++load) {
                window.reload();
                say("paint " + window.run(paint_probe));
            }
            if (capabilities) {
                std::string probe = capability_probe;
                probe.replace(probe.find("@WASM@"), 6, wasm);
                say("capabilities " + window.run(probe));
            }
            if (screenshot) {
                window.snapshot(*screenshot, 0, 0);
                say("screenshot " + *screenshot);
            }
            say("done");
            host.post([&host] { host.exit(0); });
        });
    });
    if (driver.joinable())
        driver.join();
    return code;
}
