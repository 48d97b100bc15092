// The desktop host for real: the test program under a private Xvfb display and session bus.

#include <atomic>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "core/util/json.h"
#include "desktop/platform/glib_handles.h"
#include "tests/support/desktop_session.h"

namespace drive {
namespace {

using namespace std::chrono_literals;

// Runs the real host program as a child process on a private display and session bus and judges it
// from outside: by the lines it prints, the windows the X server holds, the files it leaves and
// its exit status. Tests launch it with start(), wait for a printed line before each dependent
// step, and read the page's own findings as JSON behind "report ". TestWatcher joins the same bus
// as the tray's counterpart, and collect() flattens the menu that the tray test reads there. State
// that reaches the test by another route than the printed lines is polled with eventually().
class GtkHostTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const
    {
        // Host processes and xdotool share these variables, so they meet on one display and one
        // bus. The data folder sits inside the session's folder, where a test can look for what
        // the host wrote.
        auto environment = m_session.environment();
        environment["DRIVE_TEST_DATA"] = (m_session.folder() / "app-data").string();
        environment["LSAN_OPTIONS"] = std::string("suppressions=") + DRIVE_LSAN_SUPPRESSIONS;
        return environment;
    }
    // Each call starts another process in the same environment, so a second call while the first
    // host runs is a second launch on its bus.
    std::unique_ptr<test::ChildProcess> start(std::vector<std::string> extra = {}, std::filesystem::path cwd = {})
    {
        std::vector<std::string> arguments { DRIVE_GTK_HOST_PROGRAM };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<test::ChildProcess>(arguments, environment(), cwd);
    }
    // The visible top-level windows titled "Tarvik Drive".
    std::string visible_windows()
    {
        // The pattern is anchored at both ends, so a longer title that merely contains these words
        // does not count. The result is window ids as decimal text, and the tests take empty text
        // to mean that no window is visible.
        return test::run_output({ "xdotool", "search", "--onlyvisible", "--name", "^Tarvik Drive$" }, environment());
    }
    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
    void close_window(std::string const& window_text)
    {
        Display* display = XOpenDisplay(environment().at("DISPLAY").c_str());
        ASSERT_NE(display, nullptr);
        // Reads the leading digits and stops at the line break, so with several ids the first is
        // used. Empty text would throw, hence callers check it first.
        Window window = std::stoul(window_text);
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the X server delivers the event to the client that created the
        // window, which is the host, whatever events it selected.
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        XCloseDisplay(display);
    }

    // The window's smallest size and its icon, as the X server has them.
    void expect_window_shape(std::string const& window_text)
    {
        Display* display = XOpenDisplay(environment().at("DISPLAY").c_str());
        ASSERT_NE(display, nullptr);
        Window window = std::stoul(window_text);
        XSizeHints hints {};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
        // A size hint counts only if its flag is set; without PMinSize the two numbers below would
        // mean nothing.
        EXPECT_TRUE(hints.flags & PMinSize);
        EXPECT_EQ(hints.min_width, 800);
        EXPECT_EQ(hints.min_height, 560);
        XWindowAttributes attributes {};
        XGetWindowAttributes(display, window, &attributes);
        EXPECT_EQ(attributes.width, 1200);
        EXPECT_EQ(attributes.height, 800);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so up to 65536 values are read, far more than the 386 the
        // expected icon needs.
        XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 16, False, AnyPropertyType, &type, &format, &count, &after, &data);
        ASSERT_NE(data, nullptr) << "the window has no icon";
        // Xlib hands out 32-bit property values as an array of C longs, which are 8 bytes each on
        // 64-bit Linux. Reading them as 32-bit integers would misplace every value after the
        // first, and the masks below drop the upper half, which may hold sign bits.
        auto const* longs = reinterpret_cast<unsigned long const*>(data);
        // The property is width, height, then one value per pixel: 2 + 24 * 16 = 386. This must
        // hold before the entries are read.
        ASSERT_GE(count, 2u + 24u * 16u);
        EXPECT_EQ(longs[0], 24u);
        EXPECT_EQ(longs[1], 16u);
        // ARGB: red, then the blue pixel.
        EXPECT_EQ(longs[2] & 0xffffffffu, 0xffff0000u);
        EXPECT_EQ(longs[3] & 0xffffffffu, 0xff0000ffu);
        XFree(data);
        XCloseDisplay(display);
    }

    // Googletest builds a new fixture for each test, so no display, bus or folder carries over. As
    // a member it also outlives the child processes held in a test's body.
    test::DesktopSession m_session;
};

