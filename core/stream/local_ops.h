#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/stream/change_token.h"
#include "core/stream/staging.h"
#include "core/stream/stream_store.h"
#include "core/stream/stream_writes.h"

// Changes the user makes in the file manager inside an on-demand drive. Each is applied to the
// mirror at once, so the file manager can show it, and merged into the node's queued writes,
// in one BEGIN IMMEDIATE transaction; after the commit the worker is woken. A failure leaves
// the database, the staged files and the handed-over contents as they were.
namespace drive {

struct CreateRequest {
    std::string name;
    NodeKind kind = NodeKind::File;
    Uuid parent; // the drive root's id for the top level
    // A file's contents; the store takes the file over (moved, or copied and then deleted).
    // Ignored, and left where it is, for a folder.
    std::optional<std::filesystem::path> contents;
};

// Absent fields mean "keep".
struct UpdateRequest {
    std::optional<std::string> name;
    std::optional<Uuid> parent;
    std::optional<std::filesystem::path> contents; // taken over like CreateRequest::contents
    std::optional<Uuid> base_revision;             // the server revision the edit started from
};

// Failures shared by create_item, update_item and delete_item: Http 403 "forbidden" while the
// store is not writable (before anything else); InvalidValue "invalid name"; NotFound with the
// id text for a parent that is neither the root nor a live folder and for an unknown or removed
// item; Io when staging fails; Serialization for a name that is not UTF-8; Database.

// A new folder (queues createFolder) or file (queues an upload of the staged contents; without
// contents InvalidValue "a file needs contents"), with a new version 7 id. Siblings of the same
// name are not refused.
Result<StreamEntry> create_item(StreamStore& store, CreateRequest const& request);

// Renames, moves and replaces contents. A rename or move is merged into the node's last queued
// createFolder or update, else is queued as a new update that remembers the service's name and
// parent. New contents replace the newest queued upload (its staged file is
// deleted after the commit, its base kept; renames queued before an upload that made the file
// go with it) or queue one based on `base_revision`, else the item's revision, and on none for
// a file that never reached the service. The write the worker is carrying out (write_claim.h)
// is never merged into or replaced: a change queues behind it, new contents based on the
// revision it commits. InvalidValue "the drive root cannot change", "a folder cannot move into
// itself" (also for a parent chain that does not end within 4096 steps), "folders have no
// contents". A request that changes nothing still takes a change number and wakes the worker.
Result<StreamEntry> update_item(StreamStore& store, Uuid id, UpdateRequest const& request);

// Removes the item and its subtree from the mirror, drops every queued write in it (and their
// staged files, after the commit) and queues a trash of the item unless it never reached the
// service. The write the worker is carrying out stays, and an item whose create is on its way
// is trashed once it lands. A node deleted before keeps its trash. A server item the service
// holds outside the subtree is trashed on its own, since the service would not remove it with
// the item: one moved into a part that has not reached the service, or whose move here was never
// sent. A trash starts from the revision the service holds (not from a queued upload's id). An
// unknown or removed item is no error and changes nothing. InvalidValue "the drive root cannot
// be deleted".
Result<void> delete_item(StreamStore& store, Uuid id);

// Pins or unpins the node and gives its live subtree a new change number, so that the next
// listing of changes reports every entry whose `pinned` may have changed. Allowed on a store
// that is not writable; does not wake the worker.
Result<void> set_pinned(StreamStore& store, Uuid id, bool pinned);

// Forgets that the file's content is on disk (the file manager dropped it).
Result<void> evict_item(StreamStore& store, Uuid id);

// Inside the transaction that queued the upload `write_id`: moves the handed-over contents to
// the write's staged file and returns their size.
Result<uint64_t> stage_contents(IncomingContents& contents, StreamStore const& store, Uuid write_id);
std::filesystem::path staged_path(StreamStore const& store, Uuid write_id);

// For write execution; each takes the database lock and runs without a transaction.

// A new change number and the new name (its key too). InvalidValue "invalid name".
Result<void> set_item_name(StreamStore& store, Uuid id, std::string_view name);
Result<void> set_write_payload(StreamStore& store, Uuid write_id, Write const& write);
Result<bool> has_writes(StreamStore& store, Uuid id);

// The retry of a write whose parent folder still has queued writes: due at now + 1 s.
WriteRetry waiting_for_folder(int64_t now_ms);
// Remote "upload did not complete".
CoreError upload_incomplete();

}
