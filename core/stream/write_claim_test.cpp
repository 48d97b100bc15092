/*
 * Checks what the outbox holds when local changes meet a write that is claimed or whose answer was
 * lost. The fixture claims a node's first write, runs a change through the same item calls the
 * file manager's changes use, and renders the node's queue as text to compare with a table. The
 * first test runs every case under both claim endings and also checks staged files and the sent
 * flag. The others cover a refusal after an unanswered attempt, a database without the sent
 * column, and changes behind an unanswered write that nobody has claimed.
 */
#include "core/stream/write_claim.h"

#include "core/stream/local_ops.h"
#include "core/stream/write_exec.h"
#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::StreamFixture;

// The outbox of one drive, the worker stood in for by the test: it claims the first write of a
// node, the file manager changes the node, and the claim ends with the write still queued.
class ClaimedOutboxTest : public StreamFixture {
public:
    // For the cases' steps.
    using StreamFixture::store;
    using StreamFixture::write_source;

protected:
    // The node's writes in order, ids named as the test knows them.
    std::string outbox(Uuid node)
    {
        // Takes the lock itself, so a caller must not be holding it. The result covers this node
        // only: writes of a folder touched by the same step do not show, and an empty queue gives
        // an empty string.
        auto db = store().lock_stream_db();
        std::string text;
        auto queued = writes_of_node(*db, node).value();
        for (auto const& write : queued) {
            if (!text.empty())
                text += "; ";
            text += describe(write.payload);
        }
        return text;
    }
    // Turns ids into fixed words, since write ids are not known when the tables are written.
    // Numbers below 100 are tried as node ids and, offset by 100000, as revision ids, so
    // id(100001) reads "revision 1". An id that matches nothing gives "?", which makes the
    // comparison fail visibly.
    std::string label(std::optional<Uuid> id)
    {
        if (!id)
            return "none";
        if (*id == root())
            return "root";
        for (int n = 0; n < 100; ++n) {
            if (*id == StreamFixture::id(n))
                return "#" + std::to_string(n);
            if (*id == StreamFixture::id(100000 + n))
                return "revision " + std::to_string(n);
        }
        // Matches the recorded write by id, so a base that points at it can be told from a server
        // revision. It needs m_claimed to be set before the outbox is read.
        if (m_claimed && *id == m_claimed->id)
            return "the earlier upload";
        return "?";
    }
    std::string describe(Write const& write)
    {
        if (auto const* create = std::get_if<writes::CreateFolder>(&write))
            return "create " + create->name + " in " + label(create->parent);
        // A field the update leaves alone shows as "-" for the name and "none" for the parent, so
        // a pure move reads "update to - in #2 from B.txt". The parent it started from is not part
        // of the text.
        if (auto const* update = std::get_if<writes::Update>(&write))
            return "update to " + update->name.value_or("-") + " in " + label(update->parent) + " from " + update->from_name;
        if (auto const* upload = std::get_if<writes::Upload>(&write))
            return "upload on " + label(upload->base);
        // The other three kinds have returned by now; std::get throws if a further kind is ever
        // added and not handled above.
        return "trash of " + label(std::get<writes::Trash>(write).base_revision);
    }

    // Claims the node's first write, as the worker does before carrying it out.
    void claim(Uuid node)
    {
        auto db = store().lock_stream_db();
        // at(0) throws when the node has nothing queued, so the arranging step must leave at least
        // one write.
        m_claimed = writes_of_node(*db, node).value().at(0);
        // emplace destroys a claim still held in m_claim, and an unreleased one would ask for the
        // lock this function is holding. Release or reset the earlier claim before claiming again.
        m_claim.emplace(WriteClaim::take(store(), db, *m_claimed).value());
    }
    // A copy that outlasts the claim and even the row, so label and the checks after release can
    // still use its id and payload.
    std::optional<QueuedWrite> m_claimed;
    std::optional<WriteClaim> m_claim;
};

struct OutboxCase {
    std::string name;
    std::function<Uuid(ClaimedOutboxTest&)> arrange; // queues the write to claim; returns its node
    // Runs while the claim is held, so what it queues has to land behind the claimed write.
    std::function<void(ClaimedOutboxTest&, Uuid)> change;
    std::string while_claimed;
    std::string not_done; // the outbox once the claimed write surely did not happen
    std::string unknown;  // and once nobody knows whether it did; empty: as while claimed
};

