// Local changes made while the worker's write for the same node is on its way, against the
// service: just before its request leaves, once the service has answered, when the service
// refuses it, and when its answer is lost. The user's last change wins every time.

#include "core/stream/local_ops.h"
#include "core/stream/write_claim.h"
#include "core/stream/write_exec.h"
#include "tests/support/stream_drive_fixture.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

// When the local change lands, seen from the write the worker is carrying out.
enum class Moment {
    Sending,  // just before its request leaves
    Answered, // the service has applied it, its answer is on the way back
    Refused,  // just before its request leaves, and the service then refuses it once
    Lost,     // just before its request leaves, and the service's answer is then lost on its way back
};

// Words for a moment that read on after a case's name in a failure trace.
std::string moment_name(Moment moment)
{
    switch (moment) {
    case Moment::Sending:
        return "while sending";
    case Moment::Answered:
        return "once answered";
    case Moment::Refused:
        return "while sending a refused request";
    case Moment::Lost:
        return "while sending a request whose answer is lost";
    }
    // Reached only by a value outside the four enumerators; the switch has no default.
    return "?";
}

// GoogleTest finds this by argument-dependent lookup and prints the parameter in words, not as raw
// bytes.
void PrintTo(Moment moment, std::ostream* out) { *out << moment_name(moment); }

// An on-demand drive against the service, with the steps of a user and a look at the result.
class InFlightTest : public StreamDriveTest {
protected:
    // Ends in a slash so that a node's id can be appended; the two paths below are complete as
    // they are.
    std::string nodes_path() const { return "/v1/namespaces/" + ns.to_string() + "/nodes/"; }
    std::string folders_path() const { return "/v1/namespaces/" + ns.to_string() + "/folders"; }
    std::string revisions_path() const { return "/v1/namespaces/" + ns.to_string() + "/revisions"; }

    StreamEntry create_file(std::string const& name, std::string const& bytes, Uuid parent)
    {
        return must(create_item(*store, CreateRequest { name, NodeKind::File, parent, source(bytes) }), "create file");
    }
    StreamEntry create_folder(std::string const& name, Uuid parent)
    {
        return must(create_item(*store, CreateRequest { name, NodeKind::Folder, parent, {} }), "create folder");
    }
    // Each of these helpers fills one field of the request and leaves the others empty, so a case
    // queues exactly the kind of change it names.
    void rename(Uuid id, std::string const& name) { must(update_item(*store, id, UpdateRequest { name, {}, {}, {} }), "rename"); }
    void move(Uuid id, Uuid parent) { must(update_item(*store, id, UpdateRequest { {}, parent, {}, {} }), "move"); }
    void edit(Uuid id, std::string const& bytes) { must(update_item(*store, id, UpdateRequest { {}, {}, source(bytes), {} }), "edit"); }
    void remove(Uuid id) { must(delete_item(*store, id), "delete"); }

    // Runs `change` once, at `moment` of the first request of `method` whose path starts with
    // `path`.
    void change_at(Moment moment, HttpMethod method, std::string const& path, std::function<void()> change)
    {
        // The hook is copied into a std::function, so the flag sits behind a shared pointer:
        // copies of the hook see the same flag, and it outlives this call.
        auto done = std::make_shared<bool>(false);
        // Captures by value because the hook runs after this function has returned. What `change`
        // itself refers to must live until `settle` drops the hook.
        auto hook = [=](HttpMethod sent, std::string const& sent_path) {
            if (*done || sent != method || !sent_path.starts_with(path))
                return;
            *done = true;
            // The flag is set before the change runs, so neither a matching request sent meanwhile
            // nor a later retry of the write runs it again.
            change();
        };
        // Answered is the one moment that comes after the service has applied the request; the
        // other three differ in what the service then does with it.
        if (moment == Moment::Answered)
            watch->after_send = hook;
        else
            watch->before_send = hook;
        std::string method_text = method == HttpMethod::Patch ? "PATCH" : "POST";
        // The refusal is used up by one request, so the retry, or the write the change left in its
        // place, can succeed.
        if (moment == Moment::Refused)
            must(service().add_fault({ .method = method_text, .path = path, .status = 400, .code = "bad_request", .times = 1 }), "fault");
        // Cutting the answer after 0 bytes leaves the client unable to tell whether its write was
        // applied, although the service has applied it.
        if (moment == Moment::Lost)
            must(service().add_fault({ .method = method_text, .path = path, .cut_after_bytes = 0, .times = 1 }), "fault");
    }
    // Cycles until the outbox is empty, making a write put back for later due at once.
    void settle()
    {
        // The limit of six rounds turns a write that cannot land into a failed count check instead
        // of an endless loop.
        for (int round = 0; round < 6 && query_int("SELECT COUNT(*) FROM writes") != 0; ++round) {
            cycle();
            // The local change belongs to the first cycle alone. Dropping the hooks here also ends
            // their use of the case's local variables.
            watch->before_send = nullptr;
            watch->after_send = nullptr;
            execute("UPDATE writes SET due_at = 0");
        }
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
        cycle(); // and the mirror hears of every change it made
    }

