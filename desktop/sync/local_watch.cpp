/*
 * Turns batches of file-system events into a wake-up for the drive's runner, leaving out those the
 * runner caused itself.
 */
#include "desktop/sync/local_watch.h"

#include <algorithm>

#include "core/model/local_path.h"
#include "core/util/utf8.h"

namespace drive {

void on_local_fs_event(CommandSender const& sender, std::vector<std::filesystem::path> const& paths)
{
    // all_of is true for an empty list, so emptiness is tested apart.
    bool only_downloads = !paths.empty() && std::all_of(paths.begin(), paths.end(), [](std::filesystem::path const& path) {
        auto name = path.filename();
        // A prefixed name that is not valid UTF-8 still counts as a local change.
        return name.native().starts_with(temp_download_prefix) && is_valid_utf8(name.native());
    });
    if (!only_downloads)
        sender.send(ControlCommand::LocalChange);
}

Result<std::unique_ptr<FsWatcher>> watch_binding_folder(CommandSender sender, std::string const& namespace_id,
    FsWatcher::Options options)
{
    return FsWatcher::create("fs-watch-" + namespace_id,
        [sender = std::move(sender)](std::vector<std::filesystem::path> const& paths) { on_local_fs_event(sender, paths); },
        std::move(options));
}

}
