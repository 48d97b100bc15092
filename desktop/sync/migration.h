#pragma once

// Two background jobs of the sync service that change what lies on disk for drives already
// bound here: the mode migration ("sync-migrate", one at a time; SyncService::start_migration
// and run_migration in migration.cpp) switches every running drive between full sync and
// on-demand mode, and the removal of a drive ("sync-remove", one per drive; SyncService::remove_cleared_drive) finishes turning a drive off once its runner cleared the local copy.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/store/store_identity.h"
#include "core/util/result.h"
#include "desktop/sync/sync_config.h"

namespace drive {

class SyncService;

// Moves a drive folder to the user's trash; InvalidValue "recycle" on any failure.
Result<void> move_to_recycle_bin(std::filesystem::path const& folder);

// The i-th name (1..99) under which a folder is preserved as a copy: "Work (copy)",
// "Work (copy 2)", ... "Work (copy 99)", beside the folder.
std::filesystem::path copy_folder_candidate(std::filesystem::path const& folder, int number);
// Renames the folder to its first free copy name (a name nothing exists at). None when all 99
// are taken, the folder has no name or parent, or the rename fails.
std::optional<std::filesystem::path> move_to_copy_folder(std::filesystem::path const& folder);

// The end of a drive's removal, settings lock held by the caller: the state database reset
// (statistics kept; its error returned with nothing else changed), the folder removed when only
// system clutter is left in it, and the binding marked neither kept nor being removed. A copy of
// the binding, or NotFound with the namespace id.
Result<Binding> finish_drive_removal(SyncConfig& settings, StoreIdentity const& identity, std::filesystem::path const& database,
    std::string const& namespace_id);

}
