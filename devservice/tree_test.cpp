/*
 * Tests the folder tree over HTTP: creating, renaming, moving, trashing and restoring nodes, and
 * the snapshot, change feed and long poll through which a client follows them. Each test starts on
 * a fresh service, so numbers can be stated exactly: a new node has version 1 and a change to it
 * adds one, while a drive numbers its changes in one sequence whose latest number is the cursor.
 * Updates and deletes name the version they expect as ifVersion. Two tests park a long poll on a
 * second thread and ask the waiters route when it has arrived.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "devservice/test_support.h"

namespace drive::dev::test {
namespace {

using TreeTest = ServiceTest;

// The id of a namespace is also the id of its root folder, so node_path(ns, ns) addresses the
// root.
std::string node_path(std::string const& ns, std::string const& id) { return "/v1/namespaces/" + ns + "/nodes/" + id; }

// An argument left empty puts no field in the body, not a null one, so the service sees only what
// is to change: update_body(2, std::nullopt, b) holds ifVersion 2 and parentId b, and the name
// stays as it was.
std::string update_body(int64_t version, std::optional<std::string> name, std::optional<std::string> parent = std::nullopt)
{
    OrderedJson body = OrderedJson::object();
    body["ifVersion"] = version;
    if (name)
        body["name"] = *name;
    if (parent)
        body["parentId"] = *parent;
    return write_json(body);
}

// The client picks the id of a new folder, which is what makes a create repeatable: the same id
// and body again is the same folder with 200 instead of 201, while a new id with a used name is a
// conflict.
TEST_F(TreeTest, FoldersAreCreatedOnceAndNamesAreUniquePerFolder)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto id = new_id().to_string();
    auto body = "{\"id\":\"" + id + "\",\"parentId\":\"" + ns + "\",\"name\":\"Docs\"}";
    auto created = send("POST", "/v1/namespaces/" + ns + "/folders", alice.access_token, body);
    ASSERT_EQ(created.status, 201) << created.body;
    auto node = created.json();
    EXPECT_EQ(node["id"], id);
    EXPECT_EQ(node["parentId"], ns);
    EXPECT_EQ(node["kind"], "folder");
    EXPECT_EQ(node["version"], 1);
    // A folder has no revision, but the field is still present as null.
    EXPECT_TRUE(node["revision"].is_null());
    EXPECT_TRUE(node["trashedAt"].is_null());

    // The same request again (its answer was lost) gets the same folder.
    auto repeated = send("POST", "/v1/namespaces/" + ns + "/folders", alice.access_token, body);
    EXPECT_EQ(repeated.status, 200);
    EXPECT_EQ(repeated.json()["id"], id);

    auto clash = send("POST", "/v1/namespaces/" + ns + "/folders", alice.access_token,
        "{\"id\":\"" + new_id().to_string() + "\",\"parentId\":\"" + ns + "\",\"name\":\"Docs\"}");
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.code(), "name_taken");
    // A conflict answer carries the node that holds the name, so the client learns what it ran
    // into without another request.
    EXPECT_EQ(clash.json()["current"]["id"], id);

    // An empty name, the two special path names and a name with a slash could not stand as one
    // path component.
    for (auto const* bad : { "", ".", "..", "a/b" }) {
        auto refused = send("POST", "/v1/namespaces/" + ns + "/folders", alice.access_token,
            "{\"id\":\"" + new_id().to_string() + "\",\"parentId\":\"" + ns + "\",\"name\":\"" + bad + "\"}");
        EXPECT_EQ(refused.status, 400) << bad;
    }
    // The parent is a fresh id that no node has, so the missing parent is what gets refused.
    auto orphan = send("POST", "/v1/namespaces/" + ns + "/folders", alice.access_token,
        "{\"id\":\"" + new_id().to_string() + "\",\"parentId\":\"" + new_id().to_string() + "\",\"name\":\"x\"}");
    EXPECT_EQ(orphan.status, 404);
}

// The refused updates come between the two that succeed. Folder a goes from version 1 to 2 by the
// rename, and the move at the end still names version 2, which shows that none of the refusals in
// between changed it.
TEST_F(TreeTest, RenameAndMoveCheckTheVersionAndTheTarget)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto a = make_folder(alice, ns, ns, "a");
    auto b = make_folder(alice, ns, ns, "b");
    auto inner = make_folder(alice, ns, a["id"], "inner");
    auto a_id = a["id"].get<std::string>();

    auto renamed = send("PATCH", node_path(ns, a_id), alice.access_token, update_body(1, "A"));
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(renamed.json()["name"], "A");
    EXPECT_EQ(renamed.json()["version"], 2);

    // Version 1 was right before the rename and is stale now. The 412 answer brings the current
    // node, from which a client can take version 2 and try again.
    auto stale = send("PATCH", node_path(ns, a_id), alice.access_token, update_body(1, "again"));
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.json()["current"]["version"], 2);
    EXPECT_EQ(stale.json()["current"]["name"], "A");

    // The version is right this time, so only the name held by the sibling b can cause the
    // refusal.
    auto taken = send("PATCH", node_path(ns, a_id), alice.access_token, update_body(2, "b"));
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.code(), "name_taken");
    EXPECT_EQ(taken.json()["current"]["id"], b["id"]);

    // inner lies inside this folder, so the move would make a cycle cut off from the root.
    auto into_itself = send("PATCH", node_path(ns, a_id), alice.access_token, update_body(2, std::nullopt, inner["id"]));
    EXPECT_EQ(into_itself.status, 400);

    auto moved = send("PATCH", node_path(ns, a_id), alice.access_token, update_body(2, std::nullopt, b["id"]));
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.json()["parentId"], b["id"]);
    auto children = send("GET", node_path(ns, b["id"]) + "/children?limit=10", alice.access_token).json();
    ASSERT_EQ(children["items"].size(), 1u);
    EXPECT_EQ(children["items"][0]["id"], a_id);
    // One child with a limit of ten fits on a single page, so there is no token for a next one.
    EXPECT_TRUE(children["nextPageToken"].is_null());

    // The root can't be renamed, even with a well-formed body; an id that does not exist is a 404
    // instead.
    EXPECT_EQ(send("PATCH", node_path(ns, ns), alice.access_token, update_body(1, "root")).status, 400);
    EXPECT_EQ(send("PATCH", node_path(ns, new_id().to_string()), alice.access_token, update_body(1, "x")).status, 404);
}

// Follows one folder and its child through trash, restore and purge. The top folder has version 1
// when created, 2 in the trash and 3 once restored, which is why the last delete names version 3.
TEST_F(TreeTest, TrashTakesTheSubtreeAndRestoreBringsItBack)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto top = make_folder(alice, ns, ns, "top");
    auto child = make_folder(alice, ns, top["id"], "child");
    auto top_id = top["id"].get<std::string>();

    EXPECT_EQ(send("DELETE", node_path(ns, top_id), alice.access_token).status, 400); // ifVersion is required
    // A delete checks the version just as an update does: 7 against the actual 1 is refused, and
    // the answer shows the current node.
    auto stale = send("DELETE", node_path(ns, top_id) + "?ifVersion=7", alice.access_token);
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.json()["current"]["version"], 1);
    ASSERT_EQ(send("DELETE", node_path(ns, top_id) + "?ifVersion=1", alice.access_token).status, 204);

    // Only the parent was deleted, yet the child is marked too and its own version went from 1 to
    // 2. A trashed node can still be read by its id.
    auto trashed = send("GET", node_path(ns, child["id"]), alice.access_token).json();
    EXPECT_FALSE(trashed["trashedAt"].is_null());
    EXPECT_EQ(trashed["version"], 2);
    // Listing the root's children leaves out what is in the trash.
    EXPECT_EQ(send("GET", node_path(ns, ns) + "/children", alice.access_token).json()["items"].size(), 0u);
    // Version 2 is the right one, so the 404 comes from the node being in the trash already.
    EXPECT_EQ(send("DELETE", node_path(ns, top_id) + "?ifVersion=2", alice.access_token).status, 404);

    // While it is in the trash its name is free; restoring into a taken name is refused.
    auto other = make_folder(alice, ns, ns, "top");
    auto clash = send("POST", node_path(ns, top_id) + "/restore", alice.access_token);
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.code(), "name_taken");
    // The second "top" has to leave before the first can have its name back.
    ASSERT_EQ(send("DELETE", node_path(ns, other["id"]) + "?ifVersion=1", alice.access_token).status, 204);

    auto restored = send("POST", node_path(ns, top_id) + "/restore", alice.access_token);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_TRUE(restored.json()["trashedAt"].is_null());
    // The child was never named in the restore request; it comes back along with its parent.
    EXPECT_TRUE(send("GET", node_path(ns, child["id"]), alice.access_token).json()["trashedAt"].is_null());

    ASSERT_EQ(send("DELETE", node_path(ns, top_id) + "?ifVersion=3", alice.access_token).status, 204);
    // The dev route takes no token. After the purge the node is gone for good: reading it by id,
    // which worked while it was in the trash, now gives 404, and so does restoring it.
    ASSERT_EQ(send("POST", "/v1/dev/namespaces/" + ns + "/purge-trash", "", "{}").status, 200);
    EXPECT_EQ(send("GET", node_path(ns, top_id), alice.access_token).status, 404);
    EXPECT_EQ(send("POST", node_path(ns, top_id) + "/restore", alice.access_token).status, 404);
}

// Walks the snapshot page by page until no token is left and checks that the pages together hold
// exactly the live nodes, the root among them.
TEST_F(TreeTest, SnapshotPagesCoverTheTreeOnceAndCarryTheFirstCursor)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    std::set<std::string> expected { ns };
    for (int i = 0; i < 5; ++i)
        expected.insert(make_folder(alice, ns, ns, "f" + std::to_string(i))["id"].get<std::string>());
    auto gone = make_folder(alice, ns, ns, "gone");
    // The trashed folder must be missing from the items, but its create and its trash still count
    // in the cursor.
    ASSERT_EQ(send("DELETE", node_path(ns, gone["id"]) + "?ifVersion=1", alice.access_token).status, 204);

    std::set<std::string> seen;
    std::optional<std::string> token;
    int pages = 0;
    int64_t first_cursor = -1;
    do {
        auto path = "/v1/namespaces/" + ns + "/snapshot?limit=2" + (token ? "&pageToken=" + *token : "");
        auto page = send("GET", path, alice.access_token);
        ASSERT_EQ(page.status, 200) << page.body;
        auto json = page.json();
        // The cursor is taken from the first page only. A client that reads changes from there
        // misses nothing that happens while it fetches the later pages.
        if (pages++ == 0)
            first_cursor = json["cursor"].get<int64_t>();
        for (auto const& item : json["items"])
            EXPECT_TRUE(seen.insert(item["id"].get<std::string>()).second);
        token = json["nextPageToken"].is_null() ? std::nullopt : std::optional(json["nextPageToken"].get<std::string>());
    } while (token);
    EXPECT_EQ(seen, expected); // trashed nodes are left out
    // Six live nodes, the root and f0 to f4, at two a page make three pages. The last one is full
    // and still must carry no token, or a fourth, empty page would follow.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(first_cursor, 8); // the root's creation, five creates, one create and one trash

    // A page token that can't be read and a limit of zero are refused rather than replaced by a
    // default.
    EXPECT_EQ(send("GET", "/v1/namespaces/" + ns + "/snapshot?pageToken=nonsense", alice.access_token).status, 400);
    EXPECT_EQ(send("GET", "/v1/namespaces/" + ns + "/snapshot?limit=0", alice.access_token).status, 400);
}

// Makes four changes to one folder and reads them back three at a time. With a start of 1, the
// root's creation, the first page holds changes 2 to 4 and says there is more, and the second
// holds change 5.
TEST_F(TreeTest, ChangesAfterACursorComeInOrderAndPages)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto start = head(alice, ns);
    auto folder = make_folder(alice, ns, ns, "one");
    auto id = folder["id"].get<std::string>();
    ASSERT_EQ(send("PATCH", node_path(ns, id), alice.access_token, update_body(1, "two")).status, 200);
    ASSERT_EQ(send("DELETE", node_path(ns, id) + "?ifVersion=2", alice.access_token).status, 204);
    ASSERT_EQ(send("POST", node_path(ns, id) + "/restore", alice.access_token).status, 200);

    std::vector<std::string> ops;
    int64_t cursor = start;
    bool more = true;
    while (more) {
        auto page = send("GET", "/v1/namespaces/" + ns + "/changes?cursor=" + std::to_string(cursor) + "&limit=3",
            alice.access_token);
        ASSERT_EQ(page.status, 200) << page.body;
        auto json = page.json();
        for (auto const& change : json["changes"]) {
            // Each change must follow the last by exactly one, across the page border as well, so
            // a gap or a repeat fails here.
            EXPECT_EQ(change["seq"].get<int64_t>(), cursor + 1);
            EXPECT_EQ(change["node"]["id"], id);
            // A change names the device that made it, by which a client can tell its own changes
            // from those of others.
            EXPECT_EQ(change["deviceId"], alice.device_id);
            ops.push_back(change["op"].get<std::string>());
            cursor = change["seq"].get<int64_t>();
        }
        // The page's cursor is the number of its last change, so passing it back continues right
        // after it.
        EXPECT_EQ(json["cursor"].get<int64_t>(), cursor);
        more = json["hasMore"].get<bool>();
    }
    // The rename is recorded as "move", the same op name although the parent stayed the same.
    EXPECT_EQ(ops, (std::vector<std::string> { "create", "move", "trash", "restore" }));
    // Reading from the very end is no error: the list is empty and the cursor comes back
    // unchanged.
    auto last = send("GET", "/v1/namespaces/" + ns + "/changes?cursor=" + std::to_string(cursor), alice.access_token).json();
    EXPECT_EQ(last["changes"].size(), 0u);
    EXPECT_EQ(last["cursor"].get<int64_t>(), cursor);
    EXPECT_FALSE(last["hasMore"].get<bool>());
}

// Cursor 0 is accepted first and refused after the expiry, so the difference comes from the expiry
// alone.
TEST_F(TreeTest, ExpiredAndUnknownCursorsAreGone)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    make_folder(alice, ns, ns, "before");
    EXPECT_EQ(send("GET", "/v1/namespaces/" + ns + "/changes?cursor=0", alice.access_token).status, 200);
    // The drive has only two changes so far, its root and "before", so 99 lies past the end and
    // can't come from this feed. The wait below reports a change for it, which sends the client to
    // the feed, where it meets the 410.
    auto future = send("GET", "/v1/namespaces/" + ns + "/changes?cursor=99", alice.access_token);
    EXPECT_EQ(future.status, 410);
    auto waited = send("GET", "/v1/namespaces/" + ns + "/changes/wait?cursor=99&timeoutSeconds=120", alice.access_token);
    EXPECT_TRUE(waited.json()["changed"].get<bool>());

    ASSERT_EQ(send("POST", "/v1/dev/namespaces/" + ns + "/expire-cursors", "", "{}").status, 204);
    auto expired = send("GET", "/v1/namespaces/" + ns + "/changes?cursor=0", alice.access_token);
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.code(), "cursor_expired");
    // A fresh snapshot gives a cursor that works again.
    auto cursor = head(alice, ns);
    make_folder(alice, ns, ns, "after");
    auto page = send("GET", "/v1/namespaces/" + ns + "/changes?cursor=" + std::to_string(cursor), alice.access_token);
    ASSERT_EQ(page.status, 200);
    // Only "after" was made since the new cursor was taken.
    EXPECT_EQ(page.json()["changes"].size(), 1u);
    // A long poll on an expired cursor answers at once so that its owner reads the feed.
    auto wait = send("GET", "/v1/namespaces/" + ns + "/changes/wait?cursor=0&timeoutSeconds=120", alice.access_token);
    EXPECT_TRUE(wait.json()["changed"].get<bool>());
}

// Two sign-ins of one user give two sessions on the same drive, so the poll of one is ended by a
// change from the other.
TEST_F(TreeTest, ChangeWaitReturnsWhenAnotherClientChangesTheDrive)
{
    auto laptop = sign_in("alice");
    auto desktop = sign_in("alice");
    auto ns = laptop.personal;
    auto cursor = head(laptop, ns);

    // A timeout of zero turns the poll into a plain check: nothing is new, and the cursor comes
    // back as sent.
    auto quiet = send("GET", "/v1/namespaces/" + ns + "/changes/wait?cursor=" + std::to_string(cursor) + "&timeoutSeconds=0",
        laptop.access_token);
    ASSERT_EQ(quiet.status, 200);
    EXPECT_FALSE(quiet.json()["changed"].get<bool>());
    EXPECT_EQ(quiet.json()["cursor"].get<int64_t>(), cursor);

    Answer waited;
    auto started = std::chrono::steady_clock::now();
    // The poller writes its answer into a variable of this thread, which must not be read before
    // join().
    std::thread poller([&] {
        waited = send("GET", "/v1/namespaces/" + ns + "/changes/wait?cursor=" + std::to_string(cursor) + "&timeoutSeconds=240",
            laptop.access_token);
    });
    // Change the drive only once the poll is parked, so that only the change can end it.
    while (send("GET", "/v1/dev/namespaces/" + ns + "/waiters").json().value("waiting", int64_t(0)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Made with the other session's token, while the laptop's request is still open.
    make_folder(desktop, ns, ns, "from the desktop");
    poller.join();
    ASSERT_EQ(waited.status, 200) << waited.body;
    EXPECT_TRUE(waited.json()["changed"].get<bool>());
    EXPECT_GT(waited.json()["cursor"].get<int64_t>(), cursor);
    // Woken by the change, not by its 240 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));

    // A user without access gets 404 and not 403, so the answer does not reveal that the drive
    // exists.
    auto stranger = sign_in("mallory");
    EXPECT_EQ(send("GET", "/v1/namespaces/" + ns + "/changes/wait?cursor=0&timeoutSeconds=0", stranger.access_token).status, 404);
}

// The counterpart of the test above: a change in another drive must neither end the wait early nor
// be reported as a change of this one.
TEST_F(TreeTest, ChangeWaitEndsAtItsDeadlineWhenOnlyOtherDrivesChange)
{
    auto alice = sign_in("alice");
    auto bob = sign_in("bob");
    auto ns = alice.personal;
    auto cursor = head(alice, ns);

    Answer waited;
    // Taken before the thread starts, so the measured time covers the whole wait and can only be
    // longer than it.
    auto started = std::chrono::steady_clock::now();
    std::thread poller([&] {
        waited = send("GET", "/v1/namespaces/" + ns + "/changes/wait?cursor=" + std::to_string(cursor) + "&timeoutSeconds=2",
            alice.access_token);
    });
    // Waiting until the poll is parked makes sure that the other drive's change falls within the
    // wait and not before it.
    while (send("GET", "/v1/dev/namespaces/" + ns + "/waiters").json().value("waiting", int64_t(0)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Another drive's changes wake the service's waits but are no change of this one.
    make_folder(bob, bob.personal, bob.personal, "elsewhere");
    poller.join();
    auto waited_for = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(waited.status, 200) << waited.body;
    EXPECT_FALSE(waited.json()["changed"].get<bool>());
    EXPECT_EQ(waited.json()["cursor"].get<int64_t>(), cursor);
    // The lower bound leaves 100 ms of slack below the two-second timeout; the upper one is wide
    // so that a slow machine does not fail the test.
    EXPECT_GE(waited_for, std::chrono::milliseconds(1900));
    EXPECT_LT(waited_for, std::chrono::seconds(60));
}

// Twelve threads write to one drive at once: six create five folders each under names of their
// own, and six race for a single name. The feed must then hold 6 * 5 + 1 = 31 changes, numbered
// without a gap from start + 1 to start + 31.
TEST_F(TreeTest, ConcurrentWritersGetOneContiguousFeed)
{
    auto alice = sign_in("alice");
    auto ns = alice.personal;
    auto start = head(alice, ns);
    constexpr int writers = 6;
    constexpr int per_writer = 5;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // w is copied because the loop changes it while the threads run; the other variables are
        // shared and outlive the threads, which are joined below.
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i)
                make_folder(alice, ns, ns, "w" + std::to_string(w) + "-" + std::to_string(i));
        });
    }
    // A name raced for by everyone is won exactly once.
    std::atomic<int> won { 0 };
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
            auto answer = send("POST", "/v1/namespaces/" + ns + "/folders", alice.access_token,
                "{\"id\":\"" + new_id().to_string() + "\",\"parentId\":\"" + ns + "\",\"name\":\"contested\"}");
            // A loser must be told that the name is taken; another kind of failure under load
            // would fail the test.
            if (answer.status == 201)
                ++won;
            else
                EXPECT_EQ(answer.code(), "name_taken");
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(won.load(), 1);

    // The limit of 1000 is far above 31, so one page holds the whole feed.
    auto page = send("GET", "/v1/namespaces/" + ns + "/changes?cursor=" + std::to_string(start) + "&limit=1000", alice.access_token).json();
    ASSERT_EQ(page["changes"].size(), size_t(writers * per_writer + 1));
    int64_t expected = start;
    std::set<std::string> ids;
    for (auto const& change : page["changes"]) {
        // The five refused creates must not have used up a number, or a gap would show here.
        EXPECT_EQ(change["seq"].get<int64_t>(), ++expected);
        ids.insert(change["node"]["id"].get<std::string>());
    }
    // As many different ids as changes means that no folder appears twice.
    EXPECT_EQ(ids.size(), size_t(writers * per_writer + 1));
}

// A viewer gets 403 for writes, since the drive is visible to them anyway, while a user who is no
// member gets 404.
TEST_F(TreeTest, ReadOnlyMembersMayReadButNotWrite)
{
    auto alice = sign_in("alice");
    auto bob = sign_in("bob");
    auto drive = send("POST", "/v1/dev/team-drives", "",
        R"({"organization":"Acme","name":"Shared","members":{"alice":"editor","bob":"viewer"}})").text("namespaceId");
    auto folder = make_folder(alice, drive, drive, "plans");
    auto id = folder["id"].get<std::string>();

    EXPECT_EQ(send("GET", "/v1/namespaces/" + drive + "/snapshot", bob.access_token).status, 200);
    EXPECT_EQ(send("GET", node_path(drive, id), bob.access_token).status, 200);
    // The requests are otherwise plausible, with the right version or a free name, so that the
    // role is what stops them. Restoring a folder that is not in the trash is also answered with
    // 403, and asking which blocks are missing counts as a write.
    std::vector<Answer> writes {
        send("POST", "/v1/namespaces/" + drive + "/folders", bob.access_token,
            "{\"id\":\"" + new_id().to_string() + "\",\"parentId\":\"" + drive + "\",\"name\":\"mine\"}"),
        send("PATCH", node_path(drive, id), bob.access_token, update_body(1, "renamed")),
        send("DELETE", node_path(drive, id) + "?ifVersion=1", bob.access_token),
        send("POST", node_path(drive, id) + "/restore", bob.access_token),
        send("POST", "/v1/namespaces/" + drive + "/blocks/missing", bob.access_token, R"({"blocks":[]})"),
    };
    for (auto const& answer : writes) {
        EXPECT_EQ(answer.status, 403) << answer.body;
        EXPECT_EQ(answer.code(), "forbidden");
    }

    // Raising the role lets the same session write.
    ASSERT_EQ(send("POST", "/v1/dev/namespaces/" + drive + "/members", "", R"({"user":"bob","role":"editor"})").status, 204);
    // The access token is the one from before, so the role is looked up on the request and not
    // fixed at sign-in. Version 1 still fits because the refused rename and delete left the folder
    // alone.
    EXPECT_EQ(send("PATCH", node_path(drive, id), bob.access_token, update_body(1, "renamed")).status, 200);
    // Someone outside the drive does not see it at all.
    auto carol = sign_in("carol");
    EXPECT_EQ(send("GET", node_path(drive, id), carol.access_token).status, 404);
}

}
}
