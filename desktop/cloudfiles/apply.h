#pragma once

#include <optional>
#include <string>

#include "core/stream/change_token.h"
#include "desktop/cloudfiles/cloud_files.h"
#include "desktop/cloudfiles/projection.h"

// Carrying a projection out on a connected root: placeholders created, moved, updated, marked
// in sync and removed through the platform, the root's `known` map kept in step after every
// action.
namespace drive {

// Brings the root's folder in line with its store, holding the root's apply lock throughout.
// Without a change token (after attach, or after an action failed) `known` is first rebuilt
// from the disk and the store is listed in full. The new token is stored before any action
// runs; an action that fails with anything but "unsafe_name" drops it, so that the next run
// starts from the disk again. Store errors end the run with the token kept. A root detached
// meanwhile stops between two actions. A run whose every action succeeded records its token's
// position as the store's shown().
void apply_projection(CloudFiles& cloud, SyncRoot& root);

// Carries out one action; its error text on failure.
Result<void> apply_action(CloudFiles& cloud, SyncRoot& root, ProjectionAction const& action);

// Records the placeholder at `path` in `known`, replacing what was known of the entry.
void record_mapping(SyncRoot& root, std::string path, StreamEntry const& entry, FileIdentity identity, bool in_sync,
    std::optional<CfFileStamp> stamp = std::nullopt);

// What the placeholders below the root's folder say, read from the disk: every placeholder
// whose identity parses, by node id (a later one of the same id replaces an earlier one).
// Links are never followed; plain files and folders are walked through but not recorded. The
// stamp of an entry in `previous` with the same identity is kept.
KnownMap known_from_disk(CfPlatform& platform, SyncRoot const& root, KnownMap const& previous);

// The identity a placeholder of the entry carries once it shows the service's content.
FileIdentity service_identity(StreamEntry const& entry);

// The placeholder that shows the entry as the service has it, in sync, named as the entry.
CfPlaceholderCreateInfo placeholder_of(StreamEntry const& entry);

}
