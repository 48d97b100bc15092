/*
 * Checks the change feed of a drive from the client's side: paging from a cursor, expiry of old
 * cursors, and long polls that wake when someone else changes the drive. The tests share a
 * pattern: take the feed's position with head(), make changes, then read what came after that
 * position. The polls run on threads of their own, and the change is made only once
 * await_waiting_polls() has seen them parked. A poll says merely that something changed;
 * list_changes() tells what.
 */
#include <cstdio>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/integration_fixture.h"

namespace drive::testing {
namespace {

using ChangeIntegration = IntegrationTest;

TEST_F(ChangeIntegration, FeedAfterACursorPagesTheChangesAndAnExpiredCursorIsGone)
{
    auto alice = sign_in("alice");
    auto& client = *alice.client;
    auto ns = alice.personal;
    // Taken before the first change, so the feed after it holds exactly what this test does. It is
    // used again at the end as the cursor that has expired.
    auto cursor = head(client, ns);

    auto folder = make_folder(client, ns, ns, "Draft");
    // Each update passes the version the previous answer returned: the rename uses the created
    // folder's, the trash the renamed one's.
    auto renamed = must(client.update_node(ns, folder.node.id, ApiUpdateNode { folder.node.version, "Final", {} }), "rename");
    must(client.trash_node(ns, folder.node.id, renamed.node.version), "trash");

    // Three changes at two a page: create and rename come first with has_more set, and the trash
    // is left for the second page.
    auto first = must(client.list_changes(ns, cursor, 2), "first page");
    ASSERT_EQ(first.changes.size(), 2u);
    EXPECT_TRUE(first.has_more);
    EXPECT_EQ(first.changes[0].op, ChangeOp::Create);
    EXPECT_EQ(first.changes[0].node.node, folder.node);
    EXPECT_EQ(first.changes[0].device_id, alice.session.device_id);
    EXPECT_EQ(first.changes[1].node.node.name, "Final");
    EXPECT_LT(first.changes[0].seq, first.changes[1].seq);
    // A page's cursor is the seq of its last change, so passing it on continues after that change
    // without repeating or skipping one.
    EXPECT_EQ(first.cursor, first.changes[1].seq);

    auto second = must(client.list_changes(ns, first.cursor, 2), "second page");
    ASSERT_EQ(second.changes.size(), 1u);
    EXPECT_FALSE(second.has_more);
    EXPECT_EQ(second.changes[0].op, ChangeOp::Trash);
    EXPECT_TRUE(second.changes[0].node.trashed);
    EXPECT_EQ(second.cursor, head(client, ns));

    // An empty page returns the cursor it was given, so a client that is up to date can keep
    // polling from the same place.
    auto quiet = must(client.list_changes(ns, second.cursor, 2), "empty page");
    EXPECT_TRUE(quiet.changes.empty());
    EXPECT_FALSE(quiet.has_more);
    EXPECT_EQ(quiet.cursor, second.cursor);

    // Emptying the trash is the service's own doing: a purge without a device.
    must(service().purge_trash(ns), "purge");
    auto purged = must(client.list_changes(ns, quiet.cursor, 10), "purge page");
    ASSERT_EQ(purged.changes.size(), 1u);
    EXPECT_EQ(purged.changes[0].op, ChangeOp::Purge);
    EXPECT_EQ(purged.changes[0].node.node.id, folder.node.id);
    EXPECT_EQ(purged.changes[0].device_id, std::nullopt);

    must(service().expire_cursors(ns), "expire cursors");
    // A poll from a cursor the feed has left behind answers at once; the feed then says why.
    EXPECT_TRUE(must(client.wait_changes(ns, cursor, 60), "wait on an expired cursor").changed);
    auto expired = client.list_changes(ns, cursor, 2);
    ASSERT_FALSE(expired.has_value());
    // Not every error carries an HTTP answer, so the pointer is checked before the status and code
    // are read through it.
    ASSERT_NE(expired.error().http_error(), nullptr) << expired.error().to_string();
    EXPECT_EQ(expired.error().http_error()->status, 410);
    EXPECT_EQ(expired.error().http_error()->code, "cursor_expired");

    // A fresh snapshot's cursor reads the feed again.
    auto fresh = head(client, ns);
    // Only this folder comes back below: the fresh cursor already lies past the earlier create,
    // rename, trash and purge.
    make_folder(client, ns, ns, "After");
    auto resumed = must(client.list_changes(ns, fresh, 10), "resumed");
    ASSERT_EQ(resumed.changes.size(), 1u);
    EXPECT_EQ(resumed.changes[0].node.node.name, "After");
}

// One device parks a long poll; another device of the same user changes the drive; the poll
// answers "changed" long before its wait is over (the wait is 60 s; the test would time out).
TEST_F(ChangeIntegration, LongPollOfOneDeviceReturnsWhenAnotherDeviceChangesTheDrive)
{
    // Signing the same user in twice gives two devices with their own ids, which is how the feed
    // can tell below who made the change.
    auto laptop = sign_in("alice");
    auto phone = sign_in("alice");
    ASSERT_NE(laptop.session.device_id, phone.session.device_id);
    auto ns = laptop.personal;
    auto cursor = head(*laptop.client, ns);

    // A wait of zero seconds asks without parking: the answer is "unchanged", with the same
    // cursor.
    auto unchanged = must(laptop.client->wait_changes(ns, cursor, 0), "zero wait");
    EXPECT_FALSE(unchanged.changed);
    EXPECT_EQ(unchanged.cursor, cursor);

    auto poll = std::async(std::launch::async, [&] { return laptop.client->wait_changes(ns, cursor, 60); });
    // Without this the folder might be made before the poll arrives. The poll would then find the
    // change at once, and the test would pass without anything being woken.
    await_waiting_polls(ns, 1);
    auto folder = make_folder(*phone.client, ns, ns, "From the phone");
    auto woken = poll.get();
    ASSERT_TRUE(woken.has_value()) << woken.error().to_string();
    EXPECT_TRUE(woken->changed);

    // Read from the old cursor, since the wake-up does not carry the change itself. The device id
    // is the phone's, not that of the laptop that was waiting.
    auto page = must(laptop.client->list_changes(ns, cursor, 10), "changes");
    ASSERT_EQ(page.changes.size(), 1u);
    EXPECT_EQ(page.changes[0].node.node.id, folder.node.id);
    EXPECT_EQ(page.changes[0].device_id, phone.session.device_id);
}

// The same wake-up across two users: Alice waits on the shared drive while Bob, an editor there,
// adds a folder.
TEST_F(ChangeIntegration, LongPollOfOneMemberReturnsWhenAnotherMemberChangesATeamDrive)
{
    auto alice = sign_in("alice");
    auto bob = sign_in("bob");
    auto drive = must(service().create_team_drive("Acme", "Design", { { "alice", "owner" }, { "bob", "editor" } }), "team drive");
    auto ns = drive.namespace_id;

    auto shared = must(bob.client->list_namespaces(), "bob's drives");
    // Bob's own personal drive and the team drive, which comes second. The role is his own, not
    // the owner's.
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[1].id, ns);
    EXPECT_EQ(shared[1].organization_id, drive.organization_id);
    EXPECT_EQ(shared[1].role, "editor");
    auto organizations = must(bob.client->list_organizations(), "bob's organizations");
    ASSERT_EQ(organizations.size(), 1u);
    EXPECT_EQ(organizations[0].id, drive.organization_id);
    EXPECT_EQ(organizations[0].name, "Acme");

