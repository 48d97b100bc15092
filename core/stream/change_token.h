#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/stream/stream_store.h"
#include "core/stream/stream_writes.h"

// What the file-manager layer reads of an on-demand drive: the current change position, a full
// listing in pages, the items changed after a position, single entries and the pinned test.
// Each read takes the database lock once and holds it to its end, so one answer reflects one
// state of the database.
namespace drive {

// A position in the drive's change sequence. `epoch` is the listing generation it belongs to;
// `id` is set only when a page ended inside a run of items sharing one change number, and is
// the last item delivered.
struct ChangeToken {
    int64_t epoch = 0;
    int64_t change = 0;
    std::optional<Uuid> id;

    // "v1:<epoch>:<change>" and, with an id, ":<id>".
    std::string to_string() const;

    friend bool operator==(ChangeToken const&, ChangeToken const&) = default;
};

// Reads the text form; none for anything else (another version, a missing, empty or signed-only
// number, a value outside 64 bits, an empty or unreadable id, a fifth piece).
std::optional<ChangeToken> parse_change_token(std::string_view text);

// One live item as the file manager sees it.
struct StreamEntry {
    Uuid id;
    std::optional<Uuid> parent_id;
    std::string name;
    NodeKind kind = NodeKind::File;
    std::optional<int64_t> size;
    std::optional<Uuid> revision_id;
    int64_t version = 0;
    std::optional<int64_t> modified_ms;
    bool pinned = false;             // the item or one of its ancestors is pinned
    bool synced = true;              // no queued write of the item; always true for a folder
    std::optional<ErrorKind> error;  // a file's first queued write's kind; never for a folder

    friend bool operator==(StreamEntry const&, StreamEntry const&) = default;
};

struct StreamChanges {
    std::vector<StreamEntry> entries; // live items changed after the token, by (change, id)
    std::vector<Uuid> removed;        // items removed after the token
    std::string token;                // where to continue
    bool has_more = false;

    friend bool operator==(StreamChanges const&, StreamChanges const&) = default;
};

struct StreamListing {
    std::vector<StreamEntry> entries; // live items by id
    std::optional<std::string> next;  // the id to list after; absent on the last page

    friend bool operator==(StreamListing const&, StreamListing const&) = default;
};

// Pages hold 1 to this many rows; other limits are clamped.
inline constexpr uint32_t max_page_size = 1000;
// The pinned test looks at a node and at most this many ancestors.
inline constexpr size_t max_pin_depth = 4096;

using PinnedIds = std::unordered_set<Uuid>;
// Answers of the pinned test by node, kept for one read so shared ancestors are read once.
using PinnedMemo = std::unordered_map<Uuid, bool>;

Result<std::string> current_change_token(StreamStore& store);
Result<StreamState> current_state(StreamStore& store);

// The items whose change lies after `token`, at most `limit` (clamped to 1..1000) including
// removals. None when the token cannot be used (unreadable, another epoch, ahead of the
// store): the caller must list everything again.
Result<std::optional<StreamChanges>> changes_since(StreamStore& store, std::string_view token, uint32_t limit);

// Live items whose id text sorts after `after` (all when absent), at most `limit` (clamped).
Result<StreamListing> list_page(StreamStore& store, std::optional<std::string> const& after, uint32_t limit);

// The live items whose parent is `parent`, by id, read in one go.
Result<std::vector<StreamEntry>> list_children(StreamStore& store, Uuid parent);

// The entry of a live item; none when it has no row or is removed. The drive root, which has
// no row, gets a made-up folder entry: no parent, empty name, version 0, pinned exactly when
// the root itself is pinned.
Result<std::optional<StreamEntry>> entry_for(StreamStore& store, Uuid id);

// Whether the node or one of its ancestors is pinned.
Result<bool> is_pinned(StreamStore& store, Uuid id);

// Wakes the worker with ControlCommand::LocalChange; no worker, or one that ended, is ignored.
void notify_worker(StreamStore& store);

// These run on the connection of a caller that holds the database lock.

// The node ids of `pins`; rows that are no UUID are skipped.
Result<PinnedIds> pinned_ids(sql::Database& db);

Result<StreamEntry> entry_from_item(sql::Database& db, StreamItem const& item, PinnedIds const& pins, PinnedMemo& memo);

// Walks from `id` up through parent_id (removed rows included) until a pinned node (true), a
// node without a row or readable parent (false), or past the node and max_pin_depth ancestors
// (false, which also ends a parent cycle). Every node walked is recorded in `memo`.
Result<bool> pinned_through_ancestors(sql::Database& db, Uuid id, PinnedIds const& pins, PinnedMemo& memo);
// The same for a node whose row the caller has just read, with its parent (none: no readable
// parent), which saves the first look-up.
Result<bool> pinned_through_ancestors(sql::Database& db, Uuid id, std::optional<Uuid> parent, PinnedIds const& pins,
    PinnedMemo& memo);

}
