/*
 * Opens a folder through GIO, which picks the application.
 */
#include "desktop/platform/open_folder.h"

#include <gio/gio.h>

#include "desktop/platform/glib_handles.h"

namespace drive {

Result<void> open_folder(std::filesystem::path const& folder)
{
    // Going through GFile lets GIO percent-encode the path, so a space becomes %20 and a "#" does
    // not start a fragment.
    GObjectHandle<GFile> file(g_file_new_for_path(folder.c_str()));
    GCharHandle uri(g_file_get_uri(file.get()));
    GError* raw_error = nullptr;
    gboolean launched = g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw_error);
    GErrorHandle error(raw_error);
    if (!launched)
        return fail(CoreError::io(std::make_error_code(std::errc::io_error),
            error ? std::string(error->message) : std::string("no application opens folders")));
    return {};
}

}
