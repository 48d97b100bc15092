#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/local_metadata.h"
#include "core/manifest/local_root.h"
#include "core/scan/scan_index.h"
#include "core/model/node.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

// The local tree scanner: walks a full-sync drive's folder and produces its new local tree and
// local index, keeping node ids across scans, renames and moves wherever it can tell that an
// item is the same one. Only regular files and folders are synced; links are never followed,
// FIFOs, sockets and devices never opened, names that are not valid UTF-8 or are never synced
// (is_ignored_name) left out. Content is hashed only when the old index cannot vouch for it.
namespace drive {

// One item found by the walk: a regular file or a folder.
struct ScanEntry {
    LocalMetadata metadata;
    int64_t change_ns = 0; // the inode's change time: moves with every write and every time reset
    std::string path;      // relative to the drive folder, parts joined by "/"
    std::string parent;    // "" for entries directly in the drive folder
    std::string name;

    bool is_file() const { return metadata.kind == NodeKind::File; }
};

// A place the scan could not see into: its old state is carried over, untouched.
struct HeldPlace {
    std::string path;
    std::string reason; // plain words for the user

    friend bool operator==(HeldPlace const&, HeldPlace const&) = default;
};

// The reasons of held places.
inline constexpr char const* unlistable_reason = "the folder cannot be listed";
inline constexpr char const* in_the_way_reason = "a link or special file took the place of a synced item";

struct ScanResult {
    // The new local tree without the drive's root: walked items in path order, then items
    // carried over from folders that could not be listed. Every node has version 0, no
    // revision, its parent's id (root_id at the top) and a content hash for files only.
    std::vector<NodeState> nodes;
    // Paths of files whose content could not be read; each keeps its old state when the old
    // index held it with a hash, and is left out otherwise.
    std::vector<std::string> problems;
    // Folders that could not be listed, and items of the old index whose place now holds a
    // link or special file (which is never followed). Nothing at or under them counts as
    // removed; path order.
    std::vector<HeldPlace> held;
    ScanIndex index;
    uint64_t hashed = 0;   // files read in this scan
    uint64_t deferred = 0; // files left for a later scan because they are still being written
};

// A temporary download whose last write lies this far back belongs to no running download;
// the scanner deletes it.
inline constexpr int64_t stale_temporary_ns = 3600'000'000'000;
// A file modified less than this long before the scan, or at any time since it began, may still
// be being written.
inline constexpr int64_t recent_change_ns = 2'000'000'000;
// How far a modification time may lie ahead of this computer's clock and still be taken for a
// write in progress. Beyond it the time comes from a wrong clock elsewhere (a copy that kept the
// time, another machine's share): counting it recent would hold the file back until that time.
inline constexpr int64_t clock_skew_allowance_ns = 60'000'000'000;

// Scans `root` against `old_index` (the local index as last committed). The only error is Io
// when the drive folder itself cannot be listed; nothing is written to disk but the removal of
// stale temporary downloads.
Result<ScanResult> scan_local_tree(LocalRoot const& root, Uuid const& root_id, ScanIndex const& old_index);

// Called with a file's path right after its content was read and before the file is looked at
// again, on whichever of the scan's threads read it; a test changes the file there to stand for a
// writer racing the read.
using AfterRead = std::function<void(std::string const& path)>;

// The same with the scan's start time given (nanoseconds since the epoch).
Result<ScanResult> scan_local_tree_at(LocalRoot const& root, Uuid const& root_id, ScanIndex const& old_index,
    int64_t scan_time_ns, AfterRead const& after_read = {});

}
