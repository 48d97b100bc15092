// The windowed program on a desktop of its own (Xvfb and a session bus): a copy run from where it
// was built leaves the user's desktop settings alone, and only an installed one registers itself
// to start at login and to open tarvik-drive:// links.

#include <gtest/gtest.h>

#include "tests/support/desktop_session.h"
#include "tests/support/file_bytes.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(std::function<bool()> const& done, std::chrono::seconds limit = 120s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class WindowedProgram : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const
    {
        auto environment = m_session.environment();
        environment["DRIVE_API_URL"] = "http://127.0.0.1:9";
        environment["LSAN_OPTIONS"] = std::string("suppressions=") + DRIVE_LSAN_SUPPRESSIONS;
        return environment;
    }
    fs::path config() const { return m_session.folder() / "config"; }
    fs::path data() const { return m_session.folder() / "data"; }

    // Runs `program` until its setup is done (its window shows, and a second launch has been
    // handed over to it, which its main loop takes only after setup), then quits it.
    void run_until_set_up(fs::path const& program)
    {
        test::ChildProcess first({ program.string() }, environment());
        ASSERT_TRUE(eventually([&] {
            return !test::run_output({ "xdotool", "search", "--onlyvisible", "--name", "^Tarvik Drive$" }, environment()).empty();
        })) << "no window";
        test::ChildProcess second({ program.string(), "--hidden" }, environment());
        auto handed_over = second.wait_exit(120s);
        ASSERT_TRUE(handed_over.has_value());
        EXPECT_TRUE(WIFEXITED(*handed_over) && WEXITSTATUS(*handed_over) == 0) << *handed_over;
        first.signal(SIGTERM);
        auto status = first.wait_exit(120s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }

    test::DesktopSession m_session;
};

TEST_F(WindowedProgram, OnlyAnInstalledProgramRegistersItselfWithTheDesktop)
{
    auto installed = data() / "tarvik-drive" / "current" / "bin" / "tarvik-drive";
    struct Case {
        char const* what;
        fs::path program;
        bool installed;
    };
    Case const cases[] = {
        { "run from the build tree", DRIVE_PROGRAM_BINARY, false },
        { "installed", installed, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.installed) {
            // As scripts/install lays it out.
            fs::create_directories(data() / "tarvik-drive" / "versions" / "0.1.0" / "bin");
            fs::copy_file(DRIVE_PROGRAM_BINARY, data() / "tarvik-drive" / "versions" / "0.1.0" / "bin" / "tarvik-drive");
            fs::create_directory_symlink("versions/0.1.0", data() / "tarvik-drive" / "current");
        }
        ASSERT_NO_FATAL_FAILURE(run_until_set_up(c.program));

        auto autostart = config() / "autostart" / "com.velmora.drive.desktop";
        auto handler = data() / "applications" / "com.velmora.drive.desktop";
        auto preferences = testing::read_bytes(data() / "com.velmora.drive" / "preferences.json");
        if (!c.installed) {
            EXPECT_FALSE(fs::exists(autostart));
            EXPECT_FALSE(fs::exists(handler));
            EXPECT_FALSE(fs::exists(config() / "mimeapps.list"));
            EXPECT_FALSE(fs::exists(data() / "applications" / "mimeapps.list"));
            // Not switched on, so an installed copy still gets the default once.
            EXPECT_NE(preferences.find("\"launchAtLoginDefaulted\": false"), std::string::npos) << preferences;
            continue;
        }
        // The entries name the stable path, which later updates keep valid.
        EXPECT_NE(testing::read_bytes(autostart).find("Exec=\"" + installed.string() + "\" --hidden"), std::string::npos)
            << testing::read_bytes(autostart);
        EXPECT_NE(testing::read_bytes(handler).find("Exec=\"" + installed.string() + "\" %u"), std::string::npos)
            << testing::read_bytes(handler);
        EXPECT_NE(testing::read_bytes(config() / "mimeapps.list").find("x-scheme-handler/tarvik-drive=com.velmora.drive.desktop"),
            std::string::npos);
        EXPECT_NE(preferences.find("\"launchAtLoginDefaulted\": true"), std::string::npos) << preferences;
    }
}

}
}
