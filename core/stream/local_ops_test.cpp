/*
 * Checks what creating, changing, deleting, pinning and evicting items leaves in the database and
 * the stage folder. Tests fill the mirror with items the service already holds through put, act
 * through the public functions, then compare rows, staged files and change numbers with exact
 * expected values. A file put as id(n) carries the revision id(100000 + n), which is where bases
 * such as id(100001) come from. The first put stamps its items with change 1, and the numbers
 * expected later count on from there. Failures are forced with SQLite triggers and judged by
 * comparing snapshots taken before and after.
 */
#include "core/stream/local_ops.h"

#include <thread>
#include <unistd.h>

#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::StreamFixture;

// The helpers read the tables with plain SQL instead of going through entry_for or changes_since,
// so a test sees the stored rows themselves, removed items and queued payloads included.
class LocalOpsTest : public StreamFixture {
protected:
    // The payloads of the node's writes in seq order.
    std::vector<std::string> payloads(Uuid node)
    {
        // Payloads are compared as whole JSON strings, so the order of the keys and the explicit
        // nulls are part of what the tests pin down.
        std::vector<std::string> found;
        auto db = raw();
        auto statement = db.prepare("SELECT payload FROM writes WHERE node_id = '" + node.to_string() + "' ORDER BY seq").value();
        while (statement.step().value())
            found.push_back(statement.column_text(0).value());
        return found;
    }
    // Also works for a removed item, because deletion keeps the row and sets its removed column.
    int64_t change_of(Uuid node) { return query_int("SELECT change FROM items WHERE id = '" + node.to_string() + "'"); }
    // The store-wide counter, as opposed to the number stamped on one item. Comparing it before
    // and after a call shows whether the call took a change number at all.
    int64_t state_change() { return query_int("SELECT change FROM stream_state"); }

    // Uses EXPECT because gtest's ASSERT macros return without a value and so need a void
    // function. On failure the test goes on with an empty entry; the error text is only built when
    // the check fails.
    StreamEntry create(CreateRequest const& request)
    {
        auto created = create_item(store(), request);
        EXPECT_TRUE(created) << created.error().to_string();
        return created.value_or(StreamEntry {});
    }
    // Requests are written positionally as name, parent, contents, base revision, and nullopt
    // leaves that part as it is. So { "Y", nullopt, nullopt, nullopt } is a pure rename.
    StreamEntry update(Uuid node, UpdateRequest const& request)
    {
        auto updated = update_item(store(), node, request);
        EXPECT_TRUE(updated) << updated.error().to_string();
        return updated.value_or(StreamEntry {});
    }
    static void expect_error(Result<StreamEntry> const& result, std::string const& text)
    {
        // Ends only this helper, not the calling test, but keeps error() from being read on a
        // successful result. The text compared includes the prefix of the error kind, such as
        // "invalid value: ".
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().to_string(), text);
    }
    // Everything a failed operation must leave as it was: the rows and the stage folder.
    std::string snapshot()
    {
        std::string text;
        auto db = raw();
        // In SQL, joining NULL with || makes the whole row NULL, which would hide every other
        // column. quote() turns a NULL into the text NULL, so the nullable item columns stay
        // visible. The ORDER BY clauses make two snapshots comparable as plain strings.
        for (char const* sql : {
                 "SELECT quote(id) || quote(parent_id) || quote(name) || quote(name_key) || quote(kind) || quote(size)"
                 " || quote(revision_id) || quote(content_hash) || version || quote(modified_ms) || change || removed"
                 " FROM items ORDER BY id",
                 "SELECT id || seq || node_id || payload || attempts || due_at FROM writes ORDER BY seq",
                 "SELECT cursor || epoch || change || bootstrapped || op_seq FROM stream_state",
                 "SELECT node_id || at FROM pins ORDER BY node_id",
                 "SELECT node_id || fetched_at FROM materialized ORDER BY node_id" }) {
            auto statement = db.prepare(sql).value();
            while (statement.step().value())
                text += statement.column_text(0).value() + "\n";
        }
        // The bytes are included as well as the names, so a staged file overwritten in place under
        // the same name would show up too.
        for (auto const& name : staged_names())
            text += name + ":" + read_file(stage() / name) + "\n";
        return text;
    }
};

