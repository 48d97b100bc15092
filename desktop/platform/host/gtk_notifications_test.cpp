// Desktop notifications through libnotify, seen by a recording notification server on a private
// session bus.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/platform/host/gtk_host.h"
#include "desktop/shell/notifications.h"
#include "tests/support/desktop_session.h"
#include "tests/support/fake_shell_services.h"

namespace drive {
namespace {

// Plays the notification service on a private bus, so the tests can read back what GtkHost sent
// and make it fail. The constructor connects, registers the object, requests the well-known name
// and starts a thread that runs m_context; method calls arrive in on_call on that thread, while
// the test thread calls refuse and shown. What both threads touch is therefore atomic or behind
// m_lock. The destructor has to end the thread before it releases the connection and the context
// the thread uses. The test goes through GtkHost directly first, then through notification_show.
class RecordingNotificationServer {
public:
    explicit RecordingNotificationServer(std::string const& address)
    {
        // A context of its own keeps the server's method calls off the default main context, which
        // the code under test may use.
        m_context = g_main_context_new();
        // GDBus delivers an object's calls to the context that is the thread default at
        // registration, so the push must come before line with the registration and the pop after
        // it.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr, nullptr, &error);
        // The call fills error whenever it returns null, so its message can be read here.
        if (m_connection == nullptr)
            throw std::runtime_error(error->message);
        static char const xml[] = R"(<node><interface name="org.freedesktop.Notifications">
            <method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/><arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/></method>
            <method name="GetCapabilities"><arg type="as" direction="out"/></method>
            <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/></method>
            <method name="CloseNotification"><arg type="u"/></method></interface></node>)";
        m_info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only the method handler is set: the interface above declares no properties to get or
        // set.
        static GDBusInterfaceVTable const vtable = { &RecordingNotificationServer::on_call, nullptr, nullptr, {} };
        // The object is in place before the name is requested, so whoever finds the name finds the
        // object too. The server itself travels as user data and comes back as data in on_call.
        g_dbus_connection_register_object(m_connection, "/org/freedesktop/Notifications", m_info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_main_context_pop_thread_default(m_context);
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // The reply is only released; its result code is not looked at.
        if (reply != nullptr)
            g_variant_unref(reply);
        // Calls are answered on this thread, which leaves the test thread free to block inside
        // show_notification until the answer comes.
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            // With TRUE an iteration sleeps until something arrives, so setting m_stop alone would
            // not end the loop.
            while (!m_stop.load())
                g_main_context_iteration(m_context, TRUE);
            g_main_context_pop_thread_default(m_context);
        });
    }
    ~RecordingNotificationServer()
    {
        // The flag is set before the wakeup: the loop then sees it as soon as the iteration
        // returns. In the other order it could go back to sleep and the join would hang.
        m_stop = true;
        g_main_context_wakeup(m_context);
        m_thread.join();
        // After the join no on_call can be running, so the connection, the interface description
        // and the context can go.
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        g_dbus_node_info_unref(m_info);
        g_main_context_unref(m_context);
    }

    void refuse(bool refuse) { m_refuse = refuse; }
    std::vector<std::pair<std::string, std::string>> shown()
    {
        // Returns a copy made under the lock, so the caller can compare it while the server thread
        // goes on appending.
        std::lock_guard lock(m_lock);
        return m_shown;
    }

private:
    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
        GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<RecordingNotificationServer*>(data);
        std::string name = method;
        if (name == "GetCapabilities") {
            // With "body-markup" announced, a body is read as markup, which is why literal text in
            // it has to be escaped.
            char const* capabilities[] = { "body", "body-markup", nullptr };
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "test", "1", "1.2"));
        } else if (name == "Notify") {
            // A refusal returns before the recording below, so m_shown holds accepted
            // notifications only.
            if (self->m_refuse.load()) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused", "refused");
                return;
            }
            char const* summary = nullptr;
            char const* body = nullptr;
            // Notify's arguments count from 0: application name, replaced id, icon, then summary
            // at 3 and body at 4. "&s" lends a pointer into parameters; emplace_back copies the
            // text before parameters can go.
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            {
                std::lock_guard lock(self->m_lock);
                self->m_shown.emplace_back(summary, body);
            }
            // Each notification gets the id 1, since nothing here tells them apart by id.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else {
            // CloseNotification has no output, so it gets an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GMainContext* m_context = nullptr;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    // Set by the test thread, read by on_call on the server thread.
    std::atomic<bool> m_refuse { false };
    std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_shown; // guarded by m_lock
};

TEST(GtkHostNotifications, ExactTitleAndEscapedBodyAndARefusalWarns)
{
    test::DesktopSession session;
    // Only this test's process talks to this bus; the process ends with the test.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
    // Declared before the host, so it is destroyed after it and still answers while the host shuts
    // down.
    RecordingNotificationServer server(session.bus_address());
    GtkHost host({ "tarvik-drive" }, {});

    ASSERT_TRUE(host.show_notification("<b>Tom & Jerry</b>", "Body <b>bold</b> & more").has_value());
    // The title arrives as given, while in the body < becomes &lt;, > becomes &gt; and & becomes
    // &amp;.
    EXPECT_EQ(server.shown(), (std::vector<std::pair<std::string, std::string>> { { "<b>Tom & Jerry</b>", "Body &lt;b&gt;bold&lt;/b&gt; &amp; more" } }));

    server.refuse(true);
    auto refused = host.show_notification("T", "B");
    ASSERT_FALSE(refused.has_value());
    // The server's own error text has to survive into the host's error.
    EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();

    // Through the shell: the refusal answers false (and sends the warning to the page).
    test::FakeShellServices services;
    NotificationState state;
    EXPECT_FALSE(notification_show(host, services, state, "id", "T", "B"));
    server.refuse(false);
    // The control character U+0007 is replaced by a space, so the body arrives as "a b".
    EXPECT_TRUE(notification_show(host, services, state, "id2", "T2", "a\u0007b"));
    EXPECT_EQ(server.shown().back(), (std::pair<std::string, std::string> { "T2", "a b" }));
}

}
}
