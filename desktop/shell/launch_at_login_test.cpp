/*
 * Checks the launch-at-login logic against two controls: one that writes a real autostart entry
 * below a temporary folder, and the host control over a fake host whose failures are set by name.
 * A new start of the program is imitated by loading the preferences file again, so what a test
 * sees there has really been saved. The last tests look at the entry itself: when it counts as
 * enabled and how its command line is quoted.
 */
#include "desktop/shell/launch_at_login.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs/file_io.h"
#include "desktop/platform/host/desktop_entries.h"
#include "tests/support/fake_host.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

// Launch at login on the autostart entry of a program, as the desktop host does it.
class EntryControl final : public LaunchControl {
public:
    explicit EntryControl(std::filesystem::path program)
        : m_entry(std::move(program))
    {
    }
    Result<bool> is_enabled() override { return m_entry.is_enabled(); }
    Result<void> set_enabled(bool enabled) override { return m_entry.set_enabled(enabled); }

private:
    AutostartEntry m_entry;
};

class LaunchAtLoginTest : public ::testing::Test {
protected:
    std::filesystem::path autostart() const { return m_folder.path() / "config" / "autostart" / "com.velmora.drive.desktop"; }
    std::filesystem::path preferences_file() const { return m_folder.path() / "data" / "com.velmora.drive" / "preferences.json"; }

    // Must stay ahead of the two environment members: members are initialised in declaration
    // order, and both read this folder's path.
    test::TemporaryFolder m_folder;
    test::ScopedEnvironment m_config { "XDG_CONFIG_HOME", (m_folder.path() / "config").string() };
    test::ScopedEnvironment m_data { "XDG_DATA_HOME", (m_folder.path() / "data").string() };
    std::vector<std::string> m_warnings;
    std::function<void(std::string const&)> m_warn = [this](std::string const& line) { m_warnings.push_back(line); };
};

TEST_F(LaunchAtLoginTest, FirstStartWritesTheAutostartEntryOnceAndLaterStartsLeaveTheChoiceAlone)
{
    std::filesystem::path program = "/opt/Tarvik Drive/bin/tarvik-drive";
    EntryControl control(program);
    auto preferences = load_preferences(preferences_file());
    apply_launch_at_login(control, *preferences, m_warn);
    EXPECT_TRUE(m_warnings.empty());
    EXPECT_TRUE(preferences->values().launch_at_login_defaulted);
    // The values in memory could be right without a save, so the file is loaded a second time.
    EXPECT_TRUE(load_preferences(preferences_file())->values().launch_at_login_defaulted);
    auto entry = read_whole_file(autostart());
    ASSERT_TRUE(entry.has_value());
    // The path holds a space, so it has to be quoted as one argument, with --hidden outside the
    // quotes.
    EXPECT_NE(entry->find("Exec=\"/opt/Tarvik Drive/bin/tarvik-drive\" --hidden\n"), std::string::npos) << *entry;
    EXPECT_TRUE(control.is_enabled().value());

    // The user switches it off outside the program; the next start changes nothing.
    std::filesystem::remove(autostart());
    // The saved flag, not the missing entry, decides here: apply skips set_enabled and only
    // queries the state.
    auto next = load_preferences(preferences_file());
    apply_launch_at_login(control, *next, m_warn);
    EXPECT_FALSE(std::filesystem::exists(autostart()));
    EXPECT_TRUE(m_warnings.empty());
}