// A change never rewrites or drops the claimed write: it queues behind it. When the claimed write
// surely did not happen, what was queued behind it is folded back into it; when nobody knows,
// it stays behind it, in order.
TEST_F(ClaimedOutboxTest, ChangesQueueBehindTheClaimedWriteAndAreSettledWithIt)
{
    // The change steps return void, which ASSERT_TRUE needs because it leaves the lambda without a
    // value. The arranging steps below return a Uuid and so use EXPECT_TRUE or value().
    auto rename = [](std::string name) {
        return [name](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { name, {}, {}, {} })); };
    };
    auto move = [](int folder) {
        return [folder](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { {}, id(folder), {}, {} })); };
    };
    auto edit = [](ClaimedOutboxTest& t, Uuid node) {
        ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("edit", "newer"), {} }));
    };
    auto remove = [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); };
    // Ignores the node and deletes the folder around it. The node is then removed without a trash
    // of its own, which is the branch of fold_into_claimed that looks at removed items.
    auto remove_folder = [](ClaimedOutboxTest& t, Uuid) { ASSERT_TRUE(delete_item(t.store(), id(2))); };
    auto new_folder = [](ClaimedOutboxTest& t) {
        return create_item(t.store(), { "New", NodeKind::Folder, root(), std::nullopt }).value().id;
    };
    auto new_folder_inside = [](ClaimedOutboxTest& t) {
        return create_item(t.store(), { "New", NodeKind::Folder, id(2), std::nullopt }).value().id;
    };
    auto new_file = [](ClaimedOutboxTest& t) {
        return create_item(t.store(), { "new.txt", NodeKind::File, root(), t.write_source("new", "first") }).value().id;
    };
    // Leaves "update to B.txt from A.txt" queued on a file the service knows, so a refusal has a
    // real state to fall back to.
    auto renamed_server_file = [](ClaimedOutboxTest& t) {
        EXPECT_TRUE(update_item(t.store(), id(1), { "B.txt", {}, {}, {} }));
        return id(1);
    };
    auto edited_server_file = [](ClaimedOutboxTest& t) {
        EXPECT_TRUE(update_item(t.store(), id(1), { {}, {}, t.write_source("mine", "mine"), {} }));
        return id(1);
    };
    // Only the parent changes, so with remove_folder this gives an update whose target folder is
    // gone. It has to become a trash, because the service may still hold the file in its old
    // place.
    auto server_file_moved_into_folder = [](ClaimedOutboxTest& t) {
        EXPECT_TRUE(update_item(t.store(), id(1), { {}, id(2), {}, {} }));
        return id(1);
    };
    // Each row gives the name, the two steps, then the outbox while claimed, after NotDone and
    // after Unknown. An empty last string means unchanged, so an outbox expected to be empty after
    // Unknown is spelled "none".
    std::vector<OutboxCase> const cases {
        { "a new folder renamed", new_folder, rename("Y"), "create New in root; update to Y in none from New", "create Y in root", "" },
        { "a new folder moved and renamed",
            new_folder,
            [](ClaimedOutboxTest& t, Uuid node) {
                // The move is queued behind the claimed creation but is not claimed itself, so the
                // rename merges into it: one update to Z in #2, not two.
                ASSERT_TRUE(update_item(t.store(), node, { {}, id(2), {}, {} }));
                ASSERT_TRUE(update_item(t.store(), node, { "Z", {}, {}, {} }));
            },
            "create New in root; update to Z in #2 from New", "create Z in #2", "" },
        { "a new folder deleted", new_folder, remove, "create New in root; trash of none", "", "" },
        { "a new folder deleted with the folder it is made in", new_folder_inside, remove_folder, "create New in #2", "", "none" },
        { "a renamed file renamed again", renamed_server_file, rename("C.txt"),
            "update to B.txt in none from A.txt; update to C.txt in none from B.txt", "update to C.txt in none from A.txt", "" },
        { "a renamed file moved", renamed_server_file, move(2), "update to B.txt in none from A.txt; update to - in #2 from B.txt",
            "update to B.txt in #2 from A.txt", "" },
        { "a renamed file deleted", renamed_server_file, remove, "update to B.txt in none from A.txt; trash of revision 1",
            "trash of revision 1", "" },
        { "a renamed file edited", renamed_server_file, edit, "update to B.txt in none from A.txt; upload on revision 1",
            "update to B.txt in none from A.txt; upload on revision 1", "" },
        { "an edited file edited again", edited_server_file, edit, "upload on revision 1; upload on the earlier upload",
            "upload on revision 1", "" },
        { "an edited file renamed", edited_server_file, rename("R.txt"), "upload on revision 1; update to R.txt in none from A.txt",
            "upload on revision 1; update to R.txt in none from A.txt", "" },
        { "an edited file deleted", edited_server_file, remove, "upload on revision 1; trash of the earlier upload",
            "trash of revision 1", "" },
        { "a new file edited", new_file, edit, "upload on none; upload on the earlier upload", "upload on none", "" },
        { "a new file deleted", new_file, remove, "upload on none; trash of the earlier upload", "", "" },
        { "a new file renamed", new_file, rename("R.txt"), "upload on none; update to R.txt in none from new.txt",
            "upload on none; update to R.txt in none from new.txt", "" },
        { "a new file renamed and edited",
            new_file,
            [](ClaimedOutboxTest& t, Uuid node) {
                // The rename and the new contents stay separate writes while claimed. After a
                // refusal the newer upload makes the file itself, so the rename is dropped and a
                // single upload without a base remains.
                ASSERT_TRUE(update_item(t.store(), node, { "R.txt", {}, {}, {} }));
                ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("edit", "newer"), {} }));
            },
            "upload on none; update to R.txt in none from new.txt; upload on the earlier upload", "upload on none", "" },
        { "a file moved into a folder deleted meanwhile", server_file_moved_into_folder, remove_folder, "update to - in #2 from A.txt",
            "trash of revision 1", "trash of revision 1" },
        { "a new file moved into a new folder deleted meanwhile",
            new_file,
            [](ClaimedOutboxTest& t, Uuid node) {
                // Unlike remove_folder, this ends with a trash on the file itself and no trace of
                // the move. After a refusal both the upload and the trash go, since the service
                // never had the file.
                auto folder = create_item(t.store(), { "Short-lived", NodeKind::Folder, root(), std::nullopt }).value().id;
                ASSERT_TRUE(update_item(t.store(), node, { {}, folder, {}, {} }));
                ASSERT_TRUE(delete_item(t.store(), folder));
            },
            "upload on none; trash of the earlier upload", "", "" },
    };
    store();
    for (auto end : { ClaimEnd::NotDone, ClaimEnd::Unknown }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name + (end == ClaimEnd::NotDone ? ", not done" : ", unknown"));
            // All cases share one store, so rows left by the previous case have to go before the
            // same item ids are put again.
            execute("DELETE FROM writes");
            execute("DELETE FROM items");
            put({ item(1, root(), "A.txt", NodeKind::File), item(2, root(), "Folder") });
            auto node = c.arrange(*this);
            claim(node);
            // Worked out before the change, while the claimed write is known to be queued; it is
            // only looked at when that write is an upload.
            auto staged = staged_path(store(), m_claimed->id);
            c.change(*this, node);
            EXPECT_EQ(outbox(node), c.while_claimed);
            // Other kinds of write have no staged contents, so the file check passes for them
            // without looking.
            bool upload = std::holds_alternative<writes::Upload>(m_claimed->payload);
            EXPECT_TRUE(!upload || std::filesystem::exists(staged)) << "the claimed upload's contents are on their way";
            // release takes the database lock, which is free here because outbox gave it back on
            // returning.
            ASSERT_TRUE(m_claim->release(end));
            m_claim.reset();
            // Picks the expected text: not_done after a refusal, otherwise unknown with its two
            // special spellings, "" for the outbox as it was while claimed and "none" for an empty
            // one.
            auto expected = end == ClaimEnd::NotDone ? c.not_done : c.unknown.empty() ? c.while_claimed : c.unknown == "none" ? "" : c.unknown;
            EXPECT_EQ(outbox(node), expected);
            if (upload) {
                // Checks both directions: an upload still queued must keep its file, and one that
                // folding dropped must have lost it.
                EXPECT_EQ(std::filesystem::exists(staged), query_int("SELECT COUNT(*) FROM writes WHERE id = '" + m_claimed->id.to_string() + "'") == 1);
            }
            EXPECT_FALSE(store().lock_stream_db().claimed_write());
            // A dropped write has no row to read sent from, so the flag is checked only for one
            // that survived.
            auto still_queued = query_int("SELECT COUNT(*) FROM writes WHERE id = '" + m_claimed->id.to_string() + "'") == 1;
            if (still_queued) {
                // A refusal clears the flag and an unknown end leaves it set. This also holds for
                // an update that became a trash, since it keeps its id.
                EXPECT_EQ(query_int("SELECT sent FROM writes WHERE id = '" + m_claimed->id.to_string() + "'"), end == ClaimEnd::Unknown);
            }
        }
    }
}