    auto cursor = head(*alice.client, ns);
    auto poll = std::async(std::launch::async, [&] { return alice.client->wait_changes(ns, cursor, 60); });
    await_waiting_polls(ns, 1);
    auto folder = make_folder(*bob.client, ns, ns, "Mockups");
    auto woken = poll.get();
    ASSERT_TRUE(woken.has_value()) << woken.error().to_string();
    EXPECT_TRUE(woken->changed);

    auto page = must(alice.client->list_changes(ns, cursor, 10), "changes");
    ASSERT_EQ(page.changes.size(), 1u);
    EXPECT_EQ(page.changes[0].node.node, folder.node);
    EXPECT_EQ(page.changes[0].device_id, bob.session.device_id);
}



// Parked long polls must not starve the service's other requests: with more polls waiting than
// a fixed pool of request threads would hold, a plain request is still answered while every one
// of them stays parked.
TEST_F(ChangeIntegration, ManyParkedLongPollsLeaveOtherRequestsAnswered)
{
    auto laptop = sign_in("alice");
    auto phone = sign_in("alice");
    auto ns = laptop.personal;
    auto cursor = head(*laptop.client, ns);

    constexpr int parked = 80;
    // Declared after laptop and cursor, which the threads use by reference. If an assertion leaves
    // the test early, the futures are destroyed first, and each one waits for its thread before
    // those variables go.
    std::vector<std::future<Result<ApiWait>>> polls;
    for (int i = 0; i < parked; ++i)
        polls.push_back(std::async(std::launch::async, [&] { return laptop.client->wait_changes(ns, cursor, 60); }));
    await_waiting_polls(ns, parked);

    // A plain request built by hand with the phone's token, sent straight through the shared
    // transport so that only the service's answer is measured.
    ApiRequest me(HttpMethod::Get, base() + "/v1/me");
    bearer_header(me, phone.session.access_token);
    auto asked = std::chrono::steady_clock::now();
    auto answer = transport()->send(me);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    // The time is printed but not checked, as it depends on the machine. The proof that the answer
    // did not wait for the polls is the count of those still parked.
    std::printf("GET /v1/me with %d long polls parked: %lld ms\n", parked, static_cast<long long>(took.count()));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->status, 200);
    // Answered while they wait, not once they gave up.
    EXPECT_EQ(must(service().waiting_polls(ns), "waiting polls"), parked);

    // One change has to wake all 80 polls; a service that woke a single waiter would leave the
    // others to run out their 60 seconds.
    make_folder(*phone.client, ns, ns, "Wakes them all");
    for (auto& poll : polls) {
        auto woken = poll.get();
        ASSERT_TRUE(woken.has_value()) << woken.error().to_string();
        EXPECT_TRUE(woken->changed);
    }
}

}
}