TEST_F(LaunchAtLoginTest, AFailingFacilityIsReportedAndTriedAgainAtTheNextStart)
{
    test::FakeHost host;
    host.set_failure("launch.set", "no autostart folder");
    HostLaunchControl control(host);
    auto preferences = load_preferences(preferences_file());
    apply_launch_at_login(control, *preferences, m_warn);
    // Exactly one warning, because apply returns after the failed set and never reaches the query.
    EXPECT_EQ(m_warnings, std::vector<std::string> { "launch at login: no autostart folder" });
    EXPECT_FALSE(load_preferences(preferences_file())->values().launch_at_login_defaulted);

    m_warnings.clear();
    host.clear_failure("launch.set");
    host.set_failure("launch.query", "cannot tell");
    // The flag is still unset, so this call sets again; the set now works and only the query
    // fails, which is reported but does not undo the record.
    apply_launch_at_login(control, *preferences, m_warn);
    EXPECT_EQ(m_warnings, std::vector<std::string> { "launch at login: cannot tell" });
    EXPECT_TRUE(preferences->values().launch_at_login_defaulted);
    // Two sets but one query: the first call stopped at its failed set.
    EXPECT_EQ(host.calls_starting("launch"), (std::vector<std::string> { "launch set true", "launch set true", "launch query" }));
}

TEST_F(LaunchAtLoginTest, TheUsersChoiceIsRecordedAndReadBack)
{
    EntryControl control("/usr/bin/tarvik-drive");
    auto preferences = load_preferences(preferences_file());
    // No start has applied the default yet, so this shows that switching off alone settles the
    // flag.
    auto off = set_launch_at_login(control, *preferences, false);
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(*off);
    EXPECT_TRUE(preferences->values().launch_at_login_defaulted);
    // A later start never switches it back on.
    apply_launch_at_login(control, *load_preferences(preferences_file()), m_warn);
    EXPECT_FALSE(std::filesystem::exists(autostart()));

    auto on = set_launch_at_login(control, *preferences, true);
    ASSERT_TRUE(on.has_value());
    EXPECT_TRUE(*on);

    test::FakeHost host;
    host.set_failure("launch.set", "refused");
    HostLaunchControl failing(host);
    // The failed set returns its error at once, before the state is read back.
    auto refused = set_launch_at_login(failing, *preferences, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(launch_error_text(refused.error()), "refused");
}

TEST_F(LaunchAtLoginTest, AnEntryCountsOnlyWhenItNamesThisProgramAndIsNotHidden)
{
    // Puts spaces, quotes, a dollar sign, backticks, a percent sign and a backslash in one path,
    // so is_enabled must recognise the program despite the escaping in the file.
    std::filesystem::path program = "/home/u/odd \"name\" $x `y` 100% \\z/tarvik-drive";
    AutostartEntry entry(program);
    ASSERT_TRUE(entry.set_enabled(true).has_value());
    EXPECT_TRUE(entry.is_enabled().value());
    // The entry file exists at this point but names another program, so it does not count.
    EXPECT_FALSE(AutostartEntry("/usr/bin/tarvik-drive").is_enabled().value());

    // Appended to the entry as written, so the Exec line still matches and Hidden alone turns the
    // answer to false.
    std::ofstream(autostart(), std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(entry.is_enabled().value());

    ASSERT_TRUE(entry.set_enabled(false).has_value());
    EXPECT_FALSE(std::filesystem::exists(autostart()));
    EXPECT_FALSE(entry.is_enabled().value());
    // Switching off with no entry left succeeds too.
    EXPECT_TRUE(entry.set_enabled(false).has_value());
}

TEST(DesktopEntries, ExecArgumentsAreQuotedByTheDesktopEntryRules)
{
    EXPECT_EQ(desktop_exec_argument("/usr/bin/tarvik-drive"), "\"/usr/bin/tarvik-drive\"");
    // Inside the outer quotes the space stays as it is; the quote, dollar sign, backtick and
    // backslash each gain a backslash, and % is doubled.
    EXPECT_EQ(desktop_exec_argument("/a b/\"c\"$`\\%"), "\"/a b/\\\"c\\\"\\$\\`\\\\%%\"");
    EXPECT_NE(scheme_handler_entry_text("/usr/bin/tarvik-drive", "tarvik-drive").find("MimeType=x-scheme-handler/tarvik-drive;\n"), std::string::npos);
    EXPECT_NE(scheme_handler_entry_text("/usr/bin/tarvik-drive", "tarvik-drive").find("Exec=\"/usr/bin/tarvik-drive\" %u\n"), std::string::npos);
}

}
}
