/*
 * Exercises change tokens, paged listings, single entries and pins against a real stream store.
 * Each test fills the store through put() or raw SQL, then reads it back through changes_since,
 * list_page, entry_for or is_pinned and compares whole results. A put() of several items gives
 * them all one change number, and the next put() takes the next number; many of the expected
 * tokens rest on that. Raw SQL is used where a row needs a shape the helpers do not produce, such
 * as a malformed id or a queued write.
 */
#include "core/stream/change_token.h"

#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::StreamFixture;

class ChangeTokenTest : public StreamFixture {
protected:
    // A failed or absent answer is recorded as a test failure and then replaced by an empty
    // StreamChanges, so the calling test runs on without dereferencing nothing. The error text is
    // only evaluated when the expectation fails, which is why error() can stand in the message.
    StreamChanges changes(std::string const& token, uint32_t limit = 1000)
    {
        auto answer = changes_since(store(), token, limit);
        EXPECT_TRUE(answer) << answer.error().to_string();
        EXPECT_TRUE(answer && *answer) << token;
        return answer && *answer ? **answer : StreamChanges {};
    }
    // An error and a missing node both come back as nullopt; only the expectation tells them
    // apart, by failing the test on an error.
    std::optional<StreamEntry> entry(Uuid node)
    {
        auto answer = entry_for(store(), node);
        EXPECT_TRUE(answer) << answer.error().to_string();
        return answer.value_or(std::nullopt);
    }
    void pin(Uuid node) { execute("INSERT INTO pins VALUES ('" + node.to_string() + "', 1)"); }
    // A null error_kind must reach the table as SQL NULL, so the quotes are added here only when
    // there is a text. The rows may be queued in any seq order.
    void queue_write(Uuid node, int seq, char const* error_kind)
    {
        std::string kind = error_kind ? std::string("'") + error_kind + "'" : "NULL";
        execute("INSERT INTO writes (id, seq, node_id, payload, due_at, error_kind) VALUES ('" + new_id().to_string() + "', "
            + std::to_string(seq) + ", '" + node.to_string() + R"(', '{"kind":"trash"}', 0, )" + kind + ")");
    }
    static std::vector<Uuid> ids_of(std::vector<StreamEntry> const& entries)
    {
        std::vector<Uuid> ids;
        for (auto const& entry : entries)
            ids.push_back(entry.id);
        return ids;
    }
};

TEST_F(ChangeTokenTest, TokensReadOnlyInTheirOneForm)
{
    auto some_id = id(7);
    struct Case {
        std::string text;
        std::optional<ChangeToken> token;
    };
    // Pairs each text with the token it must parse to, or nullopt. The number limits are included
    // at both ends: INT64_MIN and INT64_MAX parse, one more than INT64_MAX does not. A trailing
    // colon or anything after the id spoils the token.
    Case const cases[] = {
        { "v1:2:15", ChangeToken { 2, 15, std::nullopt } },
        { "v1:+2:15", ChangeToken { 2, 15, std::nullopt } },
        { "v1:-3:0", ChangeToken { -3, 0, std::nullopt } },
        { "v1:1:-9223372036854775808", ChangeToken { 1, INT64_MIN, std::nullopt } },
        { "v1:1:9223372036854775807:" + some_id.to_string(), ChangeToken { 1, INT64_MAX, some_id } },
        { "v2:2:15", std::nullopt },
        { "v1:2", std::nullopt },
        { "v1", std::nullopt },
        { "", std::nullopt },
        { "v1:2:x", std::nullopt },
        { "v1::15", std::nullopt },
        { "v1:+:15", std::nullopt },
        { "v1:2:+-1", std::nullopt },
        { "v1:2: 15", std::nullopt },
        { "v1:2:9223372036854775808", std::nullopt },
        { "v1:2:15:", std::nullopt },
        { "v1:2:15:nope", std::nullopt },
        { "v1:2:15:" + some_id.to_string() + ":x", std::nullopt },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(parse_change_token(c.text), c.token) << c.text;
        // A leading plus is accepted when reading but not written back, so "v1:+2:15" is left out
        // of the round trip. Testing c.token first matters: texts such as "" and "v1" are too
        // short for index 3, and they have no token.
        if (c.token && c.text[3] != '+')
            EXPECT_EQ(c.token->to_string(), c.text);
    }
}