// A refusal proves only that this attempt did not happen: after an attempt whose answer never
// came, the writes behind stay where they are.
TEST_F(ClaimedOutboxTest, ARefusalAfterAnUnansweredAttemptFoldsNothing)
{
    put({ item(1, root(), "A.txt", NodeKind::File) });
    ASSERT_TRUE(update_item(store(), id(1), { {}, {}, write_source("one", "one"), {} }));
    // Puts the row in the state an attempt without an answer leaves behind. With sent at 1 before
    // the claim, take remembers that an earlier attempt may have reached the service.
    execute("UPDATE writes SET attempts = 1, error_kind = 'offline', sent = 1");
    claim(id(1));
    ASSERT_TRUE(update_item(store(), id(1), { {}, {}, write_source("two", "two"), {} }));
    // Passed as NotDone but handled as Unknown because of the earlier attempt. Folding would have
    // left a single "upload on revision 1".
    ASSERT_TRUE(m_claim->release(ClaimEnd::NotDone));
    EXPECT_EQ(outbox(id(1)), "upload on revision 1; upload on the earlier upload");
    // The flag is cleared only for a true NotDone, so later attempts keep treating the write as
    // perhaps done.
    EXPECT_EQ(query_int("SELECT sent FROM writes WHERE id = '" + m_claimed->id.to_string() + "'"), 1);
}