// Checks first and looks at the clock only after a failure, so the check runs at least once and a
// slow one can overrun the limit. It may run many times, about 200 with the defaults, so a check
// with side effects must bear repetition.
bool eventually(std::function<bool()> check, std::chrono::milliseconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The steps build on each other: the window must be hidden before the second launch, or its
// reappearance would prove nothing, and the first host must still run to receive the arguments.
TEST_F(GtkHostTest, PageCallsSecondLaunchCloseAndOrderedQuit)
{
    auto first = start();
    ASSERT_TRUE(first->wait_line("ready")) << "the host did not start";
    EXPECT_EQ(first->wait_line("scheme"), "scheme ok");

    // The page's calls and the event it receives.
    auto results = first->wait_line("report ", 60s, "\"results\"");
    ASSERT_TRUE(results);
    // "report " is seven characters long, so what remains from index 7 is the JSON alone.
    auto report = parse_json(results->substr(7));
    ASSERT_TRUE(report.has_value()) << *results;
    auto const& got = (*report)["results"];
    EXPECT_EQ(got["session"], false);
    EXPECT_EQ(got["unknown"], "Command x not found");
    EXPECT_EQ(got["isUint8"], true);
    // The values 254 and 255 never occur in UTF-8 and 0 ends a C string, so a detour through text
    // would show up here.
    EXPECT_EQ(got["bytes"], Json::parse("[0,1,254,255]"));
    EXPECT_EQ(got["raw"], 3);
    EXPECT_EQ(got["contentType"], "application/json");
    // The page's own files are for the page's own origin: no wildcard lets others read them.
    EXPECT_TRUE(got["cors"].is_null()) << got["cors"];
    EXPECT_EQ(got["data"], Json::parse(R"({"served":true})"));
    auto event = first->wait_line("report ", 60s, "\"event\"");
    ASSERT_TRUE(event);
    EXPECT_EQ(parse_json(event->substr(7))->at("event"), "app://dropped");

    // Website data lives under the data folder's "webview".
    EXPECT_TRUE(std::filesystem::exists(m_session.folder() / "app-data" / "webview"));
    // The scheme handler entry exists and is the default handler.
    EXPECT_TRUE(std::filesystem::exists(m_session.folder() / "data" / "applications" / "com.velmora.drive.desktop"));
    // The shell expands the variable from the session's environment, so this reads the private
    // settings and not those of the user running the test.
    auto mime = test::run_output({ "sh", "-c", "cat \"$XDG_CONFIG_HOME/mimeapps.list\"" }, environment());
    EXPECT_NE(mime.find("x-scheme-handler/tarvik-drive=com.velmora.drive.desktop"), std::string::npos) << mime;

    auto windows = visible_windows();
    ASSERT_FALSE(windows.empty());
    expect_window_shape(windows);

    // A close hides the window, however often.
    close_window(windows);
    ASSERT_TRUE(first->wait_line("hidden"));
    // The printed line and the X server's state arrive separately, so the window may still count
    // as visible for a moment.
    EXPECT_TRUE(eventually([&] { return visible_windows().empty(); }));

    // A second launch from another folder hands over a relative file and a link, shows the window
    // and ends.
    auto elsewhere = m_session.folder() / "home" / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The link's organization id is in upper case and comes out in lower case below, and
    // "canceled=1" becomes true. The file path is relative to this launch's folder, so the first
    // host must report it under "elsewhere", not under its own folder. Only the folder is created;
    // the file itself does not exist.
    auto second = start({ "rel/file.txt", "tarvik-drive://billing//?organization=0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B&checkout=11111111-2222-3333-4444-555555555555&canceled=1" }, elsewhere);
    EXPECT_EQ(second->wait_exit(60s), 0);
    EXPECT_FALSE(second->wait_line("ready", 0ms)) << "the second launch ran as a second instance";
    EXPECT_EQ(first->wait_line("links"), "links [{\"kind\":\"checkoutReturn\",\"organizationId\":\"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b\",\"checkoutId\":\"11111111-2222-3333-4444-555555555555\",\"canceled\":true}]");
    EXPECT_EQ(first->wait_line("file"), "file " + (elsewhere / "rel/file.txt").string());
    ASSERT_TRUE(first->wait_line("shown"));
    EXPECT_TRUE(eventually([&] { return !visible_windows().empty(); }));

    // SIGTERM asks to exit; the quit runs, then the exit is allowed.
    first->signal(SIGTERM);
    auto status = first->wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    auto lines = first->lines();
    // Gives the index of the first equal line, or the number of lines if there is none. The three
    // comparisons together therefore prove presence as well as order: with 10 lines and no
    // "shutdown", its position is 10 and 10 < position("exit 0") fails.
    auto position = [&](std::string const& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(position("exit-request"), position("shutdown"));
    EXPECT_LT(position("shutdown"), position("exit 0"));
    EXPECT_LT(position("exit 0"), static_cast<long>(lines.size()));
}

TEST_F(GtkHostTest, BinaryAnswersArriveWholeAndTheirAddressServesOnce)
{
    auto host = start({ "--answers" });
    ASSERT_TRUE(host->wait_line("ready")) << "the host did not start";
    auto line = host->wait_line("report ", 60s, "\"answers\"");
    ASSERT_TRUE(line) << "the page reported no answers";
    auto report = parse_json(line->substr(7));
    ASSERT_TRUE(report.has_value()) << *line;
    auto const& got = (*report)["results"];
    EXPECT_EQ(got["origin"], "app://localhost");
    EXPECT_EQ(got["everyIsUint8"], true);
    EXPECT_EQ(got["everyLength"], 256);
    EXPECT_EQ(got["everyIntact"], true);
    // 9 MiB plus 3 is 9437187 bytes, an odd length, so any even part size leaves a short last part
    // that must be joined on correctly.
    EXPECT_EQ(got["largeLength"], (9 << 20) + 3);
    EXPECT_EQ(got["largeIntact"], true);
    EXPECT_EQ(got["emptyLength"], 0);
    // The message carries an address on the page's own origin, not the bytes.
    EXPECT_EQ(got["kind"], "bytes");
    EXPECT_TRUE(got["address"].get<std::string>().starts_with("app://localhost/")) << got["address"];
    EXPECT_EQ(got["size"], 256);
    // The first fetch uses the address up: it yields all 256 bytes, a second fetch of the same
    // address is refused, and so is an address that was never handed out.
    EXPECT_EQ(got["firstStatus"], 200);
    EXPECT_EQ(got["contentType"], "application/octet-stream");
    EXPECT_TRUE(got["cors"].is_null()) << got["cors"];
    EXPECT_EQ(got["firstLength"], 256);
    EXPECT_EQ(got["secondRefused"], true);
    EXPECT_EQ(got["unknownRefused"], true);
}

// A StatusNotifierWatcher of our own on the private bus: it records the item that registers.
class TestWatcher {
public:
    // Sets up the object on the calling thread and then hands its context to m_thread, which from
    // then on runs the callbacks.
    explicit TestWatcher(std::string const& address)
    {
        GError* error = nullptr;
        m_context = g_main_context_new();
        // GDBus dispatches an object's calls in the context that is the thread default when the
        // object is registered. Without this push they would go to the default main context, which
        // nothing here iterates.
        g_main_context_push_thread_default(m_context);
        m_connection = g_dbus_connection_new_for_address_sync(address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr, nullptr, &error);
        if (m_connection == nullptr)
            throw std::runtime_error(error->message);
        static char const xml[] = R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
            <signal name="StatusNotifierHostRegistered"/></interface></node>)";
        m_info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // There is no setter because all the declared properties are read-only.
        static GDBusInterfaceVTable const vtable = { &TestWatcher::on_call, &TestWatcher::on_property, nullptr, {} };
        g_dbus_connection_register_object(m_connection, "/StatusNotifierWatcher", m_info->interfaces[0], &vtable, this, nullptr, nullptr);
        // A context belongs to one thread at a time; it must be released here before m_thread can
        // make it its own.
        g_main_context_pop_thread_default(m_context);
        // The name is requested after the object is registered, so a client that sees the name
        // appear finds the interface behind it. The reply comes in through GDBus's own worker
        // thread, so this works before m_thread runs.
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr)
            g_variant_unref(reply);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            // Each iteration blocks until there is something to dispatch, so the flag is looked at
            // only between iterations.
            while (!m_stop.load())
                g_main_context_iteration(m_context, TRUE);
            g_main_context_pop_thread_default(m_context);
        });
    }
    ~TestWatcher()
    {
        // The flag is set before the wakeup, so the iteration that returns finds it set. Joining
        // before anything is released ensures that no callback still uses the connection or this
        // object.
        m_stop = true;
        g_main_context_wakeup(m_context);
        m_thread.join();
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        g_dbus_node_info_unref(m_info);
        g_main_context_unref(m_context);
    }

    // (bus name, object path) of the registered item.
    std::optional<std::pair<std::string, std::string>> item()
    {
        // on_call writes the item on m_thread while the test reads it from its own, so a copy is
        // returned under the lock.
        std::lock_guard lock(m_lock);
        return m_item;
    }
    GDBusConnection* connection() const { return m_connection; }

