/*
 * Runs the application on GTK: one window with a web page, one tray icon with a menu,
 * notifications, links and launch at login. GtkHost keeps its state in Impl, and most widget work
 * belongs to the thread that calls run. Other threads reach it through post, which queues a task,
 * or through on_main, which also waits for the result. The first launch creates the window and
 * calls ready, and later launches arrive as forwarded command lines. Close and exit requests ask
 * their handlers first, and an accepted exit ends the main loop with the stored code.
 */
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

#include "desktop/platform/glib_handles.h"
#include "desktop/platform/host/desktop_entries.h"
#include "desktop/platform/host/scheme_links.h"

namespace drive {

// The tray's items are made with mnemonics, where a single underscore marks a shortcut letter.
// Doubling it shows it as text: "my_file" is passed as "my__file".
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

// Names the data slot on a menu item where tray_set_menu stores the entry's id and on_menu_item
// finds it again.
constexpr char const* menu_id_key = "drive-menu-id";

// Takes over the raw error through the handle. Without an error object the text is just the
// description.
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
    // The size goes into the hash too, so equal bytes laid out as 2 by 8 and as 4 by 4 pixels get
    // different names. The name depends on content alone, which lets equal pictures share a file.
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

// The state behind GtkHost, handed as a raw pointer to GTK callbacks and posted tasks, so it must
// outlive the main loop and the connected signals. Unless noted otherwise, treat the widget fields
// as belonging to the main thread.
struct GtkHost::Impl {
    GtkHost& host;
    std::vector<std::string> arguments;
    GtkHostSettings settings;

    // Null until run creates it; on_main takes that as a sign that there is no loop yet to hand
    // work to.
    GtkApplication* application = nullptr;
    std::thread::id main_thread;
    std::function<void()> ready;
    // Set once the first launch has been claimed. It keeps the start from happening twice and
    // tells run whether to return exit_code or the status from GLib.
    bool ready_done = false;
    int exit_code = 0;

    GtkWidget* window = nullptr;            // main thread
    std::unique_ptr<PageView> page;         // main thread; made with the window
    // Atomic because emit and has_main_window read it on whatever thread calls them, without going
    // through the main loop.
    std::atomic<bool> view_alive { false }; // the window and its view exist

    AppIndicator* indicator = nullptr; // main thread
    std::string tray_id;
    // Held with a reference of its own, besides whatever the indicator holds, and released when a
    // new menu replaces it or the host is destroyed.
    GtkWidget* menu = nullptr;
    // Empty until the first tray_create picks a folder. The flag below records that the folder was
    // made just for this run and is to be deleted with the host.
    std::filesystem::path icon_folder;
    bool icon_folder_is_temporary = false;
    std::set<std::string> written_icons; // main thread

    std::mutex notify_lock; // libnotify's own state is not thread-safe

    // The handlers have no lock, while callbacks on the main thread read them, so set them before
    // run or on that thread. They may stay empty: close and exit then count as allowed, and a page
    // call as not handled.
    CloseHandler close_handler;
    ExitHandler exit_handler;
    CallHandler call_handler;
    MenuHandler menu_handler;
    SecondInstanceHandler second_instance_handler;
    LinkListener link_listener;
    std::function<void()> tray_activate_handler;

    // Zero means not installed; the destructor removes the others by these ids.
    guint signal_sources[2] = { 0, 0 };

    explicit Impl(GtkHost& owner)
        : host(owner)
    {
    }

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    // Runs `task` on the main thread and waits for it; at once when already there.
    template<typename T>
    T on_main(std::function<T()> task)
    {
        // Before run there is no loop to serve a posted task, and waiting for one would never end,
        // so the task runs right here. On the main thread waiting would block the very loop that
        // has to run it.
        if (on_main_thread() || application == nullptr)
            return task();
        std::packaged_task<T()> packaged(std::move(task));
        auto future = packaged.get_future();
        host.post([&packaged] { packaged(); });
        // Callers capture their arguments by reference, which relies on this wait. An exception
        // thrown by the task comes out here. The main thread must not itself be waiting for the
        // calling thread.
        return future.get();
    }

    // ---- window and web view ----

    void create_window();

    // ---- tray ----