// A file written before the outbox knew what was sent opens with every write unsent.
TEST_F(ClaimedOutboxTest, AnOlderOutboxGetsTheSentColumn)
{
    store();
    put({ item(1, root(), "A.txt", NodeKind::File) });
    ASSERT_TRUE(update_item(store(), id(1), { "B.txt", {}, {}, {} }));
    // The store is closed so that the table can be changed underneath it and the next use has to
    // open the file again.
    close_store();
    execute("ALTER TABLE writes DROP COLUMN sent");
    auto payload = query_text("SELECT payload FROM writes");
    // outbox goes through store(), which opens the database again and brings the column back. It
    // must run before the query below, which would fail without the column.
    EXPECT_EQ(outbox(id(1)), "update to B.txt in none from A.txt");
    EXPECT_EQ(query_int("SELECT sent FROM writes"), 0);
    // Compared as raw text, so adding the column must not rewrite the queued payload.
    EXPECT_EQ(query_text("SELECT payload FROM writes"), payload);
}

// Needs only one expected outbox, because no claim is taken and so none is settled.
struct UnansweredCase {
    std::string name;
    std::function<Uuid(ClaimedOutboxTest&)> arrange; // queues the write; returns its node
    std::function<void(ClaimedOutboxTest&, Uuid)> change;
    std::string outbox;
};

