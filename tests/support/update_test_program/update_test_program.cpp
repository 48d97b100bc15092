// A stand-in for tarvik-drive in the self-update end-to-end tests. The same binary is packaged
// as several versions; the file share/tarvik-drive-test/behaviour beside it ("<version> <mode>")
// says which version it is and how it behaves:
//   normal         starts like the real program: counts the start, reports itself, finishes setup
//   crash          counts the start, then aborts, as a version broken at start-up would
//   wrong-version  answers --version with another version than it was offered as
// Arguments:
//   --version      prints "Tarvik Drive <version>"
//   --restart ...  acts as the host after an installation: starts current/bin/tarvik-drive in its
//                  place with the remaining arguments
// Each start that gets as far as reporting appends "<version> <arguments>" to $TARVIK_TEST_REPORT.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/platform/self_install.h"

namespace {

struct Behaviour {
    std::string version = "0.0.0";
    std::string mode = "normal";
};

Behaviour read_behaviour()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    Behaviour behaviour;
    std::ifstream in(executable.parent_path().parent_path() / "share/tarvik-drive-test/behaviour");
    in >> behaviour.version >> behaviour.mode;
    return behaviour;
}

}

int main(int argc, char** argv)
{
    auto behaviour = read_behaviour();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "--version") {
        std::printf("Tarvik Drive %s\n", behaviour.mode == "wrong-version" ? "0.0.0" : behaviour.version.c_str());
        return 0;
    }
    auto install = drive::SelfInstall::of_running_program();
    if (!arguments.empty() && arguments[0] == "--restart") {
        arguments.erase(arguments.begin());
        auto error = install.exec_current(arguments);
        std::fprintf(stderr, "restart failed: %s\n", error.message().c_str());
        return 1;
    }
    auto replacement = install.note_start();
    if (!replacement) {
        std::fprintf(stderr, "start failed: %s\n", replacement.error().message().c_str());
        return 1;
    }
    if (*replacement) {
        auto error = drive::exec_program(**replacement, arguments);
        std::fprintf(stderr, "rollback failed: %s\n", error.message().c_str());
        return 1;
    }
    if (behaviour.mode == "crash")
        std::abort();
    if (char const* report = std::getenv("TARVIK_TEST_REPORT")) {
        std::ofstream out(report, std::ios::app);
        out << behaviour.version;
        for (auto const& argument : arguments)
            out << " " << argument;
        out << "\n";
    }
    auto finished = install.finish_setup();
    return finished ? 0 : 1;
}
