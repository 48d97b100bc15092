#pragma once

#include <filesystem>
#include <vector>

#include "core/model/node.h"
#include "core/stream/stream_store.h"
#include "core/stream/stream_writes.h"
#include "core/util/result.h"

// The queued write the worker is carrying out is claimed. Its requests run without the database
// lock, so the file manager may change the same node meanwhile; such a change never rewrites or
// drops the claimed write (its request already says what it says, and its answer is recorded by
// deleting it), but is queued behind it. What becomes of the writes queued behind depends on how
// the claimed write ends:
// - it lands: they start from the service's answer (rebase_on_answer, inside the transaction
//   that records the answer);
// - it stays queued (put back for later, or left by an error): they are folded back into it when
//   the claim ends (fold_into_claimed), so that outside a claim a node's writes keep the shape
//   the merge rules expect: at most one createFolder or update, at most one upload, and a trash
//   only after everything else was dropped.
namespace drive {

// Holds the claim on one write; destroying it releases the claim.
class WriteClaim {
public:
    // Claims `write` under the lock `db` holds. One write is claimed at a time.
    WriteClaim(StreamStore& store, StreamDbLock const& db, QueuedWrite const& write);
    WriteClaim(WriteClaim&& other) noexcept;
    WriteClaim& operator=(WriteClaim&&) = delete;
    WriteClaim(WriteClaim const&) = delete;
    WriteClaim& operator=(WriteClaim const&) = delete;
    // Releases a claim that release() did not; a failure to fold is dropped.
    ~WriteClaim();

    // Takes the database lock (the caller must not hold it): when the claimed write is still
    // queued, folds the writes queued behind it into it in one transaction, then ends the claim,
    // also when folding failed. The staged contents of uploads that folding dropped are
    // discarded after the commit.
    Result<void> release();

private:
    StreamStore* m_store; // null once released
    Uuid m_write;
    Uuid m_node;
};

// Whether `write` is the claimed one; the caller holds the lock `db`.
bool is_claimed(StreamDbLock const& db, QueuedWrite const& write);

// Inside the transaction that records `landed` (already deleted) with `node`, the service's
// answer to it: an update queued behind a createFolder, an update, or an upload that made the
// node now starts from the node's name and place; an upload or trash queued behind an upload
// whose content became the node's revision now starts from that revision. Without this, the
// next pull would take the service's new state for someone else's change and drop them.
Result<void> rebase_on_answer(sql::Database& db, QueuedWrite const& landed, RemoteNode const& node);

// On a connection whose lock the caller holds, inside its transaction: folds the writes queued
// behind the write `write_id` of `node_id` into it, as if they had been merged while it waited:
// - updates are merged into a createFolder or update (their name and parent win);
// - a newer upload replaces an upload (which it was queued with the base of);
// - a node removed here drops a createFolder or an upload that would create it, with every
//   write behind (it never reached the service); a trash behind an update or upload drops
//   them; an update of a node removed with a folder becomes a trash of its own, since the
//   service may hold the node outside that folder.
// Returns the staged files of dropped uploads, to discard after the commit. A write that is no
// longer queued changes nothing.
Result<std::vector<std::filesystem::path>> fold_into_claimed(sql::Database& db, StreamStore const& store, Uuid write_id,
    Uuid node_id);

}