// A token that cannot be used is a successful answer holding nullopt, not an error, so callers can
// tell "list everything again" from a failing store.
TEST_F(ChangeTokenTest, UnusableTokensAskForAFullListing)
{
    put({ item(1, root(), "a") });
    put({ item(2, root(), "b") });
    EXPECT_EQ(current_change_token(store()).value(), "v1:1:2");
    // The last two are well formed but do not fit this store, whose token is "v1:1:2": "v1:2:0"
    // differs in its first number, and "v1:1:3" lies beyond the last change.
    for (char const* token : { "v2:1:0", "v1:1", "v1:1:x", "v1::1", "v1:1:1:", "v1:1:0:0:0", "v1:2:0", "v1:1:3" }) {
        auto answer = changes_since(store(), token, 10);
        ASSERT_TRUE(answer) << answer.error().to_string();
        EXPECT_EQ(*answer, std::nullopt) << token;
    }
    // The store's own earlier token still works and yields only what came after change 1.
    EXPECT_EQ(ids_of(changes("v1:1:1").entries), std::vector<Uuid> { id(2) });
}

// 2500 items share change 1, so the change number alone cannot say where a page ended. The token
// then also carries the last id delivered: pages of 1000, 1000 and 500 end at ids 1000, 2000 and
// 2500.
TEST_F(ChangeTokenTest, ARunOfOneChangeIsPagedByItsIds)
{
    std::vector<StreamItem> items;
    for (int n = 1; n <= 2500; ++n)
        items.push_back(item(n, root(), "f" + std::to_string(n), NodeKind::File));
    put(items);
    auto first = changes("v1:1:0");
    EXPECT_EQ(first.entries.size(), 1000u);
    EXPECT_EQ(first.token, "v1:1:1:" + id(1000).to_string());
    EXPECT_TRUE(first.has_more);
    auto second = changes(first.token);
    EXPECT_EQ(second.entries.size(), 1000u);
    EXPECT_EQ(second.entries.front().id, id(1001));
    EXPECT_EQ(second.token, "v1:1:1:" + id(2000).to_string());
    EXPECT_TRUE(second.has_more);
    auto third = changes(second.token);
    EXPECT_EQ(third.entries.size(), 500u);
    EXPECT_EQ(third.entries.back().id, id(2500));
    // With the run used up the id is dropped, and the plain token stands for everything up to and
    // including change 1.
    EXPECT_EQ(third.token, "v1:1:1");
    EXPECT_FALSE(third.has_more);
    // Reading from an up-to-date token gives an empty page and the same token back.
    EXPECT_EQ(changes(third.token), (StreamChanges { {}, {}, "v1:1:1", false }));

    // Limits outside 1..1000 are clamped.
    EXPECT_EQ(changes("v1:1:0", 0).entries.size(), 1u);
    // A limit of 0 acts as 1, so the page ends after id 1 in the middle of the run and the token
    // must carry that id.
    EXPECT_EQ(changes("v1:1:0", 0).token, "v1:1:1:" + id(1).to_string());
    EXPECT_EQ(changes("v1:1:0", 5000).entries.size(), 1000u);
    auto listing = list_page(store(), std::nullopt, 0).value();
    EXPECT_EQ(ids_of(listing.entries), std::vector<Uuid> { id(1) });
    EXPECT_EQ(listing.next, id(1).to_string());
    EXPECT_EQ(list_page(store(), std::nullopt, 5000).value().entries.size(), 1000u);
}

