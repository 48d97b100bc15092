#pragma once

// A full-sync drive's file-system watcher: local changes wake the drive's runner at once
// instead of at its periodic rescan.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runner/control_channel.h"
#include "desktop/platform/fs_watcher.h"

namespace drive {

// The watcher's handler: sends LocalChange once for the batch, unless every path in it ends in
// a name that starts with the temporary-download prefix (the runner's own downloads). A batch
// without paths always sends. A runner that is gone is no error.
void on_local_fs_event(CommandSender const& sender, std::vector<std::filesystem::path> const& paths);

// A watcher on thread "fs-watch-<namespace id>" whose batches go to `sender`; the caller then
// watches the drive's folder with FsWatcher::watch.
Result<std::unique_ptr<FsWatcher>> watch_binding_folder(CommandSender sender, std::string const& namespace_id,
    FsWatcher::Options options = {});

}
