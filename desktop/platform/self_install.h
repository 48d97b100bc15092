#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

// How the program installs new versions of itself on Linux. It lives in a folder of its own
// per user, kept apart from the data folder so that wiping the data never touches it:
//
//   $XDG_DATA_HOME/tarvik-drive/
//     versions/<version>/bin/tarvik-drive   one folder per installed version
//     current  -> versions/<version>        what starts; switched with one rename(2)
//     previous -> versions/<version>        kept for rolling back
//     pending-update.json                   while a new version has not yet started properly
//     .install.lock                         locked while an install or a sweep changes the folder
//     .staging-XXXXXX[-old-<version>]       an install in progress (or killed part-way)
//
// A per-user folder needs no root rights, and the previous version stays for a rollback.
// Desktop entries name current/bin/tarvik-drive, never a versioned path.
namespace drive {

inline constexpr std::string_view installed_program_name = "tarvik-drive";

// "tarvik-drive" under $XDG_DATA_HOME, or under $HOME/.local/share when XDG_DATA_HOME is unset,
// empty or not absolute.
Result<std::filesystem::path> program_install_folder();

// True for a version text that can name a folder in versions/: not empty, at most 128 bytes of
// letters, digits, ".", "-" and "+", and not "." or "..".
bool is_valid_version_folder_name(std::string_view version);

class SelfInstall {
public:
    // The running process: the install folder from the environment, the program from
    // /proc/self/exe. A process that does not run from versions/<v>/bin/tarvik-drive of that
    // folder (a development build, a distribution package) is not installed.
    static SelfInstall of_running_program();

    // `root` is the install folder and `executable` the running program's path (links in it
    // are resolved).
    SelfInstall(std::filesystem::path root, std::filesystem::path executable);

    bool is_installed() const { return m_running_version.has_value(); }
    std::filesystem::path const& root() const { return m_root; }
    // The version folder the process runs from, when installed.
    std::optional<std::string> const& running_version() const { return m_running_version; }
    // root/current/bin/tarvik-drive when installed: what desktop, autostart and scheme-handler
    // entries and the restart after an update name.
    std::optional<std::filesystem::path> stable_program_path() const;

    // Installs `package` (a tar.zst archive, already verified by the caller) as `version`,
    // holding the install folder's lock (waiting for an install of scripts/install to end):
    // extracts it into a fresh private staging folder and flushes it, runs its
    // bin/tarvik-drive --version (10 s at most), which must print `version`, renames the folder
    // to versions/<version>, records pending-update.json and swaps `previous` and `current` by
    // renaming new links over them, then flushes the install folder. Nothing of a failed
    // install stays behind and `current` is unchanged. Fails with a clear InvalidValue text when
    // the process is not installed in such a folder.
    Result<void> install(std::string_view package, std::string const& version) const;

    // Call early at every start (after "--version" is answered). Unless an install runs right
    // now, first sweeps what installs killed part-way left: staging folders, and earlier copies
    // of a version moved aside, which go back into versions/ when that version's folder is
    // missing (never is the current or the previous version removed). While
    // pending-update.json names the running version, counts this start; on the third start of
    // that version with setup never finished, points `current` back at `previous` and returns
    // the program to run in its place (exec_program). No value: go on starting.
    Result<std::optional<std::filesystem::path>> note_start() const;

    // Call once setup has finished: the running version works. Deletes pending-update.json and
    // every version folder except those of `current`, `previous` and the running program, and
    // sweeps leftovers as note_start does; while an install runs (it holds the lock) nothing.
    Result<void> finish_setup() const;

    // The restart after an install: execv of root/current/bin/tarvik-drive (or `program`) with
    // `arguments` after argv[0]. Returns only on failure, with its error.
    CoreError exec_current(std::vector<std::string> const& arguments) const;

    // How long the new program may take to answer --version; tests shorten it.
    std::chrono::milliseconds version_check_limit { std::chrono::seconds(10) };

private:
    std::filesystem::path m_root;
    std::filesystem::path m_executable;
    std::optional<std::string> m_running_version;
};

// execv of `program` with `arguments` after argv[0]; returns only on failure.
CoreError exec_program(std::filesystem::path const& program, std::vector<std::string> const& arguments);

// True when `output` (a program's answer to --version) reports `version`: its first line,
// trimmed, is the version itself or ends with a space and the version ("Tarvik Drive 1.2.3").
bool reports_version(std::string_view output, std::string_view version);

}
