#pragma once

// The user's trash can (the freedesktop Trash: files/ and info/<name>.trashinfo under
// $XDG_DATA_HOME/Trash for files on the home file system), through GIO. Nothing is deleted: the
// user can put back whatever lands there.

#include <filesystem>

#include "core/util/result.h"

namespace drive {

// Moves `path` (a file, or a folder with everything in it) into the trash. Any failure, a path
// on another file system included, is InvalidValue "recycle" and leaves the path where it was.
Result<void> move_to_trash(std::filesystem::path const& path);

}
