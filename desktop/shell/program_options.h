#pragma once

// What the command line asks of the tarvik-drive program. Its options are few and fixed; every
// other argument is a file or a tarvik-drive:// link handed to the client. An argument that
// looks like an option but is none is refused rather than taken for a file, unless a file of
// that name exists (a file named "-x" is still offered, as "./-x" always is).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace drive {

struct ProgramOptions {
    enum class Action {
        Run,
        Help,    // -h or --help: the usage on standard output, status 0
        Version, // --version: the version on standard output, status 0
        Refuse,  // an unknown option: named on standard error with the usage, status 2
    };
    Action action = Action::Run;
    bool headless = false;
    bool hidden = false;
    bool session_stdin = false;
    bool finish_setup = false;
    std::string unknown; // the refused argument, with Refuse
};

// Reads `arguments` (program path first). `is_file` tells whether an argument names an existing
// file or folder (relative ones from the working folder). Help wins over everything, then the
// version, then the first unknown option.
ProgramOptions read_program_options(std::vector<std::string> const& arguments,
    std::function<bool(std::string const&)> const& is_file);

// The usage and every option, one per line, ending in a line feed.
std::string program_usage();

}