// A write whose last attempt got no answer (the connection failed) may have happened: changes
// queue behind it as behind the claimed write, and a deletion trashes what it may have made.
TEST_F(ClaimedOutboxTest, ChangesQueueBehindAWriteWhoseAnswerNeverCame)
{
    // Where the claimed write would stay in front of a trash, a deletion here replaces the
    // unanswered write: the expected outboxes hold the trash alone. Renames and new contents still
    // queue behind it.
    std::vector<UnansweredCase> const cases {
        { "a rename after a rename",
            [](ClaimedOutboxTest& t) {
                EXPECT_TRUE(update_item(t.store(), id(1), { "B.txt", {}, {}, {} }));
                return id(1);
            },
            [](ClaimedOutboxTest& t, Uuid node) {
                // The first rename queues behind the unanswered one; the second merges into the
                // first, which was never sent. So D.txt starts from B.txt, and C.txt is gone.
                ASSERT_TRUE(update_item(t.store(), node, { "C.txt", {}, {}, {} }));
                ASSERT_TRUE(update_item(t.store(), node, { "D.txt", {}, {}, {} }));
            },
            "update to B.txt in none from A.txt; update to D.txt in none from B.txt" },
        { "new contents after an edit",
            [](ClaimedOutboxTest& t) {
                EXPECT_TRUE(update_item(t.store(), id(1), { {}, {}, t.write_source("one", "one"), {} }));
                return id(1);
            },
            [](ClaimedOutboxTest& t, Uuid node) {
                // The third contents replace the second in the queue and keep its base, the
                // unanswered upload, so two uploads remain and not three.
                ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("two", "two"), {} }));
                ASSERT_TRUE(update_item(t.store(), node, { {}, {}, t.write_source("three", "three"), {} }));
            },
            "upload on revision 1; upload on the earlier upload" },
        { "a deletion after an edit",
            [](ClaimedOutboxTest& t) {
                // The trash is expected to name the unanswered upload as its base, since that is
                // the revision the file has if the upload did get through.
                EXPECT_TRUE(update_item(t.store(), id(1), { {}, {}, t.write_source("one", "one"), {} }));
                return id(1);
            },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); }, "trash of the earlier upload" },
        { "a deletion of a new file",
            [](ClaimedOutboxTest& t) {
                // Even a file the service has not confirmed gets a trash when it is deleted,
                // because the lost answer may have been a success.
                return create_item(t.store(), { "new.txt", NodeKind::File, root(), t.write_source("new", "first") }).value().id;
            },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); }, "trash of the earlier upload" },
        { "a rename of a new file",
            [](ClaimedOutboxTest& t) {
                // The rename is not merged into the upload: if the file was made, it carries the
                // name new.txt, and the update has to start from there.
                return create_item(t.store(), { "new.txt", NodeKind::File, root(), t.write_source("new", "first") }).value().id;
            },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { "R.txt", {}, {}, {} })); },
            "upload on none; update to R.txt in none from new.txt" },
        { "a deletion of a new folder",
            [](ClaimedOutboxTest& t) { return create_item(t.store(), { "New", NodeKind::Folder, root(), std::nullopt }).value().id; },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(delete_item(t.store(), node)); }, "trash of none" },
        { "a rename of a new folder",
            [](ClaimedOutboxTest& t) { return create_item(t.store(), { "New", NodeKind::Folder, root(), std::nullopt }).value().id; },
            [](ClaimedOutboxTest& t, Uuid node) { ASSERT_TRUE(update_item(t.store(), node, { "Y", {}, {}, {} })); },
            "create New in root; update to Y in none from New" },
    };
    store();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        execute("DELETE FROM writes");
        execute("DELETE FROM items");
        put({ item(1, root(), "A.txt", NodeKind::File), item(2, root(), "Folder") });
        auto node = c.arrange(*this);
        {
            auto db = store().lock_stream_db();
            // Only records the write so that label can name it; no WriteClaim is made. The block
            // ends the lock before the steps below, where outbox takes it again.
            m_claimed = writes_of_node(*db, node).value().at(0);
        }
        // With no claim held, this flag alone makes may_have_happened true for the write. The
        // WHERE clause limits it to the one write, so others queued later count as unsent and can
        // be merged.
        execute("UPDATE writes SET attempts = 1, error = 'offline: connection reset', error_kind = 'offline', sent = 1 WHERE id = '"
            + m_claimed->id.to_string() + "'");
        c.change(*this, node);
        EXPECT_EQ(outbox(node), c.outbox);
    }
}

}
}