    // The absolute path of the picture's PNG, written on first use.
    Result<std::string> icon_name_for(TrayPicture const& picture);
};

namespace {

// Carries a C++ function through GLib's untyped pointer; post allocates it and run_posted deletes
// it.
struct Posted {
    std::function<void()> task;
};

gboolean run_posted(gpointer data)
{
    // Ownership is taken before the task runs, so the box is freed even if the task throws.
    // Returning G_SOURCE_REMOVE makes each posting run once.
    std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
    posted->task();
    return G_SOURCE_REMOVE;
}

// TRUE tells GTK that the event is dealt with, which keeps the window. FALSE lets GTK destroy it,
// and that leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    Verdict verdict = impl->close_handler ? impl->close_handler() : Verdict::Allow;
    return verdict == Verdict::Refuse ? TRUE : FALSE;
}

// After this, emit returns false and window_request reports that there is no window. The page
// object itself stays and is only told that its widget is gone.
void on_destroy(GtkWidget*, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    impl->window = nullptr;
    impl->view_alive = false;
    if (impl->page)
        impl->page->forget_view();
}

// GLib calls this from the main loop rather than inside the signal handler, so ordinary code may
// run here. The source is kept because the exit handler can refuse, and a later signal must then
// be able to ask again.
gboolean on_exit_signal(gpointer data)
{
    static_cast<GtkHost::Impl*>(data)->host.exit(0);
    return G_SOURCE_CONTINUE;
}

// Runs in the first instance for its own launch and for those forwarded to it by later ones. The
// returned number becomes the exit status of the launch in question.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> arguments(argv, argv + argc);
    g_strfreev(argv);
    if (!g_application_command_line_get_is_remote(command_line)) {
        if (!impl->ready_done) {
            // A refused claim returns before the hold and with ready_done still false, so the
            // application ends and run passes the status 1 on.
            if (impl->settings.claim_first_instance && !impl->settings.claim_first_instance())
                return 1;
            impl->ready_done = true;
            // Keeps the main loop running when no window is left, so the tray can go on working;
            // an accepted exit ends it. The window is made before ready is called, so ready can
            // already use it.
            g_application_hold(G_APPLICATION(impl->application));
            impl->create_window();
            if (impl->ready)
                impl->ready();
        }
        return 0;
    }
    // The working directory is that of the second launch, where its relative paths would start. It
    // can be null and is then passed on as empty text.
    char const* cwd = g_application_command_line_get_cwd(command_line);
    if (impl->second_instance_handler)
        impl->second_instance_handler(arguments, cwd != nullptr ? cwd : "");
    return 0;
}

void on_menu_item(GtkMenuItem* item, gpointer data)
{
    auto* impl = static_cast<GtkHost::Impl*>(data);
    // The text belongs to the menu item, which frees it when the item goes. Separators carry no id
    // and are never connected to this callback.
    auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), menu_id_key));
    if (id != nullptr && impl->menu_handler)
        impl->menu_handler(id);
}

}

void GtkHost::Impl::create_window()
{
    // The callback looks up call_handler at the moment of each call, so a handler set after the
    // window was made still takes effect. Without one it answers false.
    page = std::make_unique<PageView>(host, settings.page, [this](HostCall const& call, std::shared_ptr<CallReply> reply) {
        return call_handler && call_handler(call, std::move(reply));
    });
    window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry smallest {};
    smallest.min_width = settings.min_width;
    smallest.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
    // Four bytes per pixel without row padding are required: a 64 by 64 icon needs exactly 16384.
    // A picture that does not match is skipped, and the window goes without an icon.
    if (auto const& icon = settings.window_icon; icon && icon->width > 0 && icon->rgba.size() == size_t(icon->width) * icon->height * 4) {
        GObjectHandle<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr));
        // The window keeps its own copy: the settings may go before it.
        GObjectHandle<GdkPixbuf> copy(gdk_pixbuf_copy(pixbuf.get()));
        gtk_window_set_icon(GTK_WINDOW(window), copy.get());
    }
    // Only the view is shown here. The window stays hidden until a window request shows or
    // presents it.
    GtkWidget* view = page->widget();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    // Set before the page starts loading, so that events emitted from then on are queued instead
    // of turned away.
    view_alive = true;
    page->load_start_page();
}

Result<std::string> GtkHost::Impl::icon_name_for(TrayPicture const& picture)
{
    std::string name = picture_name(picture);
    // A known name was checked and written earlier in this run, so the size test and the write can
    // be skipped. Returning to a previous picture therefore costs no disk access.
    if (written_icons.contains(name))
        return (icon_folder / (name + ".png")).string();
    // A 22 by 22 picture must bring 1936 bytes. The pixbuf below reads straight from this buffer,
    // so a shorter one would be read past its end.
    if (picture.rgba.size() != static_cast<size_t>(picture.width) * picture.height * 4 || picture.width == 0)
        return fail(CoreError::invalid_value("tray picture of the wrong size"));
    GObjectHandle<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
        static_cast<int>(picture.height), static_cast<int>(picture.width * 4), nullptr, nullptr));
    auto path = icon_folder / (name + ".png");
    // The PNG is written under another name and then renamed, so whoever opens the final path
    // finds a complete picture.
    auto temporary = icon_folder / (name + ".tmp");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), temporary.c_str(), "png", &error, nullptr))
        return fail(error_from(error, "cannot write " + temporary.string()));
    std::error_code renamed;
    std::filesystem::rename(temporary, path, renamed);
    if (renamed)
        return fail(CoreError::io(renamed, "cannot write " + path.string()));
    // Recorded after the rename succeeded; a failed write is tried again the next time the picture
    // is used.
    written_icons.insert(name);
    return path.string();
}

