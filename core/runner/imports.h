#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/engine/engine.h"
#include "core/manifest/local_root.h"
#include "core/executor/transfer_registry.h"
#include "core/util/result.h"

// Files handed over to be placed into a drive (imports) and nodes dropped from this computer
// (discards): the drive's two request queues, carried out on the disk before a sync cycle plans.
//
// The user's files are never put at risk here: a source file is deleted only once the import is
// recorded (never on a rejection or a cancellation), and a discard leaves a local item that holds
// anything not yet on the service where it is, queued until that content has been synced.
namespace drive {

// What import processing borrows from its runner; used on the runner's thread only.
struct ImportContext {
    Engine& engine;
    LocalRoot const& local_root;
    std::string device_name;
    TransferRegistry* transfer_registry = nullptr; // may be absent
    // Shows a message for a path (an import's name); may be empty.
    std::function<void(std::string const& path, std::string const& message)> post_notice;
};

// Runs the discard pass, then the import pass, each in queue order. Returns true when anything
// was queued (the runner then marks its folder dirty so the cycle scans before it plans), false
// when both queues were empty. An error ends the call at once: the remaining requests stay queued.
Result<bool> process_imports(ImportContext& context);

// Makes sure the folder `folder_id` has a local path in `view`: missing folders of the remote
// tree above it are made on disk, recorded into `view` and added to `write_set`. False when it
// cannot be made now (not a remote folder, a file or link in the way, no path).
Result<bool> ensure_local_folder(ImportContext& context, EngineView& view, WriteSet& write_set, Uuid const& folder_id);

// Puts the file at `source` (an operating-system path) at the drive-relative `target`: a hard
// link or, where that fails, a copy, under the import's temporary name beside the target, then
// renamed over the target. The source must be a regular file when it is opened (a link is never
// followed); the target's folders are opened without following links. Errors are Io, or
// InvalidValue for an unsafe target; a failed rename leaves the temporary file.
Result<void> place_import_file(std::string const& source, LocalRoot const& root, std::string_view target,
    Uuid const& id);

// True when both are regular files with the same content; every failure counts as false.
bool same_file_content(std::string const& source, LocalRoot const& root, std::string_view target);

// ".tarvikdrive-<id>.tmp", the name an import's file is written under before it is renamed.
std::string import_temp_name(Uuid const& id);

}
