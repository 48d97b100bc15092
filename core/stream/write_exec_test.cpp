/*
 * Drives whole worker cycles against a test service and then compares three places: the outbox,
 * the mirror row and the service's node. A local operation queues a write, another device or an
 * injected fault changes what the service will answer, and cycle() sends what is due. Timing is
 * controlled by setting due_at in the outbox directly rather than by sleeping. Races between a
 * read and a request come from the before_send hook, which acts as the other device at the moment
 * a request goes out.
 */
#include "core/stream/write_exec.h"

#include "core/stream/local_ops.h"
#include "tests/support/stream_drive_fixture.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

class WriteExecTest : public StreamDriveTest {
protected:
    // Uses the same function and context as the code under test, so the tests check that a
    // conflict name was taken and not how it is spelled.
    std::string conflicted(std::string const& name) { return conflict_name(name, store->conflict_context()); }
    std::string node_path(Uuid id) const { return "/v1/namespaces/" + ns.to_string() + "/nodes/" + id.to_string(); }
    // Only queues the create. The entry already has its id, so children can be put under the
    // folder before the service knows it.
    StreamEntry create_folder(std::string const& name, Uuid parent)
    {
        return must(create_item(*store, CreateRequest { name, NodeKind::Folder, parent, {} }), "create folder");
    }
    // The write of `id` as the outbox holds it: its due time, error and kind.
    std::string problem_of(Uuid id)
    {
        // Gives message and kind joined by a bar, with nulls as empty text, or "none" when nothing
        // is queued. Meant for nodes with a single write, since the query sets no order.
        auto db = store->lock_stream_db();
        auto* statement = must(db->cached("SELECT COALESCE(error, '') || '|' || COALESCE(error_kind, '') FROM writes WHERE node_id = ?1"), "prepare");
        (void)statement->bind(1, id.to_string());
        auto found = statement->step();
        std::string text = found && *found ? statement->column_text(0).value_or("") : "none";
        // The statement is cached on the connection, so it is reset to end its read before the
        // next use.
        statement->reset();
        return text;
    }
};

TEST_F(WriteExecTest, AFolderInAQueuedFolderIsCreatedInTheSameCycleOrWaits)
{
    auto outer = create_folder("Outer", ns);
    auto inner = create_folder("Inner", outer.id);
    // One cycle is enough because the outer create finishes first and its outbox row is gone by
    // the time the inner one checks its parent.
    EXPECT_EQ(cycle().state, SyncState::UpToDate);
    EXPECT_EQ(service_node(outer.id).node.name, "Outer");
    EXPECT_EQ(service_node(inner.id).node.parent_id, outer.id);
    // A version from the service shows that the answer was written into the mirror.
    EXPECT_GE(row(inner.id)->version, 1);

    // While the parent's own create is not due, the child waits a second, without a kind.
    auto parent = create_folder("Parent", ns);
    auto child = create_folder("Child", parent.id);
    // An hour ahead, so the parent's create cannot run in the next cycle and keeps blocking the
    // child.
    execute("UPDATE writes SET due_at = " + std::to_string(now_ms() + 3'600'000) + " WHERE node_id = '" + parent.id.to_string() + "'");
    auto before = now_ms();
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::UpToDate);
    EXPECT_EQ(problem_of(child.id), "waiting for the folder|");
    auto due = query_int("SELECT due_at FROM writes WHERE node_id = '" + child.id.to_string() + "'");
    // The due time is the moment of the check plus one second, and that moment lies somewhere
    // between the two clock readings.
    EXPECT_GE(due, before + 1000);
    EXPECT_LE(due, now_ms() + 1000);
    // The worker must wake for the child's second and not sleep until the parent's hour is over.
    EXPECT_LE(last_wait, std::chrono::milliseconds(1000));
    // Waiting for a folder stores no kind and is not shown to the user as an error.
    EXPECT_TRUE(report.errors.empty());
}