// Just stores the arguments and settings. GTK is not touched before run or display_available, so a
// host can be constructed without a display.
GtkHost::GtkHost(std::vector<std::string> arguments, GtkHostSettings settings)
    : m_impl(std::make_unique<Impl>(*this))
{
    m_impl->arguments = std::move(arguments);
    m_impl->settings = std::move(settings);
}

GtkHost::~GtkHost()
{
    // These sources carry a pointer to Impl and must be gone before it is.
    for (guint source : m_impl->signal_sources)
        if (source != 0)
            g_source_remove(source);
    // Destroying the window runs on_destroy, which still calls into the page. That is why the page
    // is released further down and not before.
    if (m_impl->window != nullptr)
        gtk_widget_destroy(m_impl->window);
    if (m_impl->menu != nullptr)
        g_object_unref(m_impl->menu);
    if (m_impl->indicator != nullptr)
        g_object_unref(m_impl->indicator);
    m_impl->page.reset();
    if (m_impl->application != nullptr)
        g_object_unref(m_impl->application);
    if (notify_is_initted())
        notify_uninit();
    // A folder from the settings or the runtime directory is left in place with its pictures; the
    // one made by mkdtemp has no further use. Errors are dropped because a destructor has nobody
    // to report them to.
    if (m_impl->icon_folder_is_temporary) {
        std::error_code ignored;
        std::filesystem::remove_all(m_impl->icon_folder, ignored);
    }
}

// An empty variable counts as unset. The variables are tested first, and gtk_init_check then finds
// out whether the display really answers, returning false instead of ending the process.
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
    // Whichever thread calls run becomes the main thread, and on_main compares against it from
    // here on.
    m_impl->main_thread = std::this_thread::get_id();
    m_impl->ready = std::move(ready);
    // With this flag launches arrive at on_command_line, both this process's own and those
    // forwarded by later processes.
    m_impl->application = gtk_application_new(m_impl->settings.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(m_impl->application, "command-line", G_CALLBACK(on_command_line), m_impl.get());
    m_impl->signal_sources[0] = g_unix_signal_add(SIGTERM, on_exit_signal, m_impl.get());
    m_impl->signal_sources[1] = g_unix_signal_add(SIGINT, on_exit_signal, m_impl.get());

    std::vector<char*> argv;
    // The pointers refer to the strings in m_impl->arguments, so that vector must not change while
    // the application runs.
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
    // May be called from any thread and returns before the task runs, also on the main thread.
    // Default priority replaces the lower one usual for idle sources, so tasks are not held back
    // behind redrawing.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted { std::move(task) }, nullptr);
}

// True means that the event was queued, not that the page received it: the window can still go
// before the task runs. The texts are copied because the caller does not wait.
bool GtkHost::emit(std::string const& event, std::string const& payload_json)
{
    if (!m_impl->view_alive.load())
        return false;
    post([impl = m_impl.get(), event, payload_json] {
        if (impl->page)
            impl->page->deliver(event, payload_json);
    });
    return true;
}

// A hidden window still counts; the answer turns false when the window is destroyed.
bool GtkHost::has_main_window()
{
    return m_impl->view_alive.load();
}