// The service does not know the folder until its createFolder runs, so there is nothing there to
// rename or move. Both changes are written into the queued creation, which goes from X at the root
// to Y at the root to Y inside Z, still as a single write.
TEST_F(LocalOpsTest, ANewFolderRenamedBeforeUploadKeepsOneCreation)
{
    auto folder = create({ "X", NodeKind::Folder, root(), std::nullopt });
    EXPECT_EQ(folder.kind, NodeKind::Folder);
    EXPECT_EQ(folder.version, 0);
    EXPECT_EQ(folder.parent_id, root());
    // The high four bits of byte 6 of a UUID hold its version.
    EXPECT_EQ(folder.id.bytes[6] >> 4, 7);
    auto renamed = update(folder.id, { "Y", std::nullopt, std::nullopt, std::nullopt });
    EXPECT_EQ(renamed.name, "Y");
    EXPECT_EQ(payloads(folder.id), std::vector<std::string> { R"({"kind":"createFolder","parent":")" + root().to_string() + R"(","name":"Y"})" });

    // Moved into another new folder: the creation follows.
    auto other = create({ "Z", NodeKind::Folder, root(), std::nullopt });
    update(folder.id, { std::nullopt, other.id, std::nullopt, std::nullopt });
    EXPECT_EQ(payloads(folder.id), std::vector<std::string> { R"({"kind":"createFolder","parent":")" + other.id.to_string() + R"(","name":"Y"})" });
}

// Traces one payload through three changes. A to B to C leaves name C, while from_name stays A,
// the name the service still has. The parent is null as long as only the name changed and becomes
// id(2) with the move; from_parent keeps the root throughout.
TEST_F(LocalOpsTest, RenamesOfAServerItemMergeIntoOneUpdate)
{
    put({ item(1, root(), "A", NodeKind::File), item(2, root(), "Box") });
    update(id(1), { "B", std::nullopt, std::nullopt, std::nullopt });
    update(id(1), { "C", std::nullopt, std::nullopt, std::nullopt });
    EXPECT_EQ(payloads(id(1)),
        std::vector<std::string> { R"({"kind":"update","name":"C","parent":null,"from_name":"A","from_parent":")" + root().to_string() + R"("})" });
    auto moved = update(id(1), { std::nullopt, id(2), std::nullopt, std::nullopt });
    EXPECT_EQ(moved.name, "C");
    EXPECT_EQ(moved.parent_id, id(2));
    EXPECT_EQ(payloads(id(1)),
        std::vector<std::string> { R"({"kind":"update","name":"C","parent":")" + id(2).to_string() + R"(","from_name":"A","from_parent":")"
            + root().to_string() + R"("})" });
}

TEST_F(LocalOpsTest, AnUpdateThatChangesNothingStillTakesAChangeAndWakesTheWorker)
{
    put({ item(1, root(), "A", NodeKind::File) });
    auto [sender, receiver] = command_channel();
    // Registers the sending end with the store, so that waking the worker can be seen as a command
    // on the receiver.
    store().set_worker(sender);
    update(id(1), { "A", root(), std::nullopt, std::nullopt });
    EXPECT_TRUE(payloads(id(1)).empty());
    // The put left the item at 1, and the update that changed nothing still moved it to 2.
    EXPECT_EQ(change_of(id(1)), 2);
    // Receiving also takes the command off the channel, so the second receive below can only see
    // what set_pinned sent.
    EXPECT_EQ(receiver.try_receive().command, ControlCommand::LocalChange);
    // Pins change listings only.
    ASSERT_TRUE(set_pinned(store(), id(1), true));
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Timeout);
}

TEST_F(LocalOpsTest, ANewFileTakesItsContentsOver)
{
    auto source = write_source("new.txt", "hello");
    auto file = create({ "new.txt", NodeKind::File, root(), source });
    EXPECT_FALSE(std::filesystem::exists(source));
    // A new file's revision is the id of its queued upload. The same id names the staged file and
    // the row in writes, which the checks below confirm one by one.
    ASSERT_TRUE(file.revision_id);
    EXPECT_EQ(file.size, 5);
    EXPECT_FALSE(file.synced);
    EXPECT_TRUE(file.modified_ms);
    EXPECT_EQ(read_file(staged_path(store(), *file.revision_id)), "hello");
    EXPECT_EQ(staged_names(), std::vector<std::string> { file.revision_id->to_string() });
    EXPECT_EQ(payloads(file.id), std::vector<std::string> { R"({"kind":"upload","base":null,"size":5,"conflict":null,"copy":null})" });
    EXPECT_EQ(query_text("SELECT id FROM writes"), file.revision_id->to_string());
}

