#include "desktop/platform/trash.h"

#include <gio/gio.h>

#include "desktop/platform/glib_handles.h"

namespace drive {

Result<void> move_to_trash(std::filesystem::path const& path)
{
    GObjectHandle<GFile> file(g_file_new_for_path(path.c_str()));
    GError* raw_error = nullptr;
    // GIO renames the item into the trash of its own file system and writes its .trashinfo
    // first; it never copies, so an item it cannot move stays untouched.
    gboolean trashed = g_file_trash(file.get(), nullptr, &raw_error);
    GErrorHandle error(raw_error);
    if (!trashed)
        return fail(CoreError::invalid_value("recycle"));
    return {};
}

}