TEST_F(WriteExecTest, CreatesAdoptALostCreateAndTakeAConflictNameOnce)
{
    cycle();
    // Made on the service already under this id (the first answer was lost), with another name.
    auto lost = create_folder("Lost", ns);
    hold_writes();
    // The same id under a different name makes the queued create fail with a conflict other than
    // name_taken, so the node is read back and its name adopted.
    must(laptop.client->create_folder(ns, ApiCreateFolder { lost.id, ns, "Lost on the service" }), "create");
    execute("UPDATE writes SET due_at = 0");
    // A name another device took meanwhile.
    put_folder(phone, ns, "Taken");
    // No cycle runs after the phone's folder was made, so the mirror does not know the name and
    // the clash first shows on the service.
    auto taken = create_folder("Taken", ns);
    cycle();
    EXPECT_EQ(row(lost.id)->name, "Lost on the service");
    EXPECT_GE(row(lost.id)->version, 1);
    EXPECT_TRUE(queued(lost.id).empty());
    EXPECT_EQ(service_node(taken.id).node.name, conflicted("Taken"));
    EXPECT_EQ(row(taken.id)->name, conflicted("Taken"));

    // A rename into a taken name is sent once more under the conflict name.
    auto other = put_folder(phone, ns, "Other");
    cycle();
    // Queued before the phone takes the name, so the local rename is accepted and only the request
    // collides.
    must(update_item(*store, other.node.id, UpdateRequest { "Outer", {}, {}, {} }), "rename");
    put_folder(phone, ns, "Outer");
    cycle();
    EXPECT_EQ(service_node(other.node.id).node.name, conflicted("Outer"));
    EXPECT_EQ(row(other.node.id)->name, conflicted("Outer"));
    EXPECT_TRUE(queued(other.node.id).empty());
}

// The service's version moved between the pull and the request.
TEST_F(WriteExecTest, ARenameMeetingAnotherChangeLeavesTheServicesState)
{
    auto folder = put_folder(phone, ns, "Place");
    auto file = put_file(phone, ns, "r.txt", { "r" });
    cycle();
    // Changes name and parent together to show that both are dropped, not just the one the phone
    // changed.
    must(update_item(*store, file.node.id, UpdateRequest { "local.txt", folder.node.id, {}, {} }), "rename");
    bool changed = false;
    watch->before_send = [&](HttpMethod method, std::string const& path) {
        if (method == HttpMethod::Patch && !changed) {
            changed = true;
            // The phone uses the version that the local request also carries. Its change goes
            // first and raises the version, so the local one gets 412.
            must(phone.client->update_node(ns, file.node.id, ApiUpdateNode { file.node.version, "phone.txt", {} }), "rename");
        }
    };
    cycle();
    // The hook refers to local variables of this test and must not outlive them.
    watch->before_send = nullptr;
    EXPECT_EQ(row(file.node.id)->name, "phone.txt");
    EXPECT_EQ(row(file.node.id)->parent_id, ns);
    EXPECT_TRUE(queued(file.node.id).empty());
    EXPECT_EQ(service_node(file.node.id).node.name, "phone.txt");
}

TEST_F(WriteExecTest, ATrashMeetingANewRevisionBringsTheItemBack)
{
    auto file = put_file(phone, ns, "t.txt", { "t1" });
    cycle();
    must(delete_item(*store, file.node.id), "delete");
    std::optional<RemoteNode> revised;
    // Puts new content on the service just before the trash arrives. The check on revised limits
    // this to the first request.
    watch->before_send = [&](HttpMethod method, std::string const&) {
        if (method == HttpMethod::Delete && !revised)
            revised = put_file(phone, ns, "t.txt", { "t2" }, file.node.id, file.node.revision_id);
    };
    cycle();
    watch->before_send = nullptr;
    // Stops here if the hook never ran, as the lines below read its value.
    ASSERT_TRUE(revised);
    // The deletion had set this mark; bringing the item back has to clear it as well as drop the
    // write.
    EXPECT_FALSE(row(file.node.id)->removed);
    EXPECT_EQ(row(file.node.id)->revision_id, revised->node.revision_id);
    EXPECT_TRUE(queued(file.node.id).empty());
    EXPECT_FALSE(service_node(file.node.id).trashed);
}

TEST_F(WriteExecTest, ATrashWhoseItemKeepsChangingEndsAsAFailedRetry)
{
    auto file = put_file(phone, ns, "busy.txt", { "b" });
    cycle();
    must(delete_item(*store, file.node.id), "delete");
    int renames = 0;
    watch->before_send = [&](HttpMethod method, std::string const&) {
        if (method != HttpMethod::Delete)
            return;
        // Reads the version afresh each time, since the previous rename raised it and an old one
        // would make the phone's own update fail.
        auto current = service_node(file.node.id);
        must(phone.client->update_node(ns, file.node.id, ApiUpdateNode { current.node.version, "busy " + std::to_string(++renames) + ".txt", {} }),
            "rename");
    };
    auto before = now_ms();
    cycle();
    watch->before_send = nullptr;
    // One rename for each trash request, which shows that run_trash gives up after its second
    // call.
    EXPECT_EQ(renames, 2);
    EXPECT_EQ(problem_of(file.node.id), "remote: the item kept changing|failed");
    // The first failed attempt waits at least a second.
    EXPECT_GE(query_int("SELECT due_at FROM writes"), before + 1000);
    EXPECT_EQ(query_int("SELECT attempts FROM writes"), 1);
    EXPECT_FALSE(service_node(file.node.id).trashed);
}

