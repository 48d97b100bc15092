#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/node.h"
#include "core/model/op.h"
#include "core/util/content_hash.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

// One entry found under the drive's local folder: a row of `local_index`.
struct LocalIndexEntry {
    std::string path; // relative to the drive's folder, "/"-separated; the index's key
    Uuid id;          // the node the entry belongs to
    NodeKind kind = NodeKind::File;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::optional<int64_t> inode;
    std::optional<ContentHash> content_hash; // absent until hashed
    std::optional<Uuid> conflict_of;         // the node this entry is a conflict copy of
    std::optional<std::string> conflict_reason; // kept as stored, never validated

    friend bool operator==(LocalIndexEntry const&, LocalIndexEntry const&) = default;
};

// Ordered by the path's bytes.
using LocalIndex = std::map<std::string, LocalIndexEntry>;

enum class PinKind : uint8_t {
    Pinned = 0,
    Cached = 1,
    Excluded = 2, // the folder is kept out of the drive's local copy
};

// "pinned", "cached" or "excluded".
std::string_view pin_kind_text(PinKind kind);
// Exactly one of the three texts; otherwise InvalidValue "pin kind <text>".
Result<PinKind> parse_pin_kind(std::string_view text);

// One row of `pins`.
struct Pin {
    Uuid node_id;
    PinKind kind = PinKind::Pinned;
    int64_t created_at = 0; // ms since the epoch
    int64_t used_at = 0;    // ms since the epoch

    friend bool operator==(Pin const&, Pin const&) = default;
};

using PinMap = std::map<Uuid, Pin>;

// A local file or folder queued for upload into the drive: a row of `imports`.
struct Import {
    Uuid id;
    Uuid parent_id; // destination folder
    std::string name;
    std::string source; // local path of what is imported
    int64_t created_at = 0;
    std::vector<std::string> folders;
    bool keep = true;
    bool replaces = false;

    friend bool operator==(Import const&, Import const&) = default;
};

// One excluded folder as the drive's exclusion list shows it.
struct Exclusion {
    Uuid id;
    std::optional<std::string> name; // absent when the remote tree lacks the node
    std::vector<Uuid> path;          // ancestors below the root, outermost first

    friend bool operator==(Exclusion const&, Exclusion const&) = default;
};

// Everything an engine operation starts from, read in one transaction. A plain value: it
// keeps no link to the store.
struct StoreSnapshot {
    int64_t generation = 0; // hand back in StoreCommit; a commit in between makes apply fail
    int64_t cursor = 0;     // change-feed cursor of the store's namespace; 0 when never set
    // Indexed by Tree (remote, local, synced); present only when loaded with trees.
    std::optional<std::array<NodeMap, 3>> trees;
    std::optional<LocalIndex> index; // present only when loaded with trees
    std::vector<PendingOp> pending_ops; // ordered by created_at, then id
    // False when the load skipped the queue because its generation was the one the caller
    // already holds the queue of (pending_ops is then empty).
    bool ops_loaded = true;
    PinMap pins;                        // all three kinds
    std::vector<Import> imports;        // ordered by created_at, then id
    std::vector<Uuid> discards;         // ordered by created_at, then node id
    std::set<Uuid> held_nodes;
};

// The tables read as plain lists of node ids.
enum class IdListTable : uint8_t {
    Discards,
    HeldNodes,
};

}
