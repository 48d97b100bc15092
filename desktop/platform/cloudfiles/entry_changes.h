#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/manifest/local_file.h"
#include "desktop/platform/cloudfiles/cf_root.h"

// Deleting and renaming entries of a root's tree the way every process's request is handled:
// a placeholder of a connected root is first offered to the provider, which accepts or refuses.
// The outcome arrives as an errno (0: done; EACCES: refused) once, on the calling thread or on
// the thread that acknowledged.
namespace drive {

using ChangeDone = std::function<void(int error_number)>;

// The callback request for the entry `entry_fd` (O_PATH) at `path`.
CfCallbackInfo callback_info(CfConnection const& connection, int entry_fd, std::filesystem::path const& path,
    uint32_t process_id);

// Deletes `name` in `parent` (a folder of the tree). A folder that still holds entries is
// refused (ENOTEMPTY) without asking.
void delete_entry(std::shared_ptr<CfConnection> connection, UniqueFd parent, std::string name, std::filesystem::path path,
    uint32_t process_id, ChangeDone done);

// Renames with renameat2 `flags` (0 or RENAME_NOREPLACE; anything else is EINVAL). A
// placeholder is offered to notify_rename first, and a placeholder replaced at the target to
// notify_delete. A plain file saved over a placeholder file (an editor's write-then-rename)
// takes the placeholder's identity and pin, out of sync, and asks nothing: it is that file's
// new content.
void rename_entry(std::shared_ptr<CfConnection> connection, UniqueFd from_parent, std::string from_name, UniqueFd to_parent,
    std::string to_name, std::filesystem::path from_path, std::filesystem::path to_path, uint32_t process_id, unsigned flags,
    ChangeDone done);

// Starts a change and blocks until its outcome.
int wait_outcome(std::function<void(ChangeDone)> const& start);

}