TEST_F(WriteExecTest, AWriteWhoseNodeLeftTheMirrorGoesWithoutARequest)
{
    auto file = put_file(phone, ns, "gone.txt", { "g" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { "renamed.txt", {}, {}, {} }), "rename");
    // Removes the mirror row but leaves the rename queued, which leads run_update into its branch
    // for a missing row.
    execute("DELETE FROM items WHERE id = '" + file.node.id.to_string() + "'");
    // Forgets earlier requests so that the count below covers this cycle alone.
    watch->forget();
    cycle();
    EXPECT_TRUE(queued(file.node.id).empty());
    EXPECT_EQ(watch->count(HttpMethod::Patch, "/"), 0u);
}

// A file moved out of a folder into a new one that has not reached the service yet, then the
// folder deleted: the folder's trash waits until the move is sent, or the file would go to the
// trash with it.
TEST_F(WriteExecTest, AFolderIsTrashedOnlyAfterMovesOutOfItWent)
{
    auto old_home = put_folder(phone, ns, "Old home");
    auto file = put_file(phone, old_home.node.id, "keeper.txt", { "k" });
    cycle();
    auto new_home = create_folder("New home", ns);
    // Three writes now depend on each other: the trash waits for the move, and the move waits for
    // the new folder's create.
    must(update_item(*store, file.node.id, UpdateRequest { {}, new_home.id, {}, {} }), "move");
    must(delete_item(*store, old_home.node.id), "delete");
    // The new folder's create is held back; everything else may run.
    execute("UPDATE writes SET due_at = " + std::to_string(now_ms() + 3'600'000) + " WHERE node_id = '" + new_home.id.to_string() + "'");
    cycle();
    EXPECT_FALSE(service_node(old_home.node.id).trashed);
    EXPECT_EQ(problem_of(old_home.node.id), "waiting for the folder|");
    // Making everything due again replaces the one-second waits. It is done twice because a write
    // that still had to wait in the first cycle gets its turn in the second.
    execute("UPDATE writes SET due_at = 0");
    cycle();
    execute("UPDATE writes SET due_at = 0");
    cycle();
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
    EXPECT_TRUE(service_node(old_home.node.id).trashed);
    auto kept = service_node(file.node.id);
    // Had the trash gone first, the file would be in the trash with its old folder.
    EXPECT_FALSE(kept.trashed);
    EXPECT_EQ(kept.node.parent_id, new_home.id);
    EXPECT_FALSE(row(file.node.id)->removed);
}

// An edited file deleted here, then renamed on the service before the deletion is sent: the
// rename is no new content, so the deletion stands.
TEST_F(WriteExecTest, ADeletedEditedFileStaysDeletedThroughARenameElsewhere)
{
    auto file = put_file(phone, ns, "draft.txt", { "v1" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("v2"), {} }), "edit");
    must(delete_item(*store, file.node.id), "delete");
    // Keeps the deletion unsent, so the next cycle takes in the phone's rename while the trash is
    // still queued.
    hold_writes();
    must(phone.client->update_node(ns, file.node.id, ApiUpdateNode { file.node.version, "renamed.txt", {} }), "rename");
    cycle();
    // The pulled rename must not make the item visible again.
    EXPECT_TRUE(row(file.node.id)->removed);
    execute("UPDATE writes SET due_at = 0");
    cycle();
    // The rename raised the version but not the revision, so the trash goes through instead of
    // bringing the item back.
    EXPECT_TRUE(service_node(file.node.id).trashed);
    EXPECT_TRUE(row(file.node.id)->removed);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
}

