#pragma once

#include <cstdint>
#include <optional>

#include "core/api/changes.h"
#include "core/stream/stream_store.h"
#include "core/util/result.h"

// Bringing the service's state into an on-demand drive's mirror without losing the local
// changes still queued: pages of the change feed merged change by change, and the full re-listing
// of a new mirror or of one whose feed position has expired.
namespace drive {

// Page size of the feed and of the re-listing.
inline constexpr uint32_t service_page_size = 1000;

// What merging one change left: whether a row took the change number, and the node's problem;
// none when the change went in as the service sent it (or changed nothing).
struct MergeNote {
    bool wrote = false;
    std::optional<StreamProblem> problem;
};

// Merges one change into the mirror under change number `change`, on the connection of a caller
// that holds the lock inside its transaction. The root's change is skipped. A node in the trash
// (or a name that cannot be a path name, which is also a problem) removes the row and drops the
// node's queued writes and pin, unless the row is newer or an upload of it is queued. A live node
// replaces a row that is not newer (or is removed); the row keeps the local content while an
// upload is queued and the local name and parent while the queued rename still starts from the
// service's name and parent; a rename that no longer does, and a trash based on another
// revision, are dropped; a remaining trash keeps the row removed. A parent that would make the
// node its own ancestor is refused: a live row keeps its name and place, a node without one is
// not added, and the node has a problem.
Result<MergeNote> merge_remote_change(sql::Database& db, Uuid root_id, RemoteChange const& change, int64_t change_number);

// One page in one transaction, with the feed position moved to the page's cursor (also for a
// page without changes). The rows it writes share one new change number; a page that writes
// none takes none, so the file manager is not sent to list again for nothing. The merges'
// problems replace the nodes' earlier ones once the page is in.
Result<void> apply_change_page(StreamStore& store, RemoteChangePage const& page);

// Rebuilds the mirror from the drive's snapshot. The pages are staged in a table of their own,
// one short transaction per page and never the lock across a request; then one transaction
// swaps them in, raises the listing generation (every change token handed out before becomes
// unusable), keeps the rows of nodes with queued writes as they were, forgets cached contents of
// nodes that are gone and stores the first page's cursor. Nodes in the trash, the root and names
// that cannot be path names are left out; those names are the merge's problems from then on.
Result<void> bootstrap_stream(StreamStore& store);

}