TEST_F(LocalOpsTest, ContentsReplacedTwiceLeaveOneUploadFromTheFirstBase)
{
    put({ item(1, root(), "a.txt", NodeKind::File, 3) });
    // Gives the item a hash, so that the NULL expected after the first replacement proves that the
    // edit cleared it. The old hash describes the old bytes and must not stay beside a new
    // revision.
    execute("UPDATE items SET content_hash = '" + std::string(64, 'a') + "'");
    auto first = update(id(1), { std::nullopt, std::nullopt, write_source("one", "first"), std::nullopt });
    ASSERT_TRUE(first.revision_id);
    EXPECT_EQ(query_text("SELECT quote(content_hash) FROM items"), "NULL");
    // The id(555) given here is ignored, since an upload is already queued and its base is kept.
    // The payload below still names id(100001), the revision that the first edit started from.
    auto second = update(id(1), { std::nullopt, std::nullopt, write_source("two", "second!"), id(555) });
    ASSERT_TRUE(second.revision_id);
    EXPECT_NE(*second.revision_id, *first.revision_id);
    EXPECT_EQ(second.size, 7);
    EXPECT_EQ(payloads(id(1)),
        std::vector<std::string> { R"({"kind":"upload","base":")" + id(100001).to_string() + R"(","size":7,"conflict":null,"copy":null})" });
    // Only the second upload's file remains; the first one's staged bytes were deleted along with
    // its write.
    EXPECT_EQ(staged_names(), std::vector<std::string> { second.revision_id->to_string() });
    EXPECT_EQ(read_file(staged_path(store(), *second.revision_id)), "second!");
}

TEST_F(LocalOpsTest, TheBaseOfAnUploadComesFromTheRequestOrTheItem)
{
    put({ item(1, root(), "server.txt", NodeKind::File, 2), item(2, root(), "other.txt", NodeKind::File, 2) });
    // With no upload queued yet, the base from the request wins over the item's own revision,
    // id(100001).
    update(id(1), { std::nullopt, std::nullopt, write_source("s", "x"), id(555) });
    EXPECT_EQ(payloads(id(1)).back(), R"({"kind":"upload","base":")" + id(555).to_string() + R"(","size":1,"conflict":null,"copy":null})");
    // A rename queued first stays first; the upload goes behind it.
    update(id(2), { "renamed.txt", std::nullopt, std::nullopt, std::nullopt });
    update(id(2), { std::nullopt, std::nullopt, write_source("o", "y"), std::nullopt });
    auto queued = payloads(id(2));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1], R"({"kind":"upload","base":")" + id(100002).to_string() + R"(","size":1,"conflict":null,"copy":null})");

    // A file that never reached the service has no base, whatever the request says.
    auto created = create({ "local.txt", NodeKind::File, root(), write_source("l", "1") });
    // The queued upload is replaced, so its size goes from 1 to 2, but the base stays null even
    // though the request names id(555).
    update(created.id, { std::nullopt, std::nullopt, write_source("l2", "22"), id(555) });
    EXPECT_EQ(payloads(created.id), std::vector<std::string> { R"({"kind":"upload","base":null,"size":2,"conflict":null,"copy":null})" });
}

TEST_F(LocalOpsTest, DeletingALocalFolderDropsItsWritesAndQueuesNothing)
{
    auto folder = create({ "New", NodeKind::Folder, root(), std::nullopt });
    auto inner = create({ "in.txt", NodeKind::File, folder.id, write_source("in", "data") });
    ASSERT_TRUE(delete_item(store(), folder.id));
    // Neither item ever reached the service, so the createFolder and the upload are dropped and no
    // trash takes their place.
    EXPECT_EQ(query_int("SELECT count(*) FROM writes"), 0);
    EXPECT_TRUE(staged_names().empty());
    EXPECT_EQ(query_int("SELECT count(*) FROM items WHERE removed = 1"), 2);
    // One deletion stamps the whole subtree with a single change number.
    EXPECT_EQ(change_of(folder.id), change_of(inner.id));
    EXPECT_EQ(entry_for(store(), inner.id).value(), std::nullopt);
}