// Item 2 moves from change 1 to change 2 when it is marked removed, while items 1 and 3 stay at
// change 1.
TEST_F(ChangeTokenTest, RemovalsAreReportedButNeverListed)
{
    put({ item(1, root(), "a"), item(2, root(), "b"), item(3, root(), "c") });
    {
        // The lock is held only for this block and is released before the store is read again
        // below.
        auto db = store().lock_stream_db();
        ASSERT_TRUE(mark_item_removed(*db, id(2), next_change(*db).value()));
    }
    auto all = changes("v1:1:0");
    EXPECT_EQ(ids_of(all.entries), (std::vector<Uuid> { id(1), id(3) }));
    auto since = changes("v1:1:1");
    EXPECT_EQ(since.entries.size(), 0u);
    EXPECT_EQ(since.removed, std::vector<Uuid> { id(2) });
    EXPECT_EQ(since.token, "v1:1:2");

    // A removal counts against the page like a live row.
    auto first = changes("v1:1:0", 2);
    // In change order the rows are 1 and 3, then the removal of 2. Two rows fill the page, so
    // has_more is true although only a removal is left.
    EXPECT_EQ(ids_of(first.entries), (std::vector<Uuid> { id(1), id(3) }));
    EXPECT_TRUE(first.has_more);
    EXPECT_EQ(changes(first.token, 2).removed, std::vector<Uuid> { id(2) });

    auto page = list_page(store(), std::nullopt, 1).value();
    EXPECT_EQ(ids_of(page.entries), std::vector<Uuid> { id(1) });
    ASSERT_TRUE(page.next);
    // The listing steps over removed item 2 and goes from 1 to 3. There is no next after 3 even
    // though the page is full, because nothing follows it.
    page = list_page(store(), page.next, 1).value();
    EXPECT_EQ(ids_of(page.entries), std::vector<Uuid> { id(3) });
    EXPECT_EQ(page.next, std::nullopt);
    // A removed item and an id that was never stored look the same to the caller.
    EXPECT_EQ(entry(id(2)), std::nullopt);
    EXPECT_EQ(entry(id(99)), std::nullopt);
}

TEST_F(ChangeTokenTest, EntriesCarryTheItemsFields)
{
    auto file = item(2, id(1), "a.txt", NodeKind::File, 5);
    file.modified_ms = 1234;
    put({ item(1, root(), "Docs"), file });
    auto found = entry(id(2));
    ASSERT_TRUE(found);
    // The 3 and id(100002) are not set in this test; they rest on what item() fills in, so a
    // change there shows up here.
    EXPECT_EQ(*found, (StreamEntry { id(2), id(1), "a.txt", NodeKind::File, 3, id(100002), 5, 1234, false, true, std::nullopt }));
}

TEST_F(ChangeTokenTest, TheRootHasAMadeUpEntry)
{
    // No row is put for the root, so its entry does not come from the items table. Pinning it must
    // change the pinned field and nothing else.
    StreamEntry root_entry { root(), std::nullopt, "", NodeKind::Folder, std::nullopt, std::nullopt, 0, std::nullopt, false, true, std::nullopt };
    EXPECT_EQ(entry(root()), root_entry);
    pin(root());
    root_entry.pinned = true;
    EXPECT_EQ(entry(root()), root_entry);
}

TEST_F(ChangeTokenTest, PinsReachDownThroughFolders)
{
    put({ item(1, root(), "Docs"), item(2, id(1), "Sub"), item(3, id(2), "a.txt", NodeKind::File), item(4, root(), "b.txt", NodeKind::File) });
    pin(id(1));
    // A pin whose id is no UUID is passed over rather than failing the reads; the last expectation
    // shows that only id 1 is left.
    execute("INSERT INTO pins VALUES ('junk', 1)");
    EXPECT_TRUE(entry(id(3))->pinned);
    EXPECT_TRUE(entry(id(1))->pinned);
    EXPECT_FALSE(entry(id(4))->pinned);
    EXPECT_TRUE(is_pinned(store(), id(3)).value());
    EXPECT_FALSE(is_pinned(store(), id(4)).value());
    EXPECT_FALSE(is_pinned(store(), id(99)).value());
    std::vector<bool> pinned;
    auto listing = list_page(store(), std::nullopt, 10).value();
    for (auto const& listed : listing.entries)
        pinned.push_back(listed.pinned);
    // In id order: the pinned folder itself, the folder in it and the file below that are pinned;
    // b.txt beside them is not.
    EXPECT_EQ(pinned, (std::vector<bool> { true, true, true, false }));
    auto db = store().lock_stream_db();
    EXPECT_EQ(pinned_ids(*db).value(), PinnedIds { id(1) });
}