private:
    static void on_call(GDBusConnection*, char const* sender, char const*, char const*, char const* method, GVariant* parameters,
        GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<TestWatcher*>(data);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            char const* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An item may register with an object path or a bus name. "/a/b" is taken as the path
            // itself; "org.example.Item" falls back to the conventional path. The bus name stored
            // is the sender's in either case, and a later registration replaces an earlier one.
            std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
            std::lock_guard lock(self->m_lock);
            self->m_item = std::pair { std::string(sender), path };
        }
        // Both declared methods return nothing, so an empty reply suits either; without one the
        // caller would wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_property(GDBusConnection*, char const*, char const*, char const*, char const* name, GError**, gpointer)
    {
        std::string property = name;
        // Announces that something displays tray items, so an item has no cause to think it would
        // go unseen.
        if (property == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion")
            return g_variant_new_int32(0);
        // What remains is the list of registered items, answered as an empty array to match its
        // declared type "as".
        return g_variant_new_strv(nullptr, 0);
    }

    GMainContext* m_context = nullptr;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::mutex m_lock;
    std::optional<std::pair<std::string, std::string>> m_item; // guarded by m_lock
};

// The id is what a click event must name; the label is kept as exported, with underscores still
// doubled.
struct MenuItem {
    int32_t id;
    std::string label;
};