TEST_F(LocalOpsTest, DeletingAServerFolderQueuesOneTrash)
{
    put({ item(1, root(), "Docs"), item(2, id(1), "a.txt", NodeKind::File), item(3, id(1), "Sub") });
    // Queues an upload with a staged file, and the next line a rename, both inside the folder. The
    // single remaining write checked below shows that the folder's trash replaces them.
    update(id(2), { std::nullopt, std::nullopt, write_source("a", "new"), std::nullopt });
    update(id(3), { "Sub2", std::nullopt, std::nullopt, std::nullopt });
    execute("INSERT INTO pins VALUES ('" + id(3).to_string() + "', 1)");
    execute("INSERT INTO materialized VALUES ('" + id(2).to_string() + "', 1)");
    ASSERT_TRUE(delete_item(store(), id(1)));
    EXPECT_EQ(query_int("SELECT count(*) FROM writes"), 1);
    EXPECT_EQ(payloads(id(1)), std::vector<std::string> { R"({"kind":"trash","base_revision":null})" });
    EXPECT_TRUE(staged_names().empty());
    EXPECT_EQ(query_int("SELECT count(*) FROM pins"), 0);
    // The record that the file's content is on disk outlives the deletion, unlike the pin.
    // Dropping it is the job of evict_item.
    EXPECT_EQ(query_int("SELECT count(*) FROM materialized"), 1);
    // Holds for the whole table because the drive root has no live row of its own in items.
    EXPECT_EQ(query_int("SELECT count(*) FROM items WHERE removed = 0"), 0);

    // Already removed, or unknown: nothing happens.
    auto before = state_change();
    ASSERT_TRUE(delete_item(store(), id(1)));
    ASSERT_TRUE(delete_item(store(), id(99)));
    EXPECT_EQ(state_change(), before);
}

TEST_F(LocalOpsTest, AServerFileMovedIntoALocalFolderIsTrashedWithIt)
{
    put({ item(1, root(), "f.txt", NodeKind::File), item(2, root(), "Keep") });
    auto folder = create({ "New", NodeKind::Folder, root(), std::nullopt });
    auto sub = create({ "Sub", NodeKind::Folder, folder.id, std::nullopt });
    update(id(1), { std::nullopt, sub.id, std::nullopt, std::nullopt });
    update(id(2), { std::nullopt, folder.id, std::nullopt, std::nullopt });
    // Added after Keep was moved, as something the service holds inside Keep. It tests that the
    // search for items needing their own trash stops at id(2).
    put({ item(3, id(2), "inside-keep.txt", NodeKind::File) });
    ASSERT_TRUE(delete_item(store(), folder.id));
    // A file's trash carries the revision it starts from, while a folder's has null there, as the
    // next line shows.
    EXPECT_EQ(payloads(id(1)), std::vector<std::string> { R"({"kind":"trash","base_revision":")" + id(100001).to_string() + R"("})" });
    EXPECT_EQ(payloads(id(2)), std::vector<std::string> { R"({"kind":"trash","base_revision":null})" });
    // The service removes what lies inside a trashed server folder.
    EXPECT_EQ(query_int("SELECT count(*) FROM writes"), 2);
}

// The service removes with a folder only what it holds inside it. An item moved into the folder
// here whose move was never sent is elsewhere on the service, and so is an item deleted here
// before, after it was moved in: each needs its own trash.
TEST_F(LocalOpsTest, ItemsTheServiceHoldsElsewhereAreTrashedOnTheirOwn)
{
    put({ item(1, root(), "Folder"), item(2, root(), "moved.txt", NodeKind::File), item(3, root(), "gone.txt", NodeKind::File),
        item(4, id(1), "inside.txt", NodeKind::File) });
    update(id(2), { std::nullopt, id(1), std::nullopt, std::nullopt });
    update(id(3), { std::nullopt, id(1), std::nullopt, std::nullopt });
    // Leaves id(3) removed, with its own trash queued, inside id(1). Deleting id(1) next must not
    // drop that trash as just another queued write of the subtree.
    ASSERT_TRUE(delete_item(store(), id(3)));
    ASSERT_TRUE(delete_item(store(), id(1)));
    EXPECT_EQ(payloads(id(1)), std::vector<std::string> { R"({"kind":"trash","base_revision":null})" });
    EXPECT_EQ(payloads(id(2)), std::vector<std::string> { R"({"kind":"trash","base_revision":")" + id(100002).to_string() + R"("})" });
    EXPECT_EQ(payloads(id(3)), std::vector<std::string> { R"({"kind":"trash","base_revision":")" + id(100003).to_string() + R"("})" });
    // The service already holds this file inside id(1), so the trash of the folder covers it.
    EXPECT_TRUE(payloads(id(4)).empty());
}