    // Reads through the phone's client, so the bytes are those the service hands to another
    // device, not the laptop's staged or cached ones. The node needs a committed revision, as
    // `revision_id` is dereferenced.
    std::string download(Uuid node)
    {
        auto current = service_node(node);
        auto manifest = must(phone.client->get_manifest(ns, *current.node.revision_id, node), "manifest");
        std::string bytes;
        for (auto const& block : manifest.blocks)
            bytes += must(phone.client->get_block(manifest.gateway_url, manifest.transfer_token, ns, block.hash), "block");
        return bytes;
    }
    // Live on the service: not in its trash and not unknown to it.
    bool live_on_service(Uuid id)
    {
        // A 404 means the service does not know the node, which counts as not live. Any other
        // error goes to `must`, so that an outage does not pass for a deletion.
        auto node = phone.client->get_node(ns, id);
        if (!node && http_status(node.error()) == 404)
            return false;
        return !must(std::move(node), "get node").trashed;
    }
    bool live_in_mirror(Uuid id)
    {
        // A missing row and a row marked removed both count as gone, since a deletion may end in
        // either.
        auto item = row(id);
        return item && !item->removed;
    }
    std::vector<std::string> staged_files()
    {
        std::vector<std::string> names;
        // The folder may not exist when nothing was staged, and that counts as empty.
        if (std::filesystem::exists(store->stage()))
            for (auto const& entry : std::filesystem::directory_iterator(store->stage()))
                names.push_back(entry.path().filename().string());
        return names;
    }
    // Names of the live nodes in a service folder, sorted.
    std::vector<std::string> service_names(Uuid folder)
    {
        auto page = must(phone.client->list_children(ns, folder, std::nullopt, 1000), "children");
        std::vector<std::string> names;
        for (auto const& node : page.nodes)
            names.push_back(node.node.name);
        // Sorting makes comparisons independent of the order in which the service lists children.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Adds the moment as a parameter to the shared steps, so the table of cases runs once per moment
// while InFlightTest stays usable for tests without a parameter.
class WriteClaimTest : public InFlightTest, public ::testing::WithParamInterface<Moment> { };

// Where a case's local change lands: the write carried out and the request it is made beside.
struct Arranged {
    // The node whose write is in flight, and in most cases also the one the change is made to.
    Uuid node;
    HttpMethod method = HttpMethod::Post;
    // Compared as a prefix. A rename or move includes the node's id and so matches that node
    // alone; a create or commit matches the first request to the collection.
    std::string path;
    // Keeps its default value in cases that involve one node.
    Uuid other; // a second node the change or the check needs
};

// `arrange` ends with a write queued but not yet sent, `change` runs inside that write's request,
// and `check` runs after the outbox has drained.
struct ClaimCase {
    std::string name;
    std::function<Arranged()> arrange;
    std::function<void(Arranged const&)> change;
    std::function<void(Arranged const&)> check;
};

// A local change made while the worker carries out a write for the same node is neither lost
// nor undone, whenever it comes and whether that write lands, is refused or its answer is lost.
TEST_P(WriteClaimTest, LocalChangesMadeWhileTheirNodesWriteIsOnItsWayWin)
{
    // The lambdas capture the fixture and read `ns` when called, so they follow the loop to each
    // case's new drive.
    std::vector<ClaimCase> const cases {
        { "a second rename while the first is sent",
            [this] {
                auto file = put_file(phone, ns, "first.txt", { "r" });
                // Brings the phone's file into the laptop's mirror. The rename after it is not
                // cycled, so it is the write that `change_at` meets.
                cycle();
                rename(file.node.id, "second.txt");
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string() };
            },
            [this](Arranged const& a) { rename(a.node, "third.txt"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "third.txt");
                // The mirror is checked as well, because the first rename's answer carries
                // "second.txt" and must not overwrite the newer local name.
                EXPECT_EQ(row(id)->name, "third.txt");
            } },
        { "a move while a rename is sent",
            [this] {
                auto file = put_file(phone, ns, "moving.txt", { "m" });
                auto target = put_folder(phone, ns, "Target");
                cycle();
                rename(file.node.id, "moved.txt");
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string(), target.node.id };
            },
            [this](Arranged const& a) { move(a.node, a.other); },
            [this](Arranged const& a) {
                // The two changes touch different fields, so both must survive: the move may not
                // bring back the old name, nor the rename the old parent.
                auto node = service_node(a.node).node;
                EXPECT_EQ(node.name, "moved.txt");
                EXPECT_EQ(node.parent_id, a.other);
                EXPECT_EQ(row(a.node)->parent_id, a.other);
            } },
        { "a folder renamed while its create is sent",
            [this] {
                // Nothing is put on the service first, so the folder exists only locally and its
                // create is the queued write.
                auto folder = create_folder("Made", ns);
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { rename(a.node, "Renamed"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "Renamed");
                EXPECT_EQ(row(id)->name, "Renamed");
            } },
        { "a folder deleted while its create is sent",
            [this] {
                auto folder = create_folder("Fleeting", ns);
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                // This holds whether the service never got the folder, as after a refused create,
                // or got it and then trashed it.
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
            } },
        { "a new file deleted while its upload commits",
            [this] {
                auto file = create_file("doomed.txt", "short life", ns);
                // For a new file the commit is also what makes the node known to the service, so
                // the deletion can meet a node that does or does not exist there.
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
            } },
        { "a new file's contents replaced while its upload commits",
            [this] {
                auto file = create_file("draft.txt", "version 1", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { edit(a.node, "version 2"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(download(id), "version 2");
                // Exactly one name shows that the second version went into the same file and did
                // not produce a second one beside it.
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "draft.txt" });
                // The mirror must hold the hash of the later contents, not the one belonging to
                // the commit that was in flight.
                EXPECT_EQ(row(id)->content_hash, blake3_of(std::string("version 2")));
            } },
        { "a file's contents replaced while its edit commits",
            [this] {
                auto file = put_file(phone, ns, "notes.txt", { "version 0" });
                cycle();
                // Unlike the case before, the service already holds version 0, so the commit in
                // flight replaces a revision and the second edit has to follow it.
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { edit(a.node, "version 2"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(download(id), "version 2");
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "notes.txt" });
                EXPECT_EQ(row(id)->content_hash, blake3_of(std::string("version 2")));
            } },
        { "a file deleted while its edit commits",
            [this] {
                auto file = put_file(phone, ns, "old.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                // Landing the edit must not bring the deleted file back, on the service or in the
                // mirror.
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
            } },
        { "a file renamed while its edit commits",
            [this] {
                auto file = put_file(phone, ns, "plain.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { rename(a.node, "fancy.txt"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "fancy.txt");
                // The rename must not cost the edit: the bytes are version 1, not the version 0
                // the service started with.
                EXPECT_EQ(download(id), "version 1");
                EXPECT_EQ(row(id)->name, "fancy.txt");
            } },
        { "a file edited while its rename is sent",
            [this] {
                auto file = put_file(phone, ns, "before.txt", { "version 0" });
                cycle();
                rename(file.node.id, "after.txt");
                // The reverse of the case before: here the request in flight is the rename, and
                // the contents change beside it.
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string() };
            },
            [this](Arranged const& a) { edit(a.node, "version 1"); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_EQ(service_node(id).node.name, "after.txt");
                EXPECT_EQ(download(id), "version 1");
            } },
        { "a folder deleted while its rename is sent",
            [this] {
                auto folder = put_folder(phone, ns, "Old name");
                // The folder is given a child, so the case deletes a folder that is not empty.
                put_file(phone, folder.node.id, "inside.txt", { "i" });
                cycle();
                rename(folder.node.id, "New name");
                return Arranged { folder.node.id, HttpMethod::Patch, nodes_path() + folder.node.id.to_string() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                auto id = a.node;
                EXPECT_FALSE(live_on_service(id));
                EXPECT_FALSE(live_in_mirror(id));
                EXPECT_TRUE(service_names(ns).empty());
            } },
        { "the folder a file moves out of deleted while the move is sent",
            [this] {
                auto folder = put_folder(phone, ns, "Leaving");
                auto file = put_file(phone, folder.node.id, "leaver.txt", { "l" });
                cycle();
                // Locally the file has already left the folder, but until this request is applied
                // the service still has it inside. Trashing the folder too early would take the
                // file with it.
                move(file.node.id, ns);
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string(), folder.node.id };
            },
            [this](Arranged const& a) { remove(a.other); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.parent_id, ns);
                EXPECT_TRUE(live_in_mirror(a.node));
                EXPECT_FALSE(live_on_service(a.other));
                // The file is the one live node left at the root, so it survived the deletion of
                // its former folder.
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "leaver.txt" });
            } },
        { "the folder a file moves into deleted while the move is sent",
            [this] {
                auto folder = put_folder(phone, ns, "Arriving");
                auto file = put_file(phone, ns, "arriver.txt", { "a" });
                cycle();
                // Locally the file is inside the folder from here on, so deleting the folder
                // deletes the file too, even where the service has not yet seen the move.
                move(file.node.id, folder.node.id);
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string(), folder.node.id };
            },
            [this](Arranged const& a) { remove(a.other); },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
                EXPECT_FALSE(live_on_service(a.other));
                EXPECT_TRUE(service_names(ns).empty());
            } },
    };
    auto moment = GetParam();
    // Counts the cases begun. The first uses the fixture's own drive; by the time a name is built
    // the count has gone up, so the second case gets "Claims 2".
    int drives = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + moment_name(moment));
        // A drive of its own per case, so that the service's tree is the case's alone.
        if (drives++ > 0)
            use_drive(must(service().create_team_drive("Acme", "Claims " + std::to_string(drives), { { "alice", "editor" } }), "drive").namespace_id);
        auto arranged = c.arrange();
        // The change is registered after `arrange`, so requests sent by the cycles inside
        // `arrange` cannot set it off. The references stay valid because `settle` drops the hooks
        // within this iteration.
        change_at(moment, arranged.method, arranged.path, [&] { c.change(arranged); });
        settle();
        c.check(arranged);
        // A replaced or deleted upload must take its staged copy with it, not only one that was
        // committed.
        EXPECT_TRUE(staged_files().empty());
        // A fault that no request used up would otherwise strike the next case.
        must(service().clear_faults(), "clear");
    }
}

