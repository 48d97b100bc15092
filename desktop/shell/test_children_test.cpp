// The programs a test starts end with the test process however it ends: a runner that stops a
// run at its time limit or a Ctrl-C runs no destructor, and a program left behind keeps its
// data folder, its ports and a core busy long after the run.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/desktop_session.h"
#include "tests/support/program_under_test.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char report_variable[] = "DRIVE_TEST_CHILDREN_REPORT";

// Gone, or a zombie that nobody reaps (what an init without a reaper leaves): either way it
// runs no more.
bool has_ended(pid_t pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

// Run by the test below as a test process of its own: starts a program of every kind the tests
// start, writes their process ids, and waits to be ended from outside.
TEST(TestChildren, StartedByATestProcessThatIsThenEnded)
{
    char const* report = std::getenv(report_variable);
    if (report == nullptr)
        GTEST_SKIP() << "only run by EndWithTheTestProcessHoweverItEnds";
    // A script whose program runs on in the script's process group.
    test::ProgramUnderTest script({ "/bin/sh", "-c", "sleep 600 & echo $!; exec sleep 600" }, {});
    auto grandchild = script.wait_for_line([](std::string const&) { return true; });
    ASSERT_TRUE(grandchild.has_value());
    test::Child child({ "sleep", "600" });
    test::ChildProcess session_program({ "sleep", "600" }, {});
    {
        std::ofstream out(std::string(report) + ".part");
        out << script.pid() << " " << *grandchild << " " << child.pid() << " " << session_program.pid() << "\n";
    }
    fs::rename(std::string(report) + ".part", report);
    std::this_thread::sleep_for(600s);
}

TEST(TestChildren, EndWithTheTestProcessHoweverItEnds)
{
    struct Case {
        char const* how;
        int signal;
        bool group; // the whole process group of the test process, as timeout(1) or a terminal does
    };
    for (auto [how, number, group] : { Case { "killed at a time limit", SIGKILL, false }, Case { "terminated with its group", SIGTERM, true },
             Case { "interrupted from the terminal", SIGINT, true } }) {
        SCOPED_TRACE(how);
        test::TemporaryFolder folder;
        auto report = folder.path() / "children";
        test::ProgramUnderTest test_process({ fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=TestChildren.StartedByATestProcessThatIsThenEnded" },
            { { report_variable, report.string() } });
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(report)) << test_process.errors();
        std::ifstream in(report);
        std::vector<pid_t> children;
        for (pid_t pid; in >> pid;)
            children.push_back(pid);
        ASSERT_EQ(children.size(), 4u);

        test_process.signal(number, group);
        EXPECT_EQ(test_process.wait(30s), 128 + number);
        for (pid_t pid : children) {
            auto ends = std::chrono::steady_clock::now() + 10s;
            while (!has_ended(pid) && std::chrono::steady_clock::now() < ends)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(has_ended(pid)) << "process " << pid << " outlived the test process";
            if (!has_ended(pid))
                ::kill(pid, SIGKILL);
        }
    }
}

}
}