// The trash of a file edited here starts from the revision the service holds, not from the
// queued upload's id, which the service never had: otherwise any change of the file on the
// service (a rename) would read as new contents and undo the deletion.
TEST_F(LocalOpsTest, ATrashOfAnEditedFileStartsFromTheServicesRevision)
{
    put({ item(1, root(), "edited.txt", NodeKind::File) });
    // From here on the mirror's revision is the id of the queued upload, so the trash has to take
    // its base from that write instead of from the item.
    update(id(1), { std::nullopt, std::nullopt, write_source("edit", "mine"), std::nullopt });
    ASSERT_TRUE(delete_item(store(), id(1)));
    EXPECT_EQ(payloads(id(1)), std::vector<std::string> { R"({"kind":"trash","base_revision":")" + id(100001).to_string() + R"("})" });
    EXPECT_TRUE(staged_names().empty());
}

// The upload that makes a new file takes the mirror's name and place when it runs, so renames
// and moves before it queue nothing; an update would run first, on a node the service does not
// know yet, and remove the file.
TEST_F(LocalOpsTest, ANewFileRenamedMovedAndEditedBeforeItsUploadKeepsOneUpload)
{
    put({ item(1, root(), "Folder") });
    auto file = create({ "new.txt", NodeKind::File, root(), write_source("v1", "first") });
    update(file.id, { "renamed.txt", std::nullopt, std::nullopt, std::nullopt });
    update(file.id, { std::nullopt, id(1), std::nullopt, std::nullopt });
    auto edited = update(file.id, { std::nullopt, std::nullopt, write_source("v2", "second"), std::nullopt });
    // Size 6 is that of "second", so the edit replaced the upload of "first", and neither the
    // rename nor the move left an update in the queue.
    EXPECT_EQ(payloads(file.id), std::vector<std::string> { R"({"kind":"upload","base":null,"size":6,"conflict":null,"copy":null})" });
    EXPECT_EQ(edited.name, "renamed.txt");
    EXPECT_EQ(edited.parent_id, id(1));
    EXPECT_EQ(staged_names(), std::vector<std::string> { edited.revision_id->to_string() });
}

TEST_F(LocalOpsTest, MovesStayInsideTheLiveTree)
{
    put({ item(1, root(), "A"), item(2, id(1), "B"), item(3, id(2), "C"), item(4, root(), "Gone"), item(5, root(), "f", NodeKind::File) });
    {
        // The block gives the database lock back before the operations below, which need to take
        // it themselves.
        auto db = store().lock_stream_db();
        ASSERT_TRUE(mark_item_removed(*db, id(4), next_change(*db).value()));
    }
    auto snapshot_before = snapshot();
    // Going up from C leads to B and then to A, the folder being moved, so the move would cut all
    // three off from the root. The next line is the shortest form of the same loop, a folder moved
    // into itself.
    expect_error(update_item(store(), id(1), { std::nullopt, id(3), std::nullopt, std::nullopt }), "invalid value: a folder cannot move into itself");
    expect_error(update_item(store(), id(1), { std::nullopt, id(1), std::nullopt, std::nullopt }), "invalid value: a folder cannot move into itself");
    expect_error(update_item(store(), id(1), { std::nullopt, id(4), std::nullopt, std::nullopt }), "not found: " + id(4).to_string());
    // A live file is no valid parent either, and is reported just like an unknown id.
    expect_error(update_item(store(), id(1), { std::nullopt, id(5), std::nullopt, std::nullopt }), "not found: " + id(5).to_string());
    expect_error(update_item(store(), id(1), { std::nullopt, id(99), std::nullopt, std::nullopt }), "not found: " + id(99).to_string());
    expect_error(update_item(store(), id(4), { "x", std::nullopt, std::nullopt, std::nullopt }), "not found: " + id(4).to_string());
    expect_error(update_item(store(), root(), { "x", std::nullopt, std::nullopt, std::nullopt }), "invalid value: the drive root cannot change");
    EXPECT_EQ(snapshot(), snapshot_before);
    EXPECT_EQ(update(id(3), { std::nullopt, root(), std::nullopt, std::nullopt }).parent_id, root());
}

TEST_F(LocalOpsTest, AParentCycleEndsTheWalk)
{
    // A and B are each other's parent, so going up from id(1) alternates between the two and meets
    // neither C nor the root. Only the step limit ends the walk, and the move is then refused as
    // if it made a loop.
    put({ item(1, id(2), "A"), item(2, id(1), "B"), item(3, root(), "C") });
    expect_error(update_item(store(), id(3), { std::nullopt, id(1), std::nullopt, std::nullopt }), "invalid value: a folder cannot move into itself");
}

