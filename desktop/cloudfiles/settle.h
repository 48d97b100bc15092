#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/stream/change_token.h"
#include "desktop/cloudfiles/cloud_files.h"

// What the user changes below a root reaches the drive's store here: new files and folders
// become store items and placeholders, edited placeholders hand their new content over, and
// the pin choice (setfattr -n user.tarvik.pin) is recorded and carried out. Also the eviction
// of a node's downloaded content and the look-ups between nodes and paths.
namespace drive {

enum class SettleKind : uint8_t {
    Skip,
    Create, // a file or folder the store does not know
    Update, // a placeholder file whose content was changed locally
};

// What settle_decision looks at for one path.
struct SettleRecord {
    std::string path;                     // store path
    std::optional<FileIdentity> identity; // of a placeholder whose identity reads
    bool is_dir = false;
    bool in_sync = false;
    // A pending file whose content differs from the copy last handed to the store: written
    // again while its upload waited.
    bool changed_since_staged = false;
};

struct SettleDecision {
    SettleKind kind = SettleKind::Skip;
    std::optional<FileIdentity> identity; // for Update
};

// Ignored names skip; no identity creates; folders, files in sync and pending files skip,
// except a pending file written again since its content was staged, which updates; any other
// placeholder file updates.
SettleDecision settle_decision(SettleRecord const& record);

// Settles one local path of the root (and, for a new folder, everything in it). Never fails
// towards the caller: a path that is gone, a parent the store does not know, a failed copy or
// store call leaves the path as it is, and its next change tries again. A file written less
// than the quiet time ago is settled again later (spawn_settle_retry). Links, FIFOs, sockets
// and devices are never followed or opened.
void settle_path(CloudFiles& cloud, SyncRoot& root, std::filesystem::path const& local);

// A copy of a local file in the root's temporary folder, "<new id>.up", flushed to disk, with
// the stamp of the content copied. "temp" when the folder cannot be made, "copy" when the copy
// fails or the file changed while it was copied.
struct StagedCopy {
    std::filesystem::path path;
    CfFileStamp stamp;
};
Result<StagedCopy> copy_to_temp(CloudFiles& cloud, SyncRoot& root, std::filesystem::path const& local);

// Drops the file's content (it stays listed at its size). "open", or the platform's
// "hresult:0x…" (refused for a file not in sync, pinned or open for writing).
Result<void> dehydrate_file(CfPlatform& platform, std::filesystem::path const& local);

// The root and the local path of a node. Without a node id: the root's folder; the drive root's
// id: the root's folder too. Text that is no UUID, a store failure and a node the store cannot
// place below the drive root give "path" (never the whole folder, which eviction would empty);
// "unknown_domain", "unsafe_name".
Result<std::pair<std::shared_ptr<SyncRoot>, std::filesystem::path>> node_local_path(CloudFiles& cloud,
    std::string const& root_key, std::optional<std::string> const& node_id);

// Dehydrates the node's file, or every file below its folder (one failed file does not stop the
// others). Links are never followed.
Result<void> evict_subtree(CloudFiles& cloud, std::string const& root_key, std::optional<std::string> const& node_id);

enum class NameMatch : uint8_t {
    // Names compared as the store keys them (Unicode lower case); among several live siblings
    // of one key an exactly equal name wins, then the smallest id.
    IgnoringCase,
    // Only an exactly equal name: Linux names are case-sensitive, and "docs" beside "Docs" is
    // another folder whose files must never be taken for Docs' own.
    Exact,
};

// The live item at a store path (the drive root's made-up entry for ""), none when there is
// none.
Result<std::optional<StreamEntry>> entry_at_path(StreamStore& store, std::string_view store_path,
    NameMatch match = NameMatch::IgnoringCase);

}
