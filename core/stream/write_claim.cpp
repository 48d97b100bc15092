/*
 * Claims a queued write while its request runs, and settles the writes queued behind it once the
 * claim ends. take reads the row's sent flag, sets it and marks the write as claimed; release,
 * called directly or by the destructor, retakes the lock, runs fold_into_claimed in one
 * transaction, clears the mark and then discards staged files. rebase_on_answer serves the other
 * ending, where the write landed and its row is already gone. Both endings work by deleting rows
 * or replacing payloads under the same write id.
 */
#include "core/stream/write_claim.h"

#include <algorithm>
#include <utility>

#include "core/store/row_codec.h"
#include "core/stream/staging.h"

namespace drive {

namespace {

bool has_trash(std::vector<QueuedWrite> const& writes)
{
    return std::ranges::any_of(writes, [](QueuedWrite const& write) { return std::holds_alternative<writes::Trash>(write.payload); });
}

bool has_upload(std::vector<QueuedWrite> const& writes)
{
    return std::ranges::any_of(writes, [](QueuedWrite const& write) { return std::holds_alternative<writes::Upload>(write.payload); });
}

// Drops queued writes, remembering the staged contents of uploads among them.
class Dropper {
public:
    Dropper(sql::Database& db, StreamStore const& store)
        : m_db(db)
        , m_store(store)
    {
    }
    // The staged file's path is only noted here. The file itself must outlive the transaction,
    // because a failed commit leaves an upload row that still needs it.
    Result<void> drop(QueuedWrite const& write)
    {
        if (std::holds_alternative<writes::Upload>(write.payload))
            m_staged.push_back(staged_path(m_store.stage(), write.id));
        TRY(delete_write(m_db, write.id));
        return {};
    }
    Result<void> drop(std::vector<QueuedWrite> const& writes)
    {
        for (auto const& write : writes)
            TRY(drop(write));
        return {};
    }
    std::vector<std::filesystem::path> take() { return std::move(m_staged); }

private:
    sql::Database& m_db;
    StreamStore const& m_store;
    std::vector<std::filesystem::path> m_staged;
};

// The renames queued behind, merged into the claimed write's name and parent.
template<typename Target>
Result<void> fold_renames(sql::Database& db, Dropper& dropper, QueuedWrite const& claimed, Target target,
    std::vector<QueuedWrite> const& behind)
{
    // target starts as a copy of the claimed payload and each update overwrites only the fields it
    // sets, so the last one queued wins per field. With "B.txt from A.txt" claimed and "C.txt from
    // B.txt" behind, the result is "C.txt from A.txt": from_name stays the claimed write's, which
    // is what the service still holds. Writes other than updates keep their place.
    bool folded = false;
    for (auto const& write : behind) {
        auto const* update = std::get_if<writes::Update>(&write.payload);
        if (!update)
            continue;
        if (update->name)
            target.name = *update->name;
        if (update->parent)
            target.parent = *update->parent;
        TRY(dropper.drop(write));
        folded = true;
    }
    if (folded)
        TRY(set_write_payload(db, claimed.id, target));
    return {};
}

// A write without a row counts as not sent: when step yields no row, the && stops before the
// column is read.
Result<bool> read_sent(sql::Database& db, Uuid write_id)
{
    auto* statement = TRY(db.cached("SELECT sent FROM writes WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, write_id));
    return TRY(statement->step()) && TRY(statement->column_int64(0)) != 0;
}

Result<void> write_sent(sql::Database& db, Uuid write_id, bool sent)
{
    auto* statement = TRY(db.cached("UPDATE writes SET sent = ?2 WHERE id = ?1"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, write_id));
    TRY(statement->bind(2, int64_t(sent ? 1 : 0)));
    return statement->run();
}

}

Result<WriteClaim> WriteClaim::take(StreamStore& store, StreamDbLock const& db, QueuedWrite const& write)
{
    // Has to be read before the flag is set below, or an earlier unanswered attempt could not be
    // told from this one.
    bool sent_before = TRY(read_sent(*db, write.id));
    // Recorded before the request goes out: should the process end before its answer is
    // recorded, the write is known to have perhaps happened.
    if (!sent_before)
        TRY(write_sent(*db, write.id, true));
    // Set last, so that a failed read or update above returns without leaving a claim behind.
    db.claimed_write() = write.id;
    return WriteClaim(store, write, sent_before);
}

WriteClaim::WriteClaim(StreamStore& store, QueuedWrite const& write, bool sent_before)
    : m_store(&store)
    , m_write(write.id)
    , m_node(write.node_id)
    , m_sent_before(sent_before)
{
}

// Taking the store pointer from the source turns its destructor's release into a no-op; otherwise
// the claim would end as soon as take's temporary went away.
WriteClaim::WriteClaim(WriteClaim&& other) noexcept
    : m_store(std::exchange(other.m_store, nullptr))
    , m_write(other.m_write)
    , m_node(other.m_node)
    , m_sent_before(other.m_sent_before)
{
}

// Does nothing after an explicit release. An error has nowhere to go from here, so it is dropped.
WriteClaim::~WriteClaim() { (void)release(ClaimEnd::Unknown); }

Result<void> WriteClaim::release(ClaimEnd end)
{
    if (!m_store)
        return {};
    // Cleared before any work, so a second call returns early even when this one fails.
    auto& store = *std::exchange(m_store, nullptr);
    std::vector<std::filesystem::path> dropped;
    Result<void> settled;
    {
        auto db = store.lock_stream_db();
        // A refusal now says nothing of an earlier attempt whose answer never came.
        if (m_sent_before)
            end = ClaimEnd::Unknown;
        // The lambda catches TRY's early returns: an error leaves only the lambda, and the claim
        // is still cleared below.
        settled = [&]() -> Result<void> {
            auto transaction = TRY(sql::Transaction::begin(*db, sql::TransactionKind::Immediate));
            dropped = TRY(fold_into_claimed(*db, store, m_write, m_node, end));
            // If folding deleted the write, this update matches no row.
            if (end == ClaimEnd::NotDone)
                TRY(write_sent(*db, m_write, false));
            return transaction.commit();
        }();
        // Ended even when settling failed: a claim left behind would keep every later change of
        // the node queued behind a write nobody is carrying out.
        db.claimed_write().reset();
    }
    // Without a commit the dropped uploads may still be queued, so their files are kept.
    if (!settled)
        return settled;
    for (auto const& path : dropped)
        store.discards().discard(path);
    return {};
}

bool is_claimed(StreamDbLock const& db, QueuedWrite const& write) { return db.claimed_write() == write.id; }

Result<bool> may_have_happened(StreamDbLock const& db, QueuedWrite const& write)
{
    if (is_claimed(db, write))
        return true;
    return read_sent(*db, write.id);
}

Result<void> rebase_on_answer(sql::Database& db, QueuedWrite const& landed, RemoteNode const& node)
{
    auto const* upload = std::get_if<writes::Upload>(&landed.payload);
    // An upload commits its contents under its own write id, so an answer with another revision
    // means these contents are not the node's current ones.
    bool content_landed = upload && node.node.revision_id == landed.id;
    // Only these writes settle where the node sits. An upload with a base replaces contents alone,
    // so renames behind it keep their starting point.
    bool placed = std::holds_alternative<writes::CreateFolder>(landed.payload) || std::holds_alternative<writes::Update>(landed.payload)
        || (content_landed && !upload->base);
    if (!placed && !content_landed)
        return {};
    for (auto const& write : TRY(writes_of_node(db, landed.node_id))) {
        // If a folder created as "New" comes back as "New (1)", a queued "Y from New" becomes "Y
        // from New (1)"; the wanted name and parent are left alone.
        if (auto const* update = std::get_if<writes::Update>(&write.payload); update && placed) {
            auto rebased = *update;
            rebased.from_name = node.node.name;
            rebased.from_parent = node.node.parent_id;
            if (rebased != *update)
                TRY(set_write_payload(db, write.id, rebased));
        } else if (auto const* later = std::get_if<writes::Upload>(&write.payload); later && content_landed) {
            // The usual case: a change queued during the claim already starts from the claimed
            // upload's id, which is this revision.
            if (later->base == node.node.revision_id)
                continue;
            auto rebased = *later;
            rebased.base = node.node.revision_id;
            TRY(set_write_payload(db, write.id, rebased));
        } else if (auto const* trash = std::get_if<writes::Trash>(&write.payload); trash && content_landed) {
            if (trash->base_revision != node.node.revision_id)
                TRY(set_write_payload(db, write.id, writes::Trash { node.node.revision_id }));
        }
    }
    return {};
}

Result<std::vector<std::filesystem::path>> fold_into_claimed(sql::Database& db, StreamStore const& store, Uuid write_id,
    Uuid node_id, ClaimEnd end)
{
    auto queued = TRY(writes_of_node(db, node_id));
    auto claimed = std::ranges::find_if(queued, [&](QueuedWrite const& write) { return write.id == write_id; });
    if (claimed == queued.end())
        return std::vector<std::filesystem::path>();
    // Copied out of the queue, and claimed keeps pointing into queued, so payloads stay readable
    // below after their rows are deleted.
    std::vector<QueuedWrite> const behind(std::next(claimed), queued.end());
    auto row = TRY(get_item(db, node_id));
    bool removed = !row || row->removed;
    bool trashed = has_trash(behind);
    bool not_done = end == ClaimEnd::NotDone;
    Dropper dropper(db, store);
    auto const* upload = std::get_if<writes::Upload>(&claimed->payload);
    // Whether the service can know the node only through this write. An upload without a base
    // counts only if it is no copy and the item is missing or still at version 0.
    bool creates = std::holds_alternative<writes::CreateFolder>(claimed->payload)
        || (upload && !upload->base && !upload->copy && (!row || row->version == 0));

    // Comes before the check of how the claim ended, because creations and updates are settled the
    // same way for both endings.
    if (removed && !trashed) {
        // Removed with a folder: the folder's trash takes along what the service holds inside it.
        if (creates) {
            TRY(dropper.drop(*claimed));
            TRY(dropper.drop(behind));
        } else if (std::holds_alternative<writes::Update>(claimed->payload)) {
            // The payload is replaced under the same id, so the trash takes over the update's
            // place in the queue.
            TRY(set_write_payload(db, claimed->id, writes::Trash { row ? row->revision_id : std::nullopt }));
        } else if (upload && not_done) {
            // Dropped only when it surely did not happen; with an unknown end the upload stays
            // queued.
            TRY(dropper.drop(*claimed));
        }
        return dropper.take();
    }
    if (!not_done)
        return dropper.take();

    if (trashed) {
        TRY(dropper.drop(*claimed));
        // The service never had the node, so the trash has nothing to act on and goes too.
        if (creates) {
            TRY(dropper.drop(behind));
        } else if (upload) {
            // The trash started from the revision the upload was to commit.
            for (auto const& write : behind) {
                // With upload X on revision 1 and a trash of X, X will never exist, so the trash
                // goes back to revision 1. A trash with another base is left as it is.
                auto const* trash = std::get_if<writes::Trash>(&write.payload);
                if (trash && trash->base_revision == claimed->id)
                    TRY(set_write_payload(db, write.id, writes::Trash { upload->base }));
            }
        }
    } else if (auto const* create = std::get_if<writes::CreateFolder>(&claimed->payload)) {
        TRY(fold_renames(db, dropper, *claimed, *create, behind));
    } else if (auto const* update = std::get_if<writes::Update>(&claimed->payload)) {
        TRY(fold_renames(db, dropper, *claimed, *update, behind));
    } else if (upload && has_upload(behind)) {
        // The newer contents replace the claimed ones. With X on revision 1 and Y on X, Y ends up
        // on revision 1; for a new file X has no base, so Y has none either and makes the file.
        TRY(dropper.drop(*claimed));
        for (auto const& write : behind) {
            if (auto const* later = std::get_if<writes::Upload>(&write.payload); later && later->base == claimed->id) {
                auto rebased = *later;
                rebased.base = upload->base;
                TRY(set_write_payload(db, write.id, rebased));
            } else if (creates && std::holds_alternative<writes::Update>(write.payload)) {
                // The newer upload makes the file now, under the mirror's name and place; a
                // rename queued before it would run on a node the service does not know.
                TRY(dropper.drop(write));
            }
        }
    }
    // A refused upload with only renames behind it matches no branch above, so both stay queued in
    // order.
    return dropper.take();
}

}