TEST_F(LocalOpsTest, RequestsAreCheckedBeforeAnythingChanges)
{
    put({ item(1, root(), "Docs"), item(2, root(), "f.txt", NodeKind::File) });
    auto source = write_source("src", "bytes");
    auto before = snapshot();
    expect_error(create_item(store(), { "a/b", NodeKind::Folder, root(), std::nullopt }), "invalid value: invalid name");
    // Requests that fail a check are given real contents where they can be, so that a file taken
    // over too early would be missed at the end.
    expect_error(create_item(store(), { "..", NodeKind::File, root(), source }), "invalid value: invalid name");
    expect_error(create_item(store(), { "x", NodeKind::File, root(), std::nullopt }), "invalid value: a file needs contents");
    expect_error(create_item(store(), { "x", NodeKind::File, id(2), source }), "not found: " + id(2).to_string());
    expect_error(create_item(store(), { "x", NodeKind::File, id(99), source }), "not found: " + id(99).to_string());
    expect_error(update_item(store(), id(2), { "", std::nullopt, std::nullopt, std::nullopt }), "invalid value: invalid name");
    expect_error(update_item(store(), id(1), { std::nullopt, std::nullopt, source, std::nullopt }), "invalid value: folders have no contents");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(read_file(source), "bytes");

    // Checked by hand because expect_error takes the result of an operation that returns an entry,
    // and deletion returns none.
    auto removed = delete_item(store(), root());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().to_string(), "invalid value: the drive root cannot be deleted");

    // A folder ignores contents and leaves them in place.
    create({ "F", NodeKind::Folder, root(), source });
    EXPECT_EQ(read_file(source), "bytes");
}

TEST_F(LocalOpsTest, AReadOnlyDriveRefusesChangesButNotPins)
{
    put({ item(1, root(), "Docs") });
    store().writable = false;
    auto before = snapshot();
    // The update aims at the drive root, which a writable store would refuse as an invalid value.
    // Getting 403 instead shows that the check for a writable store comes first; the deletion of
    // the root below shows the same.
    for (auto const& result : { create_item(store(), { "x", NodeKind::Folder, root(), std::nullopt }),
             update_item(store(), root(), { "x", std::nullopt, std::nullopt, std::nullopt }) }) {
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().http_error());
        EXPECT_EQ(result.error().http_error()->status, 403);
        EXPECT_EQ(result.error().http_error()->code, "forbidden");
    }
    auto removed = delete_item(store(), root());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().http_error()->code, "forbidden");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(set_pinned(store(), id(1), true));
}

TEST_F(LocalOpsTest, PinningStampsTheLiveSubtree)
{
    put({ item(1, root(), "Docs"), item(2, id(1), "a", NodeKind::File), item(3, id(1), "b", NodeKind::File), item(4, root(), "c", NodeKind::File) });
    {
        auto db = store().lock_stream_db();
        ASSERT_TRUE(mark_item_removed(*db, id(3), next_change(*db).value()));
    }
    ASSERT_TRUE(set_pinned(store(), id(1), true));
    // The put stamped 1 and the removal of id(3) took 2, so the pin takes 3 and gives it to the
    // folder and its live child. The removed child stays at 2, and id(4), outside the folder,
    // stays at 1.
    EXPECT_EQ(change_of(id(1)), 3);
    EXPECT_EQ(change_of(id(2)), 3);
    EXPECT_EQ(change_of(id(3)), 2);
    EXPECT_EQ(change_of(id(4)), 1);
    auto pinned_at = query_int("SELECT at FROM pins");
    // Pinning again keeps the stored time but still takes a number, 4, and stamps both live items
    // with it. A listing from 3 therefore reports exactly these two.
    ASSERT_TRUE(set_pinned(store(), id(1), true));
    EXPECT_EQ(query_int("SELECT at FROM pins"), pinned_at);
    auto changes = changes_since(store(), "v1:1:3", 10).value().value();
    EXPECT_EQ(changes.entries.size(), 2u);
    EXPECT_TRUE(changes.entries[0].pinned);
    ASSERT_TRUE(set_pinned(store(), id(1), false));
    EXPECT_EQ(query_int("SELECT count(*) FROM pins"), 0);
    // The unpin took 5. The child is stamped although it had no pin of its own, because whether it
    // counts as pinned depends on its folder.
    EXPECT_EQ(change_of(id(2)), 5);
    EXPECT_FALSE(entry_for(store(), id(2)).value()->pinned);
}

