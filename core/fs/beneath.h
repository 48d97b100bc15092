#pragma once

#include <string>
#include <string_view>

#include "core/fs/file_errors.h"
#include "core/fs/unique_fd.h"
#include "core/util/result.h"

// Opening things under a synced folder. Only regular files and folders are ever opened: a FIFO
// would block the caller forever and a device is not content. Below the drive's folder no
// symbolic link is ever followed, so no operation reaches outside it. Every drive-relative path
// is checked by join_local_path's rules first, with its InvalidValue error.
namespace drive {

// Opens a regular file for reading relative to `folder_fd` (AT_FDCWD for plain paths) with
// O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks with fstat that it is a regular file; anything
// else, a link included, fails with not_regular_file_error().
Result<UniqueFd> open_regular_file_at(int folder_fd, std::string const& name);

// Opens the folder at the drive-relative `relative` under `root` one part at a time, never
// following a link below `root` (a link on the way fails with ELOOP, a file with ENOTDIR).
Result<UniqueFd> open_folder_beneath(std::string_view root, std::string_view relative);

// The folder that holds the item at the non-empty `relative`, opened as above, with the item's
// name. An empty `relative` (the drive folder itself) fails with InvalidValue.
struct FolderAndName {
    UniqueFd folder;
    std::string name;
};
Result<FolderAndName> open_parent_beneath(std::string_view root, std::string_view relative);

// The regular file at `relative` under `root`, opened as above.
Result<UniqueFd> open_file_beneath(std::string_view root, std::string_view relative);

}