// Each item is the parent of the next and only id 1 is pinned, so a node's number tells how far
// away the pin is. From 4097 the 4096th ancestor is 4097 - 4096 = 1, just within reach; from 4098
// the walk ends at id 2.
TEST_F(ChangeTokenTest, TheAncestorWalkIsBounded)
{
    std::vector<StreamItem> chain;
    for (int n = 1; n <= 4100; ++n)
        chain.push_back(item(n, n == 1 ? root() : id(n - 1), "f"));
    put(chain);
    pin(id(1));
    // The node and 4096 ancestors are looked at, no more.
    EXPECT_TRUE(is_pinned(store(), id(4097)).value());
    EXPECT_FALSE(is_pinned(store(), id(4098)).value());
    EXPECT_FALSE(entry(id(4100))->pinned);

    // A cycle ends the walk too.
    put({ item(5000, id(5001), "x"), item(5001, id(5000), "y") });
    EXPECT_FALSE(is_pinned(store(), id(5000)).value());
    EXPECT_FALSE(entry(id(5001))->pinned);
}

// Node 3 has its writes inserted with seq 4 before seq 3, so the result shows that the lowest seq
// decides, not the order of insertion.
TEST_F(ChangeTokenTest, TheFirstQueuedWriteDecidesSyncedAndError)
{
    put({ item(1, root(), "Docs"), item(2, root(), "a", NodeKind::File), item(3, root(), "b", NodeKind::File),
        item(4, root(), "c", NodeKind::File), item(5, root(), "d", NodeKind::File) });
    queue_write(id(1), 1, "quota");
    queue_write(id(2), 2, nullptr);
    queue_write(id(3), 4, "offline");
    queue_write(id(3), 3, "quota");
    queue_write(id(4), 5, "infected");
    struct Case {
        int node;
        bool synced;
        std::optional<ErrorKind> error;
    };
    // Node 1 is a folder and counts as synced despite its queued write. Node 4 is unsynced but
    // shows no error, since the stored text "infected" gives no ErrorKind.
    Case const cases[] = {
        { 1, true, std::nullopt },
        { 2, false, std::nullopt },
        { 3, false, ErrorKind::Quota },
        { 4, false, std::nullopt },
        { 5, true, std::nullopt },
    };
    for (auto const& c : cases) {
        auto found = entry(id(c.node));
        ASSERT_TRUE(found) << c.node;
        EXPECT_EQ(found->synced, c.synced) << c.node;
        EXPECT_EQ(found->error, c.error) << c.node;
    }
    // Pages read the outbox whole when it is small and node by node when it is not: the same
    // answers either way.
    for (uint32_t limit : { 1000u, 1u }) {
        std::vector<StreamEntry> listed;
        std::optional<std::string> after;
        // The first call passes no position, so the loop has to run once before next can be
        // tested. A limit of 1 makes five pages.
        do {
            auto page = list_page(store(), after, limit).value();
            listed.insert(listed.end(), page.entries.begin(), page.entries.end());
            after = page.next;
        } while (after);
        // This must be an ASSERT: the loop below indexes cases by the position in listed.
        ASSERT_EQ(listed.size(), std::size(cases));
        for (size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].synced, cases[i].synced) << limit << " " << i;
            EXPECT_EQ(listed[i].error, cases[i].error) << limit << " " << i;
        }
    }
}

// Unlike a malformed pin, a malformed item id makes the listing and the change read fail as a
// whole, with a Database error instead of a silently shorter page.
TEST_F(ChangeTokenTest, AnItemIdThatIsNoUuidFailsThePage)
{
    put({ item(1, root(), "a") });
    execute("INSERT INTO items VALUES ('zzz', NULL, 'x', 'x', 'file', NULL, NULL, NULL, 1, NULL, 1, 0)");
    auto page = list_page(store(), std::nullopt, 10);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().is(CoreError::Kind::Database));
    EXPECT_FALSE(changes_since(store(), "v1:1:0", 10));
}

TEST_F(ChangeTokenTest, TheWorkerIsWokenWhenThereIsOne)
{
    // Without a worker the call has to return without effect; there is nothing to assert beyond
    // that.
    notify_worker(store());
    auto [sender, receiver] = command_channel();
    store().set_worker(sender);
    notify_worker(store());
    EXPECT_EQ(receiver.try_receive().command, ControlCommand::LocalChange);
    { auto gone = std::move(receiver); }
    // The receiver was moved into the block above and destroyed there, so this call finds a sender
    // with no one listening and must still return normally.
    notify_worker(store());
}

}
}