// Appends the labelled entries depth first, a parent before its children. An entry without a
// label, such as a separator, is left out, but its children are still visited. A bare root 0
// holding 1 "Open" and 2 "Quit" yields those two in that order.
void collect(GVariant* layout, std::vector<MenuItem>& items)
{
    int32_t id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The "@" formats return new references, released at the end. The label below is only borrowed
    // from the properties, so it is copied into the item before then.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    char const* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label))
        items.push_back({ id, label });
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child;
    while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
        // Children come wrapped in a variant. Both the wrapper and its content are references of
        // our own, hence two releases per round.
        GVariant* inner = g_variant_get_variant(child);
        collect(inner, items);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}

TEST_F(GtkHostTest, TrayMenuReadOverDbusmenuAndItsQuitEntryQuits)
{
    // The watcher is up before the host starts, so the tray item finds it at once.
    TestWatcher watcher(m_session.bus_address());
    auto host = start({ "--hidden" });
    ASSERT_TRUE(host->wait_line("ready"));
    ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << "no item registered";
    auto [bus_name, item_path] = *watcher.item();

    // The item's menu object, then its layout, once the labels have arrived.
    std::vector<MenuItem> items;
    // The menu and its labels are exported over time, so a failed call or a missing "Quit" just
    // means another try. The click is sent in the same attempt that finds the entry, while its id
    // is fresh, and returning true then ends the polling, so it is sent once.
    ASSERT_TRUE(eventually([&] {
        GVariant* menu_property = g_dbus_connection_call_sync(watcher.connection(), bus_name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (menu_property == nullptr)
            return false;
        GVariant* inner = nullptr;
        g_variant_get(menu_property, "(v)", &inner);
        std::string menu_path = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(menu_property);
        const gchar* no_properties[] = { nullptr };
        // Asks for the children of the root, id 0, to any depth (-1); an empty name list requests
        // all properties, among them the label that collect() needs.
        GVariant* layout = g_dbus_connection_call_sync(watcher.connection(), bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (layout == nullptr)
            return false;
        // The reply is a revision number followed by the layout, so the tree is child 1.
        GVariant* root = g_variant_get_child_value(layout, 1);
        items.clear();
        collect(root, items);
        g_variant_unref(root);
        g_variant_unref(layout);
        bool has_quit = std::any_of(items.begin(), items.end(), [](MenuItem const& item) { return item.label == "Quit"; });
        if (has_quit) {
            auto quit = std::find_if(items.begin(), items.end(), [](MenuItem const& item) { return item.label == "Quit"; });
            GVariant* result = g_dbus_connection_call_sync(watcher.connection(), bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", quit->id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // A missing reply is accepted, since the click may already be ending the host; the
            // "menu quit" line below is the proof that it arrived.
            if (result != nullptr)
                g_variant_unref(result);
        }
        return has_quit;
    }));
    // Labels are compared whole, so the invisible isolate marks U+2068 and U+2069 around the
    // drive's name must be there too.
    std::vector<std::string> labels;
    for (auto const& item : items)
        labels.push_back(item.label);
    // A drive named "a_b" is exported with its underscore doubled, which the menu shows as "a_b".
    EXPECT_NE(std::find(labels.begin(), labels.end(), "\u2068a__b\u2069: Up to date"), labels.end()) << testing::PrintToString(labels);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Open Tarvik Drive"), labels.end());

    ASSERT_TRUE(host->wait_line("menu quit"));
    auto status = host->wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(host->wait_line("exit 0", 0ms));
}

}
}
