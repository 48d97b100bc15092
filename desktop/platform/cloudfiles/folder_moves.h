#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"

// Moving a drive folder's entries between the folder the user sees and the FUSE backing tree:
// into the tree when the folder is mounted over (what was in the folder must not vanish under
// the mount), and back out when the root is unregistered. Nothing is ever overwritten, no link
// is followed, and a move across file systems copies and then removes.
namespace drive {

enum class EntryMoveMode {
    // Everything moves as it is.
    IntoTree,
    // Files whose content is all on disk move as plain files (their placeholder attributes
    // dropped); files without all their content are deleted; folders lose their attributes.
    OutOfTree,
};

// "name (2)", "name (3)", ...: the free name for `name` in the folder `folder_fd`; for files the
// number goes before the last extension ("report (2).pdf").
std::string free_name(int folder_fd, std::string_view name, bool folder);

// Moves every entry of the folder `from_fd` into the folder `to_fd` (descriptors of folders,
// O_PATH allowed). A folder meeting a folder of the same name is merged into it; any other
// entry whose name is taken gets free_name(). What cannot be moved stays where it was; the
// error is the first failure, after everything else was tried.
Result<void> move_entries(int from_fd, int to_fd, EntryMoveMode mode);

}
