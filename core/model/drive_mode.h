#pragma once

#include <cstdint>

namespace drive {

// How a drive's runner keeps the drive. The desktop sync service runs every full-sync drive in
// Full; the other two are reached only by a configuration that asks for them. The byte values
// are the ones configurations carry.
enum class DriveMode : uint8_t {
    Full = 0,           // everything synced both ways
    Pinned = 1,         // only pinned and cached items kept on this computer
    PinnedReadOnly = 2, // as Pinned, and nothing is ever written to the service
};

// Reads the change feed and long-polls it; otherwise the remote tree is refetched now and then.
constexpr bool follows_change_feed(DriveMode mode) { return mode != DriveMode::PinnedReadOnly; }
// Keeps only what is pinned or cached: the planner's pin rules and the request queues (imports,
// discards) apply.
constexpr bool keeps_pinned_only(DriveMode mode) { return mode != DriveMode::Full; }
// Every write to the service is held back by the read-only block.
constexpr bool remote_read_only(DriveMode mode) { return mode == DriveMode::PinnedReadOnly; }
// Removing the drive deletes its folder (only what holds no unsynced work): the folder holds
// copies of what the service keeps, not the user's own tree.
constexpr bool may_remove_folder(DriveMode mode) { return mode != DriveMode::Full; }
// Scans and plans locally when the service cannot be reached, so local requests are queued.
constexpr bool plans_while_offline(DriveMode mode) { return mode != DriveMode::Full; }
// Asks the service for its conflict list after a cycle, for the file-status model.
constexpr bool polls_conflicts(DriveMode mode) { return mode == DriveMode::Full; }

}
