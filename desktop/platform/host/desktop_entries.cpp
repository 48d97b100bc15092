/*
 * Builds desktop entry files and checks or registers them with the system. Both entries get their
 * text from entry_text, which quotes the program path and lets GLib's key file add its own
 * escaping, so reading one back has to undo those layers in reverse order. Paths come from the XDG
 * folders, looked up again at each call, and no state is kept between calls. Writing goes through
 * a ".tmp" neighbour of the target, after its folder has been created. GLib and file system
 * failures are turned into CoreError results.
 */
#include "desktop/platform/host/desktop_entries.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "core/fs/file_io.h"
#include "desktop/platform/glib_handles.h"

namespace drive {

namespace {

constexpr char const* group = "Desktop Entry";

// The first-character test also covers an empty variable, since its first byte is then the
// terminator. With XDG_CONFIG_HOME=conf the value is relative and ignored, so HOME=/home/u gives
// /home/u/.config.
Result<std::filesystem::path> xdg_folder(char const* variable, char const* home_relative)
{
    char const* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    char const* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return fail(CoreError::invalid_value(std::string(variable) + " and HOME name no absolute folder"));
    return std::filesystem::path(home) / home_relative;
}

// Takes over the raw error through the handle, so callers must not free it themselves. A null
// error still yields a message.
CoreError glib_error(GError* raw, std::string const& what)
{
    GErrorHandle error(raw);
    return CoreError::invalid_value(what + ": " + (error ? error->message : "unknown error"));
}

// Undoes the "%%" of an Exec value; other field codes stay.
std::string without_doubled_percent(std::string_view text)
{
    // A pair is consumed from the left: "50%%.bin" becomes "50%.bin", and "%%%u" becomes "%%u"
    // because its third percent sign is followed by a letter.
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        plain += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
            ++i;
    }
    return plain;
}

// exec_tail is added after the quoted program and must bring its own leading space; it stays
// unquoted so that a field code such as %u keeps its meaning. extra must be whole "key=value"
// lines, already escaped.
std::string entry_text(std::filesystem::path const& program, std::string const& exec_tail, std::string_view extra)
{
    GKeyFile* raw = g_key_file_new();
    std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> file(raw, g_key_file_unref);
    g_key_file_set_string(raw, group, "Type", "Application");
    g_key_file_set_string(raw, group, "Name", "Tarvik Drive");
    // Two layers of escaping meet here: a dollar sign in the path gets one backslash from the
    // quoting, and the key file then doubles that backslash when it stores the string.
    std::string exec = desktop_exec_argument(program.string()) + exec_tail;
    g_key_file_set_string(raw, group, "Exec", exec.c_str());
    g_key_file_set_boolean(raw, group, "Terminal", FALSE);
    GCharHandle data(g_key_file_to_data(raw, nullptr, nullptr));
    std::string text = data.get();
    // The key file holds a single group, so lines appended at the end still belong to it.
    text += extra;
    return text;
}

}

// For example, /opt/50% $x/app becomes "/opt/50%% \$x/app" with the quotes included.
// AutostartEntry::is_enabled relies on this form when it takes the value apart again.
std::string desktop_exec_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
        if (c == '%')
            quoted += '%';
    }
    quoted += '"';
    return quoted;
}

Result<std::filesystem::path> user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> autostart_entry_path()
{
    return TRY(user_config_folder()) / "autostart" / std::string(desktop_entry_name);
}

Result<bool> AutostartEntry::is_enabled() const
{
    auto path = TRY(autostart_entry_path());
    std::error_code error;
    // A missing file leaves the error code clear and simply means disabled; a folder that cannot
    // be inspected sets it and is reported as a failure.
    if (!std::filesystem::exists(path, error)) {
        if (error)
            return fail(CoreError::io(error, "cannot inspect " + path.string() + ": " + error.message()));
        return false;
    }
    std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> file(g_key_file_new(), g_key_file_unref);
    GError* raw_error = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &raw_error))
        return fail(glib_error(raw_error, "cannot read " + path.string()));
    if (g_key_file_has_key(file.get(), group, "Hidden", nullptr)) {
        raw_error = nullptr;
        // A Hidden value that is not a boolean sets the error; it is freed and the entry is then
        // judged by its Exec alone.
        gboolean hidden = g_key_file_get_boolean(file.get(), group, "Hidden", &raw_error);
        if (raw_error != nullptr)
            g_error_free(raw_error);
        else if (hidden)
            return false;
    }
    // Reading the string already removes the key file's escaping. What remains is the percent
    // doubling and then the shell-like quoting, undone in that order below.
    GCharHandle exec(g_key_file_get_string(file.get(), group, "Exec", nullptr));
    if (!exec)
        return false;
    gint argc = 0;
    gchar** argv = nullptr;
    std::string command = without_doubled_percent(exec.get());
    if (!g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr))
        return false;
    // Just the first argument counts, so "--hidden" or other options make no difference. The paths
    // are compared as written, without resolving links: an entry for another copy of the program
    // counts as disabled.
    bool names_program = argc > 0 && m_program == std::filesystem::path(argv[0]);
    g_strfreev(argv);
    return names_program;
}

Result<void> AutostartEntry::set_enabled(bool enabled) const
{
    auto path = TRY(autostart_entry_path());
    if (!enabled)
        return remove_if_present(path);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return fail(CoreError::io(error, "cannot create " + path.parent_path().string() + ": " + error.message()));
    // The suffix is appended to the file name itself, giving a temporary in the same folder whose
    // name no longer ends in ".desktop".
    auto temporary = path;
    temporary += ".tmp";
    return write_file_replacing(temporary, path, entry_text(m_program, " --hidden", "X-GNOME-Autostart-enabled=true\n"));
}

std::string scheme_handler_entry_text(std::filesystem::path const& program, std::string_view scheme)
{
    // MimeType is a list, hence the closing semicolon. NoDisplay keeps this entry out of
    // application menus, as it exists to receive links.
    std::string extra = "MimeType=x-scheme-handler/" + std::string(scheme) + ";\nNoDisplay=true\n";
    return entry_text(program, " %u", extra);
}

Result<void> install_scheme_handler(std::filesystem::path const& program, std::string_view scheme)
{
    auto folder = TRY(user_data_folder()) / "applications";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(CoreError::io(error, "cannot create " + folder.string() + ": " + error.message()));
    auto path = folder / std::string(desktop_entry_name);
    auto temporary = path;
    temporary += ".tmp";
    // The file has to be in place first, because the application info below is loaded from it. If
    // a later step fails, the written entry stays on disk.
    TRY(write_file_replacing(temporary, path, scheme_handler_entry_text(program, scheme)));

    GObjectHandle<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!info)
        return fail(CoreError::invalid_value("cannot load " + path.string()));
    std::string type = "x-scheme-handler/" + std::string(scheme);
    GError* raw_error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &raw_error))
        return fail(glib_error(raw_error, "cannot make the default handler of " + type));
    return {};
}

Result<std::filesystem::path> running_program_path()
{
    std::error_code error;
    // The link names the executable itself, whatever argv[0] or the search path said at launch.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail(CoreError::io(error, "cannot read /proc/self/exe: " + error.message()));
    return path;
}

}
