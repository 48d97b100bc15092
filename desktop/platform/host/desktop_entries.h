#pragma once

// The two desktop entries through which the system starts this program: the autostart entry
// (launch at login, with "--hidden") and the handler of the application's URL scheme. Both are
// named "com.velmora.drive.desktop" and carry this program's own path, quoted by the desktop
// entry rules.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive {

inline constexpr std::string_view desktop_entry_name = "com.velmora.drive.desktop";

// `argument` as one argument of an Exec key: in double quotes with ", `, $ and \ escaped by a
// backslash, and every "%" doubled. The key file's own escaping comes on top when written.
std::string desktop_exec_argument(std::string_view argument);

// $XDG_CONFIG_HOME, or $HOME/.config when that is unset, empty or not absolute; and the same for
// $XDG_DATA_HOME with $HOME/.local/share. Read at each call. InvalidValue without an absolute
// home.
Result<std::filesystem::path> user_config_folder();
Result<std::filesystem::path> user_data_folder();

// "<config>/autostart/com.velmora.drive.desktop".
Result<std::filesystem::path> autostart_entry_path();

// Launch at login as the autostart entry for `program`.
class AutostartEntry {
public:
    explicit AutostartEntry(std::filesystem::path program)
        : m_program(std::move(program))
    {
    }

    // True when the entry exists, its Exec names this program and it is not Hidden=true.
    Result<bool> is_enabled() const;
    // Enabling writes the entry (Exec = the quoted program and "--hidden"); disabling removes it.
    Result<void> set_enabled(bool enabled) const;

private:
    std::filesystem::path m_program;
};

// The text of the scheme handler's entry for `program` (Exec "<program> %u",
// MimeType "x-scheme-handler/<scheme>;").
std::string scheme_handler_entry_text(std::filesystem::path const& program, std::string_view scheme);

// Writes "<data>/applications/com.velmora.drive.desktop" for `program` and makes it the user's
// default handler of "x-scheme-handler/<scheme>".
Result<void> install_scheme_handler(std::filesystem::path const& program, std::string_view scheme);

// The path of the running program (/proc/self/exe).
Result<std::filesystem::path> running_program_path();

}
