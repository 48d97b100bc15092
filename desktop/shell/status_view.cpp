#include "desktop/shell/status_view.h"

#include "desktop/shell/label_text.h"
#include "desktop/sync/binding_folders.h"
#include "desktop/sync/text.h"

namespace drive {

std::string drive_label(DriveStatusView const& drive)
{
    // The last component as path libraries see it: trailing separators and "." components are
    // no name of their own, and a path ending in ".." has none.
    std::string_view folder = drive.folder;
    for (;;) {
        if (folder.size() > 1 && folder.ends_with('/'))
            folder.remove_suffix(1);
        else if (folder == "." || folder.ends_with("/."))
            folder.remove_suffix(1);
        else
            break;
    }
    std::string_view name = folder;
    if (size_t slash = folder.rfind('/'); slash != std::string_view::npos)
        name = folder.substr(slash + 1);
    if (name.empty() || name == "..")
        return drive_folder_name(drive.organization_name, drive.kind, drive.drive_name);
    return lossy_utf8(name);
}

}
