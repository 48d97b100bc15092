#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/util/result.h"

namespace drive {

// Which folder a drive's folder is on this computer: the file system it lives on and its
// number there. A folder keeps both through renames and moves within its file system; a folder
// made anew at the same path, or a copy put back from a backup, has another identity however
// alike its path and contents are.
struct FolderIdentity {
    int64_t device = 0;
    int64_t inode = 0;

    friend bool operator==(FolderIdentity const&, FolderIdentity const&) = default;
};

// The identity of the folder at `path`. A final symbolic link is followed: a drive's folder may
// be a link to another disk, and it is the folder behind it that holds the drive. None when
// nothing is there, or what is there is not a folder (a folder that is gone is no error); Io for
// any other failure (a parent that cannot be searched, say), since then nobody can tell.
Result<std::optional<FolderIdentity>> folder_identity(std::filesystem::path const& path);

}