// Differs from ClaimCase in when the change comes: between two attempts, with no request on its
// way.
struct LostAnswerCase {
    std::string name;
    std::function<Arranged()> arrange; // queues the write whose answer is lost
    std::function<void(Arranged const&)> change; // made once the worker has given up on the answer
    // Runs after the outbox has drained, as in ClaimCase.
    std::function<void(Arranged const&)> check;
};

// The service applies a write but its answer is lost; the user changes the node before the
// worker tries again. Whether or not the service holds the write's change, the user's last
// change wins.
TEST_F(InFlightTest, ChangesAfterAWriteWhoseAnswerWasLostWin)
{
    std::vector<LostAnswerCase> const cases {
        { "a new file renamed",
            [this] {
                auto file = create_file("first.txt", "content", ns);
                // The service has the file as "first.txt" while the laptop does not know that, so
                // the rename has to reach a node whose upload still looks unfinished.
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { rename(a.node, "second.txt"); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "second.txt");
                EXPECT_EQ(row(a.node)->name, "second.txt");
            } },
        { "a new file renamed after a restart between its commit and its record",
            [this] {
                auto file = create_file("first.txt", "content", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) {
                // As after a kill between the commit and its record: no attempt was counted.
                execute("UPDATE writes SET attempts = 0, error = NULL, error_kind = NULL");
                // With the counters reset, nothing in the queued row hints that the service may
                // already hold the file, yet the rename must still reach it.
                rename(a.node, "second.txt");
            },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "second.txt");
                EXPECT_EQ(row(a.node)->name, "second.txt");
            } },
        { "a new file deleted after waiting for its folder",
            [this] {
                auto folder = create_folder("Box", ns);
                // The folder has to be on the service before the file is created, so that the lost
                // answer is the upload's and not the folder's create.
                cycle();
                auto file = create_file("boxed.txt", "content", folder.id);
                return Arranged { file.id, HttpMethod::Post, revisions_path(), folder.id };
            },
            [this](Arranged const& a) {
                // The folder's rename runs first; the upload, behind it, waits without being sent.
                rename(a.other, "Crate");
                cycle();
                // Makes the waiting upload due again before the deletion, so its postponement has
                // no part in the result.
                execute("UPDATE writes SET due_at = 0");
                remove(a.node);
            },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
                // Deleting the file must leave its folder alone, with the rename that was queued
                // beside it.
                EXPECT_EQ(service_node(a.other).node.name, "Crate");
            } },
        { "a new file deleted",
            [this] {
                auto file = create_file("gone.txt", "content", ns);
                return Arranged { file.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
            } },
        { "an edited file edited again",
            [this] {
                auto file = put_file(phone, ns, "notes.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { edit(a.node, "version 2"); },
            [this](Arranged const& a) {
                EXPECT_EQ(download(a.node), "version 2");
                // Version 1 was applied on the service although its answer was lost. The second
                // edit must land on top of it and not end up as a separate file next to it.
                EXPECT_EQ(service_names(ns), std::vector<std::string> { "notes.txt" });
            } },
        { "an edited file deleted",
            [this] {
                auto file = put_file(phone, ns, "old.txt", { "version 0" });
                cycle();
                edit(file.node.id, "version 1");
                return Arranged { file.node.id, HttpMethod::Post, revisions_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                // The service already holds version 1, a revision the laptop got no answer about,
                // and the deletion must still go through.
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
            } },
        { "a renamed file renamed again",
            [this] {
                auto file = put_file(phone, ns, "first.txt", { "r" });
                cycle();
                rename(file.node.id, "second.txt");
                // The service already calls the file "second.txt" while the rename is still queued
                // here, so the last name has to replace one the laptop was not told about.
                return Arranged { file.node.id, HttpMethod::Patch, nodes_path() + file.node.id.to_string() };
            },
            [this](Arranged const& a) { rename(a.node, "third.txt"); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "third.txt");
                EXPECT_EQ(row(a.node)->name, "third.txt");
            } },
        { "a new folder renamed",
            [this] {
                auto folder = create_folder("Made", ns);
                // The create was applied, so sending it again meets a folder that already exists
                // under the same id; the new name must win all the same.
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { rename(a.node, "Renamed"); },
            [this](Arranged const& a) {
                EXPECT_EQ(service_node(a.node).node.name, "Renamed");
                EXPECT_EQ(row(a.node)->name, "Renamed");
            } },
        { "a new folder deleted",
            [this] {
                auto folder = create_folder("Fleeting", ns);
                return Arranged { folder.id, HttpMethod::Post, folders_path() };
            },
            [this](Arranged const& a) { remove(a.node); },
            [this](Arranged const& a) {
                // The folder did reach the service, so dropping the queued create locally would
                // not be enough: the service's folder has to go too.
                EXPECT_FALSE(live_on_service(a.node));
                EXPECT_FALSE(live_in_mirror(a.node));
            } },
    };
    int drives = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (drives++ > 0)
            use_drive(must(service().create_team_drive("Acme", "Lost " + std::to_string(drives), { { "alice", "editor" } }), "drive").namespace_id);
        auto arranged = c.arrange();
        // Added after `arrange`, so that no cycle inside it can use up the single fault.
        must(service().add_fault({ .method = arranged.method == HttpMethod::Patch ? "PATCH" : "POST", .path = arranged.path,
                 .cut_after_bytes = 0, .times = 1 }),
            "fault");
        cycle();
        // The case depends on this state: the service has applied the write while the laptop still
        // holds it as one queued entry.
        ASSERT_EQ(queued(arranged.node).size(), 1u) << "the write stays queued";
        // Called directly and not from a hook, since the request is over by now.
        c.change(arranged);
        settle();
        c.check(arranged);
        EXPECT_TRUE(staged_files().empty());
        must(service().clear_faults(), "clear");
    }
}

// Runs the whole table of cases once for each of the four moments.
INSTANTIATE_TEST_SUITE_P(Moments, WriteClaimTest, ::testing::Values(Moment::Sending, Moment::Answered, Moment::Refused, Moment::Lost),
    [](::testing::TestParamInfo<Moment> const& info) {
        // GoogleTest allows no spaces in the name of a parameterized test, so the phrases from
        // `moment_name` cannot be used here.
        switch (info.param) {
        case Moment::Sending:
            return "Sending";
        case Moment::Answered:
            return "Answered";
        case Moment::Refused:
            return "Refused";
        case Moment::Lost:
            return "AnswerLost";
        }
        return "Unknown";
    });

}
}
