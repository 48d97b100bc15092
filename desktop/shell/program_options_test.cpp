/*
 * Tests the option reader twice: directly, with a made-up set of existing files, and through the
 * real program. The first test compares the action, the refused name and the flags for many
 * argument lists. The second runs the binary and checks its exit status, which stream the text
 * goes to, and that its home folder stays empty.
 */
#include "desktop/shell/program_options.h"

#include <gtest/gtest.h>
#include <set>

#include "tests/support/program_under_test.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

using Action = ProgramOptions::Action;
using namespace std::chrono_literals;

TEST(ProgramOptions, OptionsFilesAndLinks)
{
    // Two of these begin with "-", and "--hidden-notes.txt" also begins with a real option's name,
    // so the cases show that existence saves a file from refusal and that a prefix is not a match.
    std::set<std::string> const files = { "-report.pdf", "--hidden-notes.txt", "notes.txt" };
    auto is_file = [&files](std::string const& name) { return files.contains(name); };
    // The flags follow in the order headless, hidden, session_stdin, finish_setup; rows leave out
    // trailing ones that stay false.
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        std::string unknown;
        bool headless = false;
        bool hidden = false;
        bool session_stdin = false;
        bool finish_setup = false;
    };
    std::vector<Case> const cases = {
        { {}, Action::Run, "" },
        { { "--hidden" }, Action::Run, "", false, true },
        { { "--headless", "--session-stdin", "--finish-setup" }, Action::Run, "", true, false, true, true },
        // Files and links are the client's, whatever their names, as long as they exist.
        { { "notes.txt", "tarvik-drive://billing?organization=x", "-report.pdf", "--hidden-notes.txt" }, Action::Run, "" },
        { { "missing.txt" }, Action::Run, "" },
        { { "-" }, Action::Run, "" },
        // Help in any place wins, and prints instead of starting.
        { { "-h" }, Action::Help, "" },
        { { "--help" }, Action::Help, "" },
        { { "--headless", "--bogus", "--help" }, Action::Help, "" },
        { { "--version", "-h" }, Action::Help, "" },
        { { "--version" }, Action::Version, "" },
        { { "notes.txt", "--version" }, Action::Version, "" },
        // Anything else that looks like an option is named, the first one.
        { { "--bogus" }, Action::Refuse, "--bogus" },
        { { "--Hidden" }, Action::Refuse, "--Hidden" },
        { { "-hidden" }, Action::Refuse, "-hidden" },
        { { "--headless", "--session-stdin=x", "--also" }, Action::Refuse, "--session-stdin=x", true },
        { { "notes.txt", "-H" }, Action::Refuse, "-H" },
        { { "--help-me" }, Action::Refuse, "--help-me" },
    };
    for (auto const& c : cases) {
        std::vector<std::string> arguments = { "tarvik-drive" };
        // The program name goes first because reading starts at the second argument.
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string shown;
        for (auto const& argument : c.arguments)
            shown += argument + " ";
        auto read = read_program_options(arguments, is_file);
        EXPECT_EQ(read.action, c.action) << shown;
        // The name is compared only here, since help can return with one already noted:
        // "--headless --bogus --help" leaves "--bogus" in it.
        if (c.action == Action::Refuse) {
            EXPECT_EQ(read.unknown, c.unknown) << shown;
        }
        // Help stops the reading where it stands, so its flags would depend on the order of the
        // arguments; neither its flags nor the version's are compared.
        if (c.action == Action::Run || c.action == Action::Refuse) {
            EXPECT_EQ(read.headless, c.headless) << shown;
            EXPECT_EQ(read.hidden, c.hidden) << shown;
            EXPECT_EQ(read.session_stdin, c.session_stdin) << shown;
            EXPECT_EQ(read.finish_setup, c.finish_setup) << shown;
        }
    }
    // The program path itself is never read as an option.
    EXPECT_EQ(read_program_options({ "--help" }, is_file).action, Action::Run);
}

// The program as a user first meets it: asking for help prints the options and starts nothing.
TEST(ProgramOptions, TheProgramPrintsItsHelpAndNamesAnUnknownOptionWithoutStarting)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string unknown; // named on standard error
    };
    // The last row has a valid option and a link before the unknown one, and "--Headless" shows
    // that case counts.
    std::vector<Case> const cases = {
        { { "-h" }, 0, "" },
        { { "--help" }, 0, "" },
        { { "--headless", "--help" }, 0, "" },
        { { "--bogus" }, 2, "--bogus" },
        { { "--headless", "tarvik-drive://billing", "--Headless" }, 2, "--Headless" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // Each case gets a fresh home, so whatever a started program left there would be found by
        // the last check.
        test::TemporaryFolder home;
        std::vector<std::string> arguments = { DRIVE_PROGRAM_BINARY };
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        test::ProgramUnderTest program(arguments,
            { { "HOME", home.path().string() }, { "XDG_DATA_HOME", std::nullopt }, { "XDG_CONFIG_HOME", std::nullopt },
                { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt }, { "DBUS_SESSION_BUS_ADDRESS", std::nullopt } });
        ASSERT_EQ(program.finish(30s), c.status) << program.errors();
        std::string out;
        for (auto const& line : program.lines())
            out += line + "\n";
        // The usage is expected on both paths: on standard output when asked for, on standard
        // error after a refusal.
        auto shown = c.status == 0 ? out : program.errors();
        for (auto const* option : { "--headless", "--hidden", "--session-stdin", "--finish-setup", "--version", "--help" })
            EXPECT_NE(shown.find(option), std::string::npos) << option << " in\n" << shown;
        if (c.status == 0) {
            EXPECT_TRUE(program.errors().empty()) << program.errors();
            EXPECT_TRUE(out.starts_with("usage: tarvik-drive ")) << out;
        } else {
            // A refusal must leave standard output empty, so that a caller reading it does not
            // take the usage for results.
            EXPECT_TRUE(out.empty()) << out;
            // The line feed right after the name makes sure that the argument is quoted whole,
            // with nothing added.
            EXPECT_TRUE(program.errors().starts_with("tarvik-drive: unknown option " + c.unknown + "\n")) << program.errors();
        }
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the program started";
    }
}

}
}