TEST_F(LocalOpsTest, AFailedCreateLeavesTheSourceAndTheStage)
{
    put({ item(1, root(), "a.txt", NodeKind::File) });
    // Puts a write and a staged file in place first, so that the snapshot can show that a failed
    // create leaves other items' uploads alone too.
    update(id(1), { std::nullopt, std::nullopt, write_source("earlier", "earlier bytes"), std::nullopt });
    auto before = snapshot();
    // Each trigger makes SQLite reject one of the two inserts a create needs. Failing either one
    // shows that the other row and the change number are rolled back as well, whichever of them is
    // written first.
    for (char const* trigger :
        { "CREATE TRIGGER fail BEFORE INSERT ON writes BEGIN SELECT RAISE(ABORT, 'no writes'); END",
            "CREATE TRIGGER fail BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'no items'); END" }) {
        execute(trigger);
        auto source = write_source("new.txt", "precious");
        auto created = create_item(store(), { "new.txt", NodeKind::File, root(), source });
        ASSERT_FALSE(created) << trigger;
        EXPECT_TRUE(created.error().is(CoreError::Kind::Database)) << trigger;
        EXPECT_EQ(read_file(source), "precious") << trigger;
        EXPECT_EQ(snapshot(), before) << trigger;
        // Must go before the next round, which creates a trigger with the same name.
        execute("DROP TRIGGER fail");
    }
}