// Two writes of one node due together: the second runs right after the first succeeded, and
// waits for a later cycle when the first is put back.
TEST_F(WriteExecTest, ANodesSecondWriteWaitsForItsFirst)
{
    auto file = put_file(phone, ns, "pair.txt", { "v1" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("v2"), {} }), "edit");
    must(update_item(*store, file.node.id, UpdateRequest { "pair renamed.txt", {}, {}, {} }), "rename");
    // The edit and the rename stay two rows; if they were merged, the order tested below would not
    // exist.
    ASSERT_EQ(queued(file.node.id).size(), 2u);
    cycle();
    EXPECT_TRUE(queued(file.node.id).empty());
    EXPECT_EQ(service_node(file.node.id).node.name, "pair renamed.txt");
    EXPECT_EQ(service_node(file.node.id).node.content_hash, blake3_of(std::string("v2")));

    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("v3"), {} }), "edit");
    must(update_item(*store, file.node.id, UpdateRequest { "pair again.txt", {}, {}, {} }), "rename");
    // Refuses the upload once with a full quota, so the first write of the pair is put back for 15
    // minutes.
    must(service().add_fault({ .method = "POST", .path = "/v1/namespaces/" + ns.to_string() + "/revisions", .status = 507,
             .code = "quota_exceeded", .times = 1 }),
        "fault");
    cycle();
    // The rename would have been accepted by itself but must not overtake the edit.
    EXPECT_EQ(queued(file.node.id).size(), 2u);
    EXPECT_EQ(service_node(file.node.id).node.name, "pair renamed.txt");
    // The mirror goes on showing the local name while the service still has the old one.
    EXPECT_EQ(row(file.node.id)->name, "pair again.txt");
}

// The mapping of refusals that concern the write: its retry, kind and the drive's report.
TEST_F(WriteExecTest, RefusalsBecomeRetriesWithTheirKinds)
{
    cycle();
    std::string folders = "/v1/namespaces/" + ns.to_string() + "/folders";
    struct Case {
        dev::Fault fault;
        std::string problem;
        int64_t delay_ms;
        SyncState state;
        SyncReason reason;
    };
    // Only a full quota pauses the whole drive; the others stay with the one write. The 400
    // matches no special case, so it stores the error's text and gets the first retry delay of a
    // second.
    Case const cases[] = {
        { { .method = "POST", .path = folders, .status = 507, .code = "quota_exceeded" }, "quota_exceeded|quota", 900'000,
            SyncState::Paused, SyncReason::QuotaExceeded },
        { { .method = "POST", .path = folders, .status = 402, .code = "plan_limit" }, "plan_limit|plan_limit", 3'600'000,
            SyncState::UpToDate, SyncReason::None },
        { { .method = "POST", .path = folders, .status = 403, .code = "forbidden" }, "forbidden|read_only", 900'000,
            SyncState::UpToDate, SyncReason::None },
        { { .method = "POST", .path = folders, .status = 400, .code = "bad_request" }, "http 400 bad_request|failed", 1000,
            SyncState::UpToDate, SyncReason::None },
    };
    for (auto const& c : cases) {
        must(service().clear_faults(), "clear");
        // Leaves one row in the outbox for each case, so the queries without a node id and the
        // single reported error belong to it.
        execute("DELETE FROM writes");
        auto made = create_folder("Refused " + c.problem, ns);
        must(service().add_fault(c.fault), "fault");
        auto before = now_ms();
        auto report = cycle();
        EXPECT_EQ(problem_of(made.id), c.problem);
        auto due = query_int("SELECT due_at FROM writes");
        EXPECT_GE(due, before + c.delay_ms) << c.problem;
        EXPECT_LE(due, now_ms() + c.delay_ms) << c.problem;
        EXPECT_EQ(report.state, c.state) << c.problem;
        EXPECT_EQ(report.reason, c.reason) << c.problem;
        ASSERT_EQ(report.errors.size(), 1u);
        EXPECT_EQ(report.errors[0].path, made.name);
        // The report carries the kind and not the message: for "quota_exceeded|quota" the bar is
        // at index 14, and the text from 15 on is "quota".
        EXPECT_EQ(report.errors[0].message, c.problem.substr(c.problem.find('|') + 1));
    }
}

// A viewer's drive refuses every change with "forbidden".
TEST_F(WriteExecTest, AViewerGetsReadOnly)
{
    // No fault is injected here; the refusal comes from the service's own role check, which
    // confirms the status and code that the mapping expects.
    auto team = must(service().create_team_drive("Acme", "Shared", { { "alice", "viewer" } }), "team drive");
    use_drive(team.namespace_id);
    cycle();
    // The folder is accepted locally, and the missing right shows when the create is sent.
    auto made = create_folder("Mine", ns);
    auto report = cycle();
    EXPECT_EQ(problem_of(made.id), "forbidden|read_only");
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].message, "read_only");
}

}
}