Result<void> GtkHost::window_request(WindowRequest request)
{
    // Calls from other threads wait until the main loop has carried the request out, so the result
    // tells whether a window was there.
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

// The decision is posted, so this returns before the exit handler is asked, even when called from
// another handler. A refusal leaves the loop running and the stored code untouched.
void GtkHost::exit(int code)
{
    post([impl = m_impl.get(), code] {
        Verdict verdict = impl->exit_handler ? impl->exit_handler(code) : Verdict::Allow;
        if (verdict == Verdict::Refuse)
            return;
        impl->exit_code = code;
        // Quitting ends the loop despite the hold taken at start, and run then returns the code
        // stored just before.
        if (impl->application != nullptr)
            g_application_quit(G_APPLICATION(impl->application));
    });
}

void GtkHost::set_call_handler(CallHandler handler) { m_impl->call_handler = std::move(handler); }

void GtkHost::clear_web_view_cache(std::function<void(std::optional<std::string>)> reply)
{
    // The reply comes later, on the main thread if there is no page. It is moved along because one
    // of the two branches uses it up, and the lambda is mutable for that move.
    post([impl = m_impl.get(), reply = std::move(reply)]() mutable {
        if (!impl->page) {
            reply(std::string("no window"));
            return;
        }
        impl->page->clear_data(std::move(reply));
    });
}

void GtkHost::set_second_instance_handler(SecondInstanceHandler handler) { m_impl->second_instance_handler = std::move(handler); }

namespace {

CoreError not_installed()
{
    return CoreError::invalid_value("only an installed Tarvik Drive (scripts/install) starts at login; this one runs from "
                                    "where it was built");
}

}

Result<bool> GtkHost::launch_at_login_enabled()
{
    // An empty program path marks a copy that is not installed. An autostart entry would need a
    // path to name, so reading and changing the setting both fail with the same explanation.
    if (m_impl->settings.program.empty())
        return fail(not_installed());
    return AutostartEntry(m_impl->settings.program).is_enabled();
}

Result<void> GtkHost::set_launch_at_login(bool enabled)
{
    if (m_impl->settings.program.empty())
        return fail(not_installed());
    return AutostartEntry(m_impl->settings.program).set_enabled(enabled);
}

Result<void> GtkHost::register_url_scheme()
{
    // Links given on the command line still arrive; the desktop only never starts this copy.
    if (m_impl->settings.program.empty())
        return {};
    return install_scheme_handler(m_impl->settings.program, url_scheme);
}

Result<std::vector<std::string>> GtkHost::start_links()
{
    return scheme_links(m_impl->arguments);
}

void GtkHost::set_link_listener(LinkListener listener) { m_impl->link_listener = std::move(listener); }

// Arguments without a link leave the listener uncalled. It runs directly on the calling thread,
// with all links of one launch together.
void GtkHost::offer_links(std::vector<std::string> const& arguments)
{
    auto links = scheme_links(arguments);
    if (!links.empty() && m_impl->link_listener)
        m_impl->link_listener(links);
}

Result<void> GtkHost::open_uri(std::string const& uri)
{
    GError* error = nullptr;
    // Success means that the launch was handed to the default application, not that the target has
    // opened.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail(error_from(error, "cannot open " + uri));
    return {};
}

Result<void> GtkHost::show_notification(std::string const& title, std::string const& body)
{
    // Held across both the first-use initialisation and the showing, so two threads cannot both
    // find the library uninitialised.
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
        // The folder is chosen once: the configured one, else one below an absolute
        // XDG_RUNTIME_DIR, for example /run/user/1000/<application id>/icons, else a fresh
        // temporary folder.
        if (impl.icon_folder.empty()) {
            impl.icon_folder = impl.settings.icon_folder;
            if (impl.icon_folder.empty()) {
                char const* runtime = std::getenv("XDG_RUNTIME_DIR");
                if (runtime != nullptr && runtime[0] == '/') {
                    impl.icon_folder = std::filesystem::path(runtime) / impl.settings.application_id / "icons";
                } else {
                    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-drive-icons-XXXXXX").string();
                    // mkdtemp replaces the six X characters in the string itself, so pattern holds
                    // the real folder name afterwards.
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
        // Done before the indicator is made, so an unusable picture leaves no half-made tray
        // behind and tray_create can be called again.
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
        // A new menu starts with a floating reference; sinking it makes it this object's own,
        // which tray_set_menu and the destructor later give back.
        g_object_ref_sink(impl.menu);
        app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
        app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
        impl.tray_id = id;
        return {};
    });
}

bool GtkHost::has_tray(std::string const& id)
{
    // Both parts are needed: an indicator can be missing while the id is still empty text, which
    // would otherwise match an empty id.
    return m_impl->on_main<bool>([this, &id] { return m_impl->indicator != nullptr && m_impl->tray_id == id; });
}

Result<void> GtkHost::tray_set_picture(std::string const& id, TrayPicture const& picture)
{
    return m_impl->on_main<Result<void>>([this, &id, &picture]() -> Result<void> {
        if (m_impl->indicator == nullptr || m_impl->tray_id != id)
            return fail(CoreError::not_found("no tray " + id));
        // A changed picture gets a new file name, so the indicator receives a new path instead of
        // a changed file behind the old one. The title passed with it serves as the icon's
        // description.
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
        // The menu is rebuilt in full at each call rather than updated item by item, so items of
        // the old menu must not be kept anywhere.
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
                // The id is copied because the entries belong to the caller and are gone by the
                // time of a click. The item frees the copy.
                g_object_set_data_full(G_OBJECT(item), menu_id_key, g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &impl);
                // This entry doubles as the target of a middle click on the tray icon. Without it
                // the pointer stays null and there is no such target.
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
        // Released after the indicator has switched to the new menu and target; earlier, it could
        // have been left with items already destroyed.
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