TEST_F(LocalOpsTest, AFailedReplacementKeepsTheEarlierUpload)
{
    put({ item(1, root(), "a.txt", NodeKind::File) });
    auto earlier = update(id(1), { std::nullopt, std::nullopt, write_source("earlier", "earlier bytes"), std::nullopt });
    auto before = snapshot();
    for (char const* trigger :
        { "CREATE TRIGGER fail BEFORE INSERT ON writes BEGIN SELECT RAISE(ABORT, 'no writes'); END",
            "CREATE TRIGGER fail BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'no items'); END" }) {
        execute(trigger);
        auto source = write_source("again", "later bytes");
        // Changes the name and the contents in one request, so a partial result, such as the new
        // name with the old upload, would show up in the snapshot.
        auto updated = update_item(store(), id(1), { "b.txt", std::nullopt, source, std::nullopt });
        ASSERT_FALSE(updated) << trigger;
        EXPECT_EQ(read_file(source), "later bytes") << trigger;
        EXPECT_EQ(snapshot(), before) << trigger;
        EXPECT_EQ(read_file(staged_path(store(), *earlier.revision_id)), "earlier bytes");
        execute("DROP TRIGGER fail");
    }
    // A failed delete keeps the staged file as well.
    execute("CREATE TRIGGER fail BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'no items'); END");
    // Marking an item removed updates its row, so the same trigger stops the deletion. The earlier
    // upload's file must still be there, since its write is restored by the rollback.
    EXPECT_FALSE(delete_item(store(), id(1)));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(LocalOpsTest, ContentsFromAnotherFileSystemAreCopied)
{
    if (!std::filesystem::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    // A file cannot be renamed from one file system to another, so contents in shared memory have
    // to be copied. The process id keeps test runs going on at the same time apart.
    auto source = std::filesystem::path("/dev/shm") / ("stream_test_" + std::to_string(getpid()));
    std::ofstream(source, std::ios::binary) << "shared memory";

    // Called only for its effect: nothing in this test has used the store yet, and the trigger
    // needs the items table to exist.
    store();
    execute("CREATE TRIGGER fail BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'no items'); END");
    EXPECT_FALSE(create_item(store(), { "m.txt", NodeKind::File, root(), source }));
    EXPECT_EQ(read_file(source), "shared memory");
    // The copy made for the failed create is removed again, while the source is still complete.
    EXPECT_TRUE(staged_names().empty());
    execute("DROP TRIGGER fail");

    auto file = create({ "m.txt", NodeKind::File, root(), source });
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(read_file(staged_path(store(), *file.revision_id)), "shared memory");
    EXPECT_EQ(file.size, 13);
    // A staged file can be read and written by its owner alone, whatever the mode of the source.
    // The mask leaves out the special bits outside the usual nine.
    EXPECT_EQ(std::filesystem::status(staged_path(store(), *file.revision_id)).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(source);
}

// Taking in a large file can be slow, and doing it under the lock would hold up everything else
// that needs the database. The test holds the lock itself and waits for the contents to arrive in
// the stage folder all the same.
TEST_F(LocalOpsTest, ContentsAreTakenInBeforeTheDatabaseLock)
{
    auto source = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") / ("stream_lock_test_" + std::to_string(getpid()))
                                                       : m_folder / "source";
    std::ofstream(source, std::ios::binary) << std::string(1 << 20, 'x');
    // Written by the other thread and read only after the join. An empty optional means that the
    // call never finished.
    std::optional<Result<StreamEntry>> created;
    // Declared outside the block, because the join has to come after the lock is released.
    std::thread creator;
    {
        auto held = store().lock_stream_db();
        creator = std::thread([&] { created = create_item(store(), { "big", NodeKind::File, root(), source }); });
        // The whole copy (or the move) lands in the stage folder while the lock is still held here.
        bool arrived = false;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60); // only a broken build waits this long
        while (!arrived) {
            if (std::chrono::steady_clock::now() > give_up) {
                // Records the failure and leaves the loop instead of returning, since destroying a
                // thread that has not been joined ends the whole process.
                ADD_FAILURE() << "the contents never arrived while the lock was held";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Contents wait under a temporary name starting with .incoming- until the upload has
            // its id. Requiring the full 1 MiB keeps a half-finished copy from counting as
            // arrived.
            for (auto const& name : staged_names())
                arrived |= name.starts_with(".incoming-") && std::filesystem::file_size(stage() / name) == (1u << 20);
        }
    }
    // Joining inside the block would wait forever, as the other thread cannot finish before it
    // gets the lock held there.
    creator.join();
    ASSERT_TRUE(created && *created) << (created ? created->error().to_string() : "not run");
    // The temporary name is gone, and the file now carries the id of its upload.
    EXPECT_EQ(staged_names(), std::vector<std::string> { (*created)->revision_id->to_string() });
    EXPECT_FALSE(std::filesystem::exists(source));
}

// A link is refused even when it points to a regular file, and it is left in place. Directories
// and missing paths fail as well, and none of the attempts leaves anything in the stage folder.
TEST_F(LocalOpsTest, OnlyARegularFileCanBeContents)
{
    auto target = write_source("target", "secret");
    auto link = m_folder / "link";
    std::filesystem::create_symlink(target, link);
    auto created = create_item(store(), { "l.txt", NodeKind::File, root(), link });
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is(CoreError::Kind::Io));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(create_item(store(), { "d", NodeKind::File, root(), m_folder }));
    EXPECT_FALSE(create_item(store(), { "m", NodeKind::File, root(), m_folder / "missing" }));
    EXPECT_TRUE(staged_names().empty());
}

TEST_F(LocalOpsTest, WriteExecutionHelpers)
{
    put({ item(1, root(), "a.txt", NodeKind::File) });
    EXPECT_FALSE(has_writes(store(), id(1)).value());
    ASSERT_TRUE(set_item_name(store(), id(1), "Ä (conflicted copy).txt"));
    // The key is the name in lower case, and the folding goes beyond ASCII, as Ä becoming ä shows.
    EXPECT_EQ(query_text("SELECT name_key FROM items"), "ä (conflicted copy).txt");
    EXPECT_EQ(change_of(id(1)), 2);
    EXPECT_EQ(set_item_name(store(), id(1), "a/b").error().to_string(), "invalid value: invalid name");

    auto renamed = update(id(1), { "b.txt", std::nullopt, std::nullopt, std::nullopt });
    EXPECT_TRUE(has_writes(store(), id(1)).value());
    auto write = parse_id(query_text("SELECT id FROM writes")).value();
    // Rewrites the payload of the queued write in place, here from an update to a trash, so the
    // node still has exactly one write.
    ASSERT_TRUE(set_write_payload(store(), write, writes::Trash {}));
    EXPECT_EQ(payloads(id(1)), std::vector<std::string> { R"({"kind":"trash","base_revision":null})" });

    execute("INSERT INTO materialized VALUES ('" + id(1).to_string() + "', 5)");
    ASSERT_TRUE(evict_item(store(), id(1)));
    EXPECT_EQ(query_int("SELECT count(*) FROM materialized"), 0);

    // The time is in milliseconds, so a call at 1000 is due again at 2000.
    EXPECT_EQ(waiting_for_folder(1000), (WriteRetry { 2000, "waiting for the folder", std::nullopt }));
    EXPECT_EQ(upload_incomplete().to_string(), "remote: upload did not complete");
}

}
}
