// scripts/package and scripts/install as the README shows them, with this build's program: the
// package holds the program without its debug information, which stays beside the package, and
// the installed program reports the version it was installed as.

#include <gtest/gtest.h>

#include "tests/support/program_under_test.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramUnderTest;

// Runs the scripts and the programs they produce as child processes whose home, data and
// configuration folders lie in one temporary folder. Each test gets its own folder, so neither
// sees what the other packed or installed.
class PackageScripts : public ::testing::Test {
protected:
    // A user of their own: nothing of the test's home or desktop settings is touched.
    std::map<std::string, std::optional<std::string>> environment() const
    {
        // XDG_DATA_HOME decides where the install script puts the program, which is why the test
        // later looks for it under "data".
        return {
            { "HOME", (m_folder.path() / "home").string() },
            { "XDG_DATA_HOME", (m_folder.path() / "data").string() },
            { "XDG_CONFIG_HOME", (m_folder.path() / "config").string() },
            { "DISPLAY", std::nullopt },
            { "WAYLAND_DISPLAY", std::nullopt },
            { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
        };
    }
    std::unique_ptr<ProgramUnderTest> run(std::vector<std::string> arguments)
    {
        // A bare name is a script of the source tree: "package" becomes scripts/package there.
        // Absolute paths run as they are. `arguments` must not be empty.
        if (!arguments[0].starts_with("/"))
            arguments[0] = std::string(DRIVE_SOURCE_DIR) + "/scripts/" + arguments[0];
        return std::make_unique<ProgramUnderTest>(arguments, environment());
    }
    // The section names of an ELF file, as readelf lists them.
    std::string sections(fs::path const& file)
    {
        // With --wide each section stays on one line.
        auto listed = run({ "/usr/bin/readelf", "--wide", "--section-headers", file.string() });
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(listed->finish(60s), 0) << listed->errors();
        std::string text;
        for (auto const& line : listed->lines())
            text += line + "\n";
        return text;
    }
    fs::path packages() const { return m_folder.path() / "packages"; }

    test::TemporaryFolder m_folder;
};

TEST_F(PackageScripts, AStrippedPackageOfItsVersionInstallsAndItsDebugInformationStaysBeside)
{
    auto packed = run({ "package", "--version", "0.1.0", "--binary", DRIVE_PROGRAM_BINARY, "--output", packages().string() });
    ASSERT_EQ(packed->finish(300s), 0) << packed->errors();
    auto package = packages() / "tarvik-drive-0.1.0-linux-x86_64.tar.zst";
    auto debug = packages() / "tarvik-drive-0.1.0-linux-x86_64.debug";
    // The package's path is all that may appear in the normal output; the debug file beside it is
    // not mentioned.
    EXPECT_EQ(packed->lines(), std::vector<std::string> { package.string() });
    ASSERT_TRUE(fs::exists(debug));
    // The spaces make this match the whole section name and not a longer name that contains it.
    EXPECT_NE(sections(debug).find(" .debug_info "), std::string::npos);

    auto installed = run({ "install", package.string() });
    ASSERT_EQ(installed->finish(300s), 0) << installed->errors();
    auto program = m_folder.path() / "data" / "tarvik-drive" / "current" / "bin" / "tarvik-drive";
    auto version = run({ program.string(), "--version" });
    EXPECT_EQ(version->finish(60s), 0);
    EXPECT_EQ(version->lines(), std::vector<std::string> { "Tarvik Drive 0.1.0" });
    auto shipped = sections(program);
    // Looser than the search above: any section that starts with .debug_ fails the test. The link
    // section checked next does not match, as its name begins with .gnu_.
    EXPECT_EQ(shipped.find(".debug_"), std::string::npos) << "the package carries debug information";
    // This section holds the name of the separate debug file, by which a debugger finds it.
    EXPECT_NE(shipped.find(" .gnu_debuglink "), std::string::npos);
    EXPECT_LT(fs::file_size(program), fs::file_size(DRIVE_PROGRAM_BINARY));
    auto link = run({ "/usr/bin/readelf", "--string-dump=.gnu_debuglink", program.string() });
    EXPECT_EQ(link->finish(60s), 0);
    // The dump prints a heading besides the string, so its lines are joined and searched instead
    // of compared.
    std::string named;
    for (auto const& line : link->lines())
        named += line;
    // Only the file name is looked for, since the link stores no folder.
    EXPECT_NE(named.find(debug.filename().string()), std::string::npos) << named;
}

TEST_F(PackageScripts, AProgramOfAnotherVersionIsNotPacked)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    };
    std::vector<Case> const cases = {
        { { "--version", "1.2.3", "--binary", DRIVE_PROGRAM_BINARY }, 1, "reports \"Tarvik Drive 0.1.0\" instead of 1.2.3" },
        { { "--version", "0.1.0.1", "--binary", DRIVE_PROGRAM_BINARY }, 1, "instead of 0.1.0.1" },
        { { "--version", "../1.0", "--binary", DRIVE_PROGRAM_BINARY }, 2, "--version must be a version" },
        { { "--version", "1.2.3", "--binary", "/nonexistent/tarvik-drive" }, 1, "no program at /nonexistent/tarvik-drive" },
        { { "--version" }, 2, "--version needs a value" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.says);
        // The output folder comes first so that the lone "--version" of the last case ends the
        // command line and really has no value.
        std::vector<std::string> arguments = { "package", "--output", packages().string() };
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto packed = run(arguments);
        EXPECT_EQ(packed->finish(120s), c.status);
        EXPECT_NE(packed->errors().find(c.says), std::string::npos) << packed->errors();
        // The folder may not exist at all, and is_empty throws for a missing path, so existence is
        // tested first. The cases share the folder: a file left by one would fail the later ones
        // too.
        EXPECT_FALSE(fs::exists(packages()) && !fs::is_empty(packages())) << "something was packed";
    }
}

}
}
