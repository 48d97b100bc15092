/*
 * Reads the command line into flags and one action, and builds the help text. Both work from one
 * table, so a new row there is both recognised and listed. Reading goes through all the arguments
 * before it settles the action, except that help returns at once. Arguments that are neither
 * options nor refused are passed over here without being recorded.
 */
#include "desktop/shell/program_options.h"

#include <algorithm>

namespace drive {

namespace {

// The member pointer names the flag to set, so the reader needs no branch per option.
struct Option {
    std::string_view name;
    bool ProgramOptions::*flag;
    std::string_view help;
};

constexpr Option options[] = {
    { "--hidden", &ProgramOptions::hidden, "start with the window hidden, only the tray icon shown (as at login)" },
    { "--headless", &ProgramOptions::headless,
        "run without a window: what the window would be told are lines on standard output, the page's calls lines on "
        "standard input (the default without a display)" },
    { "--session-stdin", &ProgramOptions::session_stdin,
        "with --headless: sign in with the session record on the first line of standard input (as the service's "
        "sign-in answers); the lines after it are read as calls" },
    { "--finish-setup", &ProgramOptions::finish_setup, "with --headless: sync every drive of the account once signed in" },
};

}

ProgramOptions read_program_options(std::vector<std::string> const& arguments, std::function<bool(std::string const&)> const& is_file)
{
    ProgramOptions read;
    bool version = false;
    // Index 0 is the program path; an empty list skips the loop and gives Run.
    for (size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        if (argument == "-h" || argument == "--help") {
            read.action = ProgramOptions::Action::Help;
            return read;
        }
        if (argument == "--version") {
            // Only remembered for now, as a later -h must still win.
            version = true;
            continue;
        }
        // Names must match whole: "--session-stdin=x" sets no flag and falls through to the check
        // below.
        bool known = false;
        for (auto const& option : options) {
            if (argument == option.name) {
                read.*option.flag = true;
                known = true;
            }
        }
        // "-" alone is a name like any other; a link or a file never begins with "-" unless
        // such a file exists.
        if (!known && read.unknown.empty() && argument.size() > 1 && argument.front() == '-' && !is_file(argument))
            read.unknown = argument;
    }
    if (version)
        read.action = ProgramOptions::Action::Version;
    else if (!read.unknown.empty())
        read.action = ProgramOptions::Action::Refuse;
    return read;
}

std::string program_usage()
{
    std::string text = "usage: tarvik-drive [options] [files or tarvik-drive:// links...]\n";
    // "  name" in a column of 20, the help beside it in lines of at most 80 characters.
    constexpr size_t indent = 20;
    constexpr size_t width = 80;
    auto line = [&text](std::string_view name, std::string_view help) {
        std::string row = "  " + std::string(name);
        // "--hidden" makes a row of 10 characters and gets 10 spaces; a name that reaches the
        // column still gets one.
        row.append(row.size() < indent ? indent - row.size() : 1, ' ');
        while (!help.empty()) {
            size_t room = width - indent;
            // With 60 characters of room, the cut is the last space at or before index 60, so a
            // piece may fill the room exactly.
            size_t cut = help.size() <= room ? help.size() : help.rfind(' ', room);
            // A word longer than the room is split; a cut of 0 would remove nothing and loop
            // forever.
            if (cut == std::string_view::npos || cut == 0)
                cut = std::min(help.size(), room);
            row += help.substr(0, cut);
            text += row + '\n';
            help.remove_prefix(cut);
            // The space at the cut is dropped so that the next line starts in the column.
            while (!help.empty() && help.front() == ' ')
                help.remove_prefix(1);
            row.assign(indent, ' ');
        }
    };
    for (auto const& option : options)
        line(option.name, option.help);
    // These two choose an action rather than set a flag, so they are outside the table.
    line("--version", "print the version and exit");
    line("-h, --help", "print this help and exit");
    return text;
}

}
