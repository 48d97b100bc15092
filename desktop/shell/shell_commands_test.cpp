/*
 * Runs the command bodies against a fake host and fake services and compares whole reply and error
 * texts, so key order and wording are part of what is checked. The fixture is built anew for each
 * test, but within a test the calls share its state: later expectations rest on what earlier calls
 * stored or on a failure set on the host.
 */
#include "desktop/shell/shell_commands.h"

#include <gtest/gtest.h>

#include "desktop/shell/deep_links.h"
#include "desktop/shell/tray.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_shell_services.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

Json args(char const* text) { return Json::parse(text); }

class ShellCommandsTest : public ::testing::Test {
protected:
    // Declared before m_preferences, whose initializer needs the path; being destroyed in reverse
    // order, the folder also outlives the preferences.
    test::TemporaryFolder m_folder;
    test::FakeHost m_host;
    test::FakeShellServices m_services;
    NotificationState m_notifications;
    std::shared_ptr<Preferences> m_preferences = load_preferences(m_folder.path() / "preferences.json");
    // Works on m_host, so a failure set there reaches the launch commands.
    HostLaunchControl m_launch { m_host };
};

TEST_F(ShellCommandsTest, TraySetLabelsReadsTheWholeRecordOrNothing)
{
    // The unknown key `other` is let through although its value is no text.
    EXPECT_EQ(tray_set_labels_command(m_host, m_services, m_notifications, args(R"({"labels":{"quit":"Quit","notifications":{"conflictTitle":"C"},"other":1}})")), "null");
    EXPECT_EQ(m_notifications.texts().at("conflictTitle"), "C");
    struct Case {
        char const* arguments;
        char const* error;
    };
    // From the outside in: no labels at all, labels of the wrong type, a null label, and a bad
    // text one level down, which is named by its dotted path.
    Case const cases[] = {
        { R"({})", "invalid args `labels` for command `tray_set_labels`: missing required key labels" },
        { R"({"labels":5})", "invalid args `labels` for command `tray_set_labels`: invalid type: an integer, expected struct TrayLabels" },
        { R"({"labels":{"quit":null}})", "invalid args `labels` for command `tray_set_labels`: invalid type for `quit`: null, expected a string" },
        { R"({"labels":{"notifications":{"a":1}}})", "invalid args `labels` for command `tray_set_labels`: invalid type for `notifications.a`: an integer, expected a string" },
    };
    for (auto const& c : cases) {
        auto reply = tray_set_labels_command(m_host, m_services, m_notifications, args(c.arguments));
        // Ends the test here if the call was accepted, since error() may not be read from a reply
        // that holds a value.
        ASSERT_FALSE(reply.has_value()) << c.arguments;
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(m_notifications.texts().at("conflictTitle"), "C"); // unchanged by the refused calls
}

TEST_F(ShellCommandsTest, NotificationShowReadsIdFirst)
{
    EXPECT_EQ(notification_show_command(m_host, m_services, m_notifications, args(R"({"id":"1","title":"T","body":"B"})")), "true");
    // The same id again: the call succeeds but answers false.
    EXPECT_EQ(notification_show_command(m_host, m_services, m_notifications, args(R"({"id":"1","title":"T","body":"B"})")), "false");
    EXPECT_EQ(notification_show_command(m_host, m_services, m_notifications, args(R"({})")).error(), "invalid args `id` for command `notification_show`: missing required key id");
    // Both title and body come after the id; with the body given, only the title can be at fault.
    EXPECT_EQ(notification_show_command(m_host, m_services, m_notifications, args(R"({"id":"2","body":"B"})")).error(), "invalid args `title` for command `notification_show`: missing required key title");
}

TEST_F(ShellCommandsTest, LaunchAtLoginAndAbout)
{
    EXPECT_EQ(launch_at_login_set_command(m_launch, *m_preferences, args(R"({"enabled":"true"})")).error(),
        "invalid args `enabled` for command `launch_at_login_set`: invalid type: a string, expected a boolean");
    // The refused call has left the preferences alone; the accepted one below sets this flag, even
    // though it turns the launch off.
    EXPECT_FALSE(m_preferences->values().launch_at_login_defaulted);
    EXPECT_EQ(launch_at_login_set_command(m_launch, *m_preferences, args(R"({"enabled":false})")), "false");
    EXPECT_TRUE(m_preferences->values().launch_at_login_defaulted);
    // The text given here must come back unaltered as the rejection.
    m_host.set_failure("launch.set", "no autostart folder");
    EXPECT_EQ(launch_at_login_set_command(m_launch, *m_preferences, args(R"({"enabled":true})")).error(), "no autostart folder");

    // The folder ends in a byte that is not valid UTF-8, to show its replacement in the reply
    // below.
    AppFacts facts { "/home/u/.local/share/com.velmora.drive", std::string("/home/u/Tarvik Drive\xff"), "0.2.0", "file", false };
    EXPECT_EQ(app_info_command(facts), "{\"coreVersion\":\"0.1.0\",\"dataDir\":\"/home/u/.local/share/com.velmora.drive\",\"syncFolder\":\"/home/u/Tarvik Drive\uFFFD\"}");
    // launchAtLogin is false because the call with false went through and the later one with true
    // failed.
    EXPECT_EQ(app_about_command(facts, *m_preferences, m_launch),
        "{\"version\":\"0.2.0\",\"channel\":\"stable\",\"sessionStorage\":\"file\",\"launchAtLogin\":false,\"updatesEnabled\":false,\"selfUpdating\":true}");
    // Now the state cannot be read at all: null is expected, not false, while the new channel
    // shows that the rest is still reported.
    m_host.set_failure("launch.query");
    (void)m_preferences->set_channel(Channel::Beta);
    EXPECT_EQ(app_about_command(facts, *m_preferences, m_launch),
        "{\"version\":\"0.2.0\",\"channel\":\"beta\",\"sessionStorage\":\"file\",\"launchAtLogin\":null,\"updatesEnabled\":false,\"selfUpdating\":true}");
}

TEST_F(ShellCommandsTest, DeepLinkTakeEmptiesTheList)
{
    // The command is given only the host, so the list of links has to be registered in its states
    // first.
    m_host.states().manage(std::make_shared<DeepLinks>());
    // With no link waiting the reply is an empty list, not null.
    EXPECT_EQ(deep_link_take_command(m_host), "[]");
}

}
}
