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
// deleting it), but is queued behind it, starting from what the service holds once the claimed
// write lands: a rename from the mirror's name and place, new contents and a trash from the
// revision the claimed upload commits (its id). What becomes of the writes behind depends on how
// the claimed write ends:
// - it lands: they start from the service's actual answer (rebase_on_answer, inside the
//   transaction that records it), which may differ (a conflict name);
// - it surely did not happen (refused, or never sent): they are folded back into it, as if they
//   had been merged while it waited, so that nothing is sent twice;
// - nobody knows (the connection failed, the answer was lost, recording it failed, the process
//   ended): they stay behind it in order, and run after it, whether the service already holds
//   its change or not.
// Whether a write may have reached the service is kept with it (the outbox's `sent` column, set
// before its first request goes out), so that this holds after a restart too, and after a later
// attempt that surely failed.
namespace drive {

// How a claimed write that is still queued came out.
enum class ClaimEnd {
    NotDone, // the service refused it, or it was never sent
    Unknown, // its request may have had its effect
};

// Holds the claim on one write; destroying it releases the claim as ClaimEnd::Unknown.
class WriteClaim {
public:
    // Claims `write` under the lock `db` holds and records it as sent. One write is claimed at a
    // time.
    static Result<WriteClaim> take(StreamStore& store, StreamDbLock const& db, QueuedWrite const& write);
    WriteClaim(WriteClaim&& other) noexcept;
    WriteClaim& operator=(WriteClaim&&) = delete;
    WriteClaim(WriteClaim const&) = delete;
    WriteClaim& operator=(WriteClaim const&) = delete;
    ~WriteClaim();

    // Takes the database lock (the caller must not hold it): when the claimed write is still
    // queued, settles the writes queued behind it (fold_into_claimed) in one transaction, then
    // ends the claim, also when that failed. NotDone for a write an earlier attempt may have
    // made counts as Unknown; otherwise it is recorded as not sent again. The staged contents of
    // uploads dropped are discarded after the commit. Releasing twice does nothing.
    Result<void> release(ClaimEnd end);

private:
    WriteClaim(StreamStore& store, QueuedWrite const& write, bool sent_before);

    StreamStore* m_store; // null once released
    Uuid m_write;
    Uuid m_node;
    bool m_sent_before = false; // an earlier attempt may have reached the service
};

// Whether `write` is the claimed one; the caller holds the lock `db`.
bool is_claimed(StreamDbLock const& db, QueuedWrite const& write);

// Whether the service may hold `write`'s change already: it is claimed, or an attempt of it
// ended without an answer. Local changes treat such a write as they treat the claimed one: they
// queue behind it rather than merge into it or replace it. The caller holds the lock `db`.
Result<bool> may_have_happened(StreamDbLock const& db, QueuedWrite const& write);

// Inside the transaction that records `landed` (already deleted) with `node`, the service's
// answer to it: an update queued behind a createFolder, an update, or an upload that made the
// node now starts from the node's name and place; an upload or trash queued behind an upload
// whose content became the node's revision now starts from that revision. Otherwise the next
// pull would take the service's new state for someone else's change and drop them.
Result<void> rebase_on_answer(sql::Database& db, QueuedWrite const& landed, RemoteNode const& node);

// On a connection whose lock the caller holds, inside its transaction, for the claimed write
// `write_id` of `node_id` that is still queued:
// - NotDone: the writes behind are folded into it: renames into a createFolder or update (their
//   name and parent win); a newer upload replaces it (and takes its base back); a trash drops an
//   update or upload, and, with a createFolder or an upload that would make the node, everything
//   (the node never reached the service); renames behind an upload that would make the file are
//   dropped when a newer upload takes its place, since that one makes it under the mirror's name;
// - either way, a claimed createFolder or upload making a node removed here without a trash goes
//   (with nothing queued behind), and a claimed update of a node removed here without a trash
//   (removed with a folder) becomes a trash of its own, since the service may hold the node
//   outside that folder.
// Returns the staged files of dropped uploads, to discard after the commit. A write that is no
// longer queued changes nothing.
Result<std::vector<std::filesystem::path>> fold_into_claimed(sql::Database& db, StreamStore const& store, Uuid write_id,
    Uuid node_id, ClaimEnd end);

}
