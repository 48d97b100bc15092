/*
 * Runs CloudFiles over a simulated platform that lets a test act as another process, inject
 * failures and read back a record of the calls made. Items go into the real store, attach()
 * projects them into folder() as placeholders, and the tests then compare three things: the store,
 * the folder on disk and the recorded calls. Effects of a user action or a report can arrive after
 * the call returns, so they are awaited through wait_for_jobs, batch_done or eventually before
 * they are checked. Attaching leaves records of its own, which is why clear_records comes right
 * before the step being measured.
 */
#include "desktop/cloudfiles/cloud_files.h"

#include <gtest/gtest.h>

#include "desktop/cloudfiles/settle.h"
#include "desktop/provider/providers.h"
#include "desktop/platform/cloudfiles/cf_result.h"
#include "tests/support/cloud_files_fixture.h"

// Roots, their callbacks and fetches, on the simulated platform with the real store.
namespace drive {
namespace {

namespace fs = std::filesystem;
using Call = SimCloudFiles::Call;
using test::CloudFilesFixture;
using test::pattern_bytes;

// Adds nothing to the fixture; it keeps the default timings, where WatchBatches below changes
// them.
class CloudFilesTest : public CloudFilesFixture { };

TEST_F(CloudFilesTest, AttachProjectsTheDriveAndAgainTouchesNothing)
{
    // The first number selects the id, so a.txt lies in docs by naming id(1) as its parent. Its
    // size is left to the helper's default, which the stamp check below expects to be 3.
    put({ item(1, root_id(), "docs"), file(2, id(1), "a.txt"), file(3, root_id(), "b.txt", 5) });
    ASSERT_FALSE(fs::exists(folder()));
    ASSERT_TRUE(attach());
    EXPECT_EQ(tree(), (std::vector<std::string> { "b.txt", "docs/", "docs/a.txt" }));
    auto a = attributes(folder() / "docs/a.txt");
    EXPECT_TRUE(a.placeholder && a.in_sync);
    // The placeholder reports its full size while none of its bytes are on disk; projecting must
    // not download.
    EXPECT_FALSE(a.content_local);
    EXPECT_EQ(a.stamp.size, 3);
    EXPECT_EQ(identity_at(folder() / "docs/a.txt"), (FileIdentity { id(2), revision(2), false }));
    // A folder has no content and so no revision in its identity, unlike the file above.
    EXPECT_EQ(identity_at(folder() / "docs"), (FileIdentity { id(1), std::nullopt, false }));
    EXPECT_EQ(m_cloud->connected_roots(), (std::vector<ConnectedRoot> { { key(), folder() } }));
    EXPECT_EQ(m_cloud->root_folder(key()).value(), folder());
    EXPECT_TRUE(root()->token());

    m_platform->clear_records();
    EXPECT_TRUE(m_cloud->attach_sync_root(key(), "Drive", m_store, folder(), temp_folder()));
    // Attaching the same connected root again must succeed without one recorded platform call; a
    // repeated registration or connection would show up here.
    EXPECT_TRUE(m_platform->records().empty());
}

TEST_F(CloudFilesTest, AConnectFailureLeavesTheKeyOut)
{
    // Only the connect step fails, so registration has already happened when attach gives up.
    m_platform->fail_calls(Call::ConnectSyncRoot, hresult_access_denied);
    auto attached = attach();
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().message(), "hresult:0x80070005");
    EXPECT_TRUE(m_cloud->connected_roots().empty());
    // The failed root must not stay half present: looking up its folder and asking for a
    // projection both answer as for a key never attached.
    EXPECT_EQ(m_cloud->root_folder(key()).error().message(), "unknown_domain");
    EXPECT_EQ(m_cloud->spawn_apply(key()).error().message(), "unknown_domain");
    // The folder stays registered: the next attach only has to connect.
    m_platform->clear_faults();
    EXPECT_TRUE(attach());
}

TEST_F(CloudFilesTest, UnregisterDisconnectsFirstAndKeepsOnlyFilesWithContent)
{
    put({ item(1, root_id(), "docs"), file(2, id(1), "read.txt"), file(3, id(1), "unread.txt") });
    m_content.set(id(2), "abc");
    ASSERT_TRUE(attach());
    // This read brings the three bytes of read.txt on disk. unread.txt stays without content, and
    // that difference decides which of the two survives unregistering.
    ASSERT_EQ(m_platform->user_read(folder() / "docs/read.txt", 0, 3, m_other_process).value(), "abc");
    m_platform->clear_records();

    ASSERT_TRUE(m_cloud->unregister_sync_root(key(), folder()));
    std::vector<Call> calls;
    for (auto const& record : m_platform->records()) {
        // Other calls may come in between; only the order of these two matters. Unregistering
        // while still connected would leave callbacks open during the cleanup.
        if (record.call == Call::DisconnectSyncRoot || record.call == Call::UnregisterSyncRoot)
            calls.push_back(record.call);
    }
    EXPECT_EQ(calls, (std::vector<Call> { Call::DisconnectSyncRoot, Call::UnregisterSyncRoot }));
    EXPECT_EQ(tree(), (std::vector<std::string> { "docs/", "docs/read.txt" }));
    EXPECT_EQ(test::file_text(folder() / "docs/read.txt"), "abc");
    // The kept file is no longer a placeholder but a plain file, readable without the platform.
    EXPECT_FALSE(info(folder() / "docs/read.txt"));
    EXPECT_TRUE(m_cloud->connected_roots().empty());
    // Detaching what is not connected is no error, twice.
    EXPECT_TRUE(m_cloud->detach_sync_root(key()));
    EXPECT_TRUE(m_cloud->detach_sync_root(key()));
}

TEST_F(CloudFilesTest, AtQuitEveryRootOfTheRegistryIsDisconnectedAndKeepsItsPlaceholders)
{
    put({ file(2, root_id(), "a.txt") });
    ASSERT_TRUE(attach());
    std::string const other(64, 'b');
    // The same store is attached under a second key with its own folder and temp folder, so two
    // independent roots are connected.
    ASSERT_TRUE(m_cloud->attach_sync_root(other, "Other", m_store, m_data / "Other", m_data / "stream-temp" / other));
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    auto providers = std::make_shared<Providers>("/g");
    providers->insert({ key(), "Drive", m_store, root_id() });
    providers->insert({ other, "Other", m_store, root_id() });
    m_platform->clear_records();

    disconnect_all_roots(*providers, *m_cloud);
    EXPECT_TRUE(m_cloud->connected_roots().empty());
    size_t disconnects = 0;
    for (auto const& record : m_platform->records()) {
        // Quitting must only disconnect. Unregistering would strip the placeholders and remove
        // files without content, as the test above shows.
        EXPECT_NE(record.call, Call::UnregisterSyncRoot);
        disconnects += record.call == Call::DisconnectSyncRoot;
    }
    EXPECT_EQ(disconnects, 2u);
    // The registry keeps its entries; only the connections end.
    EXPECT_EQ(providers->list().size(), 2u);
    EXPECT_TRUE(info(folder() / "a.txt"));
    EXPECT_TRUE(info(m_data / "Other" / "a.txt"));
}

class WatchBatches : public CloudFilesFixture {
protected:
    // A one second window is ample for three reports made back to back to fall into one batch. The
    // other timings stay those of the fixture.
    CloudFilesTimings timings() const override
    {
        auto timings = CloudFilesFixture::timings();
        timings.watch_batch = std::chrono::seconds(1);
        return timings;
    }
};

TEST_F(WatchBatches, ThreeChangesInABurstGiveOneSettleAndOneProjection)
{
    ASSERT_TRUE(attach());
    auto path = folder() / "new.txt";
    std::ofstream(path) << "hello";
    set_mtime(path, std::chrono::system_clock::now() - std::chrono::hours(1));
    // Attaching has already moved the counters, so only differences from this snapshot say
    // anything about the burst.
    auto before = m_cloud->counters();
    m_platform->report({ path });
    m_platform->report({ path });
    m_platform->report({ path });
    ASSERT_TRUE(batch_done(before.batches));
    auto after = m_cloud->counters();
    EXPECT_EQ(after.settles - before.settles, 1u);
    EXPECT_EQ(after.projections - before.projections, 1u);
    EXPECT_TRUE(live_named("new.txt"));

    m_platform->report({ path });
    ASSERT_TRUE(batch_done(after.batches));
    // Reports are merged only within a batch: one that comes after the batch is done gets a settle
    // of its own, even though the file has not changed.
    EXPECT_EQ(m_cloud->counters().settles - after.settles, 1u);
}

TEST_F(CloudFilesTest, AFetchSendsTheWholeFileInPiecesFromOffsetZero)
{
    auto bytes = pattern_bytes(2'621'440);
    put({ file(1, root_id(), "big.bin", int64_t(bytes.size())) });
    m_content.set(id(1), bytes);
    ASSERT_TRUE(attach());
    m_platform->clear_records();
    // A read near the end still gets the whole file sent from the start.
    ASSERT_EQ(m_platform->user_read(folder() / "big.bin", 2'600'000, 100, m_other_process).value(), bytes.substr(2'600'000, 100));
    // The read can be answered before the fetch job has ended; waiting makes the list of pieces
    // complete.
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    std::vector<std::pair<int64_t, int64_t>> pieces;
    for (auto const& record : m_platform->records(Call::Execute)) {
        EXPECT_EQ(record.status, cf_status_success);
        pieces.emplace_back(record.offset, record.length);
    }
    // Pieces are at most 1 MiB: 2,621,440 bytes give two of 1,048,576 and a last one of 524,288.
    // The read at 2,600,000 needed only the last piece, yet the first starts at 0.
    EXPECT_EQ(pieces, (std::vector<std::pair<int64_t, int64_t>> { { 0, 1048576 }, { 1048576, 1048576 }, { 2097152, 524288 } }));
    EXPECT_EQ(m_platform->user_read(folder() / "big.bin", 0, int64_t(bytes.size()), m_other_process).value(), bytes);
    // Downloads pass through the temp folder, and a finished fetch leaves nothing there.
    EXPECT_TRUE(fs::is_empty(temp_folder()));
}

TEST_F(CloudFilesTest, AFailedFetchGivesOneFailureForTheRequiredRange)
{
    auto bytes = pattern_bytes(2'621'440);
    put({ file(1, root_id(), "big.bin", int64_t(bytes.size())), file(2, root_id(), "missing.bin") });
    m_content.set(id(1), bytes);
    ASSERT_TRUE(attach());
    // Made directly on the platform with an identity that names no item, so its fetch has to fail
    // without anything to download.
    CfPlaceholderCreateInfo junk;
    junk.name = "junk";
    junk.metadata = { 1'600'000'000'000, false, 10 };
    junk.identity = "not an identity";
    junk.mark_in_sync = true;
    ASSERT_TRUE(m_platform->create_placeholders(folder(), std::span(&junk, 1)));

    struct Case {
        char const* name;
        // Counted from 1, which leaves 0 free to mean that no piece is refused.
        int refused_piece; // 0: none
        size_t pieces_sent;
        int64_t offset; // of the read, beyond what was sent
        int64_t end;    // of the read within the file
    };
    // For big.bin the first piece covers 0 to 1,048,576 and is accepted; the second, up to
    // 2,097,152, is refused, and the read at 2,000,000 lies inside it. missing.bin has no content
    // to serve and is 3 bytes long, so its read of 10 ends at 3.
    Case const cases[] = { { "big.bin", 2, 1, 2'000'000, 2'000'010 }, { "missing.bin", 0, 0, 0, 3 }, { "junk", 0, 0, 0, 10 } };
    for (auto const& item : cases) {
        m_platform->clear_records();
        if (item.refused_piece)
            m_platform->refuse_transfer_piece(item.refused_piece);
        EXPECT_FALSE(m_platform->user_read(folder() / item.name, item.offset, 10, m_other_process)) << item.name;
        ASSERT_TRUE(m_cloud->wait_for_jobs());
        size_t accepted = 0;
        std::vector<SimCloudFiles::Record> failures;
        for (auto const& record : m_platform->records(Call::Execute)) {
            // A refused piece is recorded with a success status too, because that is what was
            // sent; the failed flag tells it from an accepted one.
            if (record.status == cf_status_success && !record.failed)
                accepted++;
            else if (record.status == cf_status_unsuccessful)
                failures.push_back(record);
        }
        EXPECT_EQ(accepted, item.pieces_sent) << item.name;
        ASSERT_EQ(failures.size(), 1u) << item.name;
        // The failure may cover more than was asked for, but it must contain the whole read, or
        // the reader would go on waiting for the rest.
        EXPECT_LE(failures[0].offset, item.offset) << item.name;
        EXPECT_GE(failures[0].offset + failures[0].length, item.end) << item.name;
    }
    EXPECT_TRUE(!fs::exists(temp_folder()) || fs::is_empty(temp_folder()));
}

// Content that ends before the range a reader needs (a listing that claimed more bytes): what
// there is is sent, and the rest of the required range fails at once; the reader is not left
// to the fetch timeout.
TEST_F(CloudFilesTest, ContentShorterThanTheRequiredRangeFailsTheRest)
{
    // The listing claims 4000 bytes for claims.bin while 1000 are served; exact.bin, where both
    // agree, is the control.
    put({ file(1, root_id(), "claims.bin", 4000), file(2, root_id(), "exact.bin", 1000) });
    m_content.set(id(1), std::string(1000, 'c'));
    m_content.set(id(2), std::string(1000, 'e'));
    ASSERT_TRUE(attach());
    struct Case {
        char const* name;
        int64_t offset;
        int64_t length;
        std::optional<std::pair<int64_t, int64_t>> failed; // none: the read succeeds
    };
    // In the first case bytes 0 to 1000 are sent, so the failure starts at 1000 and is 4000 - 1000
    // = 3000 long. The second read ends at 500, within the real content, and must not fail because
    // the file is short further on.
    Case const cases[] = {
        { "claims.bin", 0, 4000, std::pair<int64_t, int64_t> { 1000, 3000 } },
        { "claims.bin", 0, 500, std::nullopt }, // what there is reads
        { "exact.bin", 0, 1000, std::nullopt },
    };
    for (auto const& c : cases) {
        m_platform->clear_records();
        auto read = m_platform->user_read(folder() / c.name, c.offset, c.length, m_other_process);
        ASSERT_TRUE(m_cloud->wait_for_jobs());
        EXPECT_EQ(read.has_value(), !c.failed) << c.name << " " << c.length;
        std::vector<std::pair<int64_t, int64_t>> failures;
        for (auto const& record : m_platform->records(Call::Execute)) {
            if (record.status == cf_status_unsuccessful)
                failures.emplace_back(record.offset, record.length);
        }
        std::vector<std::pair<int64_t, int64_t>> expected;
        if (c.failed)
            expected.push_back(*c.failed);
        // Compared exactly, so a second failure or one overlapping the bytes already sent is
        // caught as well.
        EXPECT_EQ(failures, expected) << c.name;
    }
}

TEST_F(CloudFilesTest, OwnDeletesAreAcceptedUntouchedAndViewersCannotDelete)
{
    put({ file(1, root_id(), "a.txt"), file(2, root_id(), "b.txt"), file(3, root_id(), "c.txt") });
    ASSERT_TRUE(attach());
    m_store->writable = false;
    auto refused = m_platform->user_delete(folder() / "a.txt", m_other_process);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "hresult:0x80070005");
    EXPECT_TRUE(fs::exists(folder() / "a.txt"));
    m_store->writable = true;

    // The process id marks this delete as the program's own: the file goes from disk, but the
    // store must not take it for a user's wish.
    ASSERT_TRUE(m_platform->user_delete(folder() / "b.txt", uint32_t(::getpid())));
    ASSERT_TRUE(m_platform->user_delete(folder() / "c.txt", m_other_process));
    // The store follows once the delete was accepted.
    ASSERT_TRUE(eventually([&] { return !root()->known.find(id(3)); }));
    auto items = live_items();
    EXPECT_TRUE(items.contains(id(1)));
    EXPECT_TRUE(items.contains(id(2)));
    EXPECT_FALSE(items.contains(id(3)));
    // Still known as well as live, although the file itself was deleted.
    EXPECT_TRUE(root()->known.find(id(2)));
}

TEST_F(CloudFilesTest, RenamesReachTheStoreAndKnownPathsBelowFollow)
{
    put({ item(1, root_id(), "docs"), item(2, id(1), "sub"), file(3, id(2), "a.txt"), item(4, root_id(), "other") });
    ASSERT_TRUE(attach());
    ASSERT_TRUE(m_platform->user_rename(folder() / "docs", folder() / "other/papers", m_other_process));
    ASSERT_TRUE(eventually([&] { return root()->known.find(id(1))->path == "other/papers"; }));
    auto items = live_items();
    EXPECT_EQ(items.at(id(1)).name, "papers");
    EXPECT_EQ(items.at(id(1)).parent_id, id(4));
    EXPECT_EQ(root()->known.find(id(1))->path, "other/papers");
    // Only the renamed folder changes in the store; for what lies below, the known path gets its
    // prefix replaced, from docs/sub/a.txt to other/papers/sub/a.txt.
    EXPECT_EQ(root()->known.find(id(3))->path, "other/papers/sub/a.txt");
    // The projection finds everything where the store says it is.
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "other/", "other/papers/", "other/papers/sub/", "other/papers/sub/a.txt" }));

    // Viewers cannot rename; this process's own renames are not the user's.
    m_store->writable = false;
    EXPECT_EQ(m_platform->user_rename(folder() / "other", folder() / "x", m_other_process).error().message(), "hresult:0x80070005");
    m_store->writable = true;
    ASSERT_TRUE(m_platform->user_rename(folder() / "other", folder() / "x", uint32_t(::getpid())));
    // The expected outcome is that nothing happens, so there is no condition to wait for; the
    // pause gives a wrongly forwarded rename time to reach the store.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(live_items().at(id(4)).name, "other");
}

TEST_F(CloudFilesTest, ARenameIntoAFolderNotYetSettledSettlesItFirst)
{
    put({ file(1, root_id(), "a.txt") });
    ASSERT_TRUE(attach());
    // Made by the user a moment ago; no watch batch has reached it.
    fs::create_directories(folder() / "new/inner");
    // The store needs a parent id for the move, and neither new nor inner is an item yet. Both
    // have to be added, outer first, before the file can be moved.
    ASSERT_TRUE(m_platform->user_rename(folder() / "a.txt", folder() / "new/inner/a.txt", m_other_process));
    // The name is a.txt before and after, so it is the known path that shows the move is complete.
    ASSERT_TRUE(eventually([&] { return live_items().at(id(1)).name == "a.txt" && root()->known.find(id(1))->path == "new/inner/a.txt"; }));
    auto folder_new = live_named("new");
    auto inner = live_named("inner");
    ASSERT_TRUE(folder_new && inner);
    EXPECT_EQ(inner->parent_id, folder_new->id);
    EXPECT_EQ(live_items().at(id(1)).parent_id, inner->id);
    EXPECT_TRUE(attributes(folder() / "new").placeholder);
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "new/", "new/inner/", "new/inner/a.txt" }));

    // A folder that can never be an item (an ignored name) cannot take the file.
    fs::create_directories(folder() / ".tarvikdrive-partial");
    auto refused = m_platform->user_rename(folder() / "new/inner/a.txt", folder() / ".tarvikdrive-partial/a.txt", m_other_process);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "hresult:0x80070005");
    // The refusal comes before the move, so the file stays where it was.
    EXPECT_TRUE(fs::exists(folder() / "new/inner/a.txt"));
}

TEST_F(CloudFilesTest, AFolderDifferingOnlyInCaseIsNeverTakenForAnother)
{
    put({ item(1, root_id(), "Docs"), file(2, root_id(), "x.txt") });
    ASSERT_TRUE(attach());
    // Docs and docs are two folders on disk here. A parent lookup ignoring case could pick id(1)
    // and move the file into the wrong one.
    fs::create_directories(folder() / "docs");
    ASSERT_TRUE(m_platform->user_rename(folder() / "x.txt", folder() / "docs/x.txt", m_other_process));
    ASSERT_TRUE(eventually([&] { return root()->known.find(id(2))->path == "docs/x.txt"; }));
    auto docs = live_items();
    auto lower = live_named("docs");
    ASSERT_TRUE(lower);
    EXPECT_NE(lower->id, id(1));
    EXPECT_EQ(docs.at(id(2)).parent_id, lower->id);
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "Docs/", "docs/", "docs/x.txt" }));
}

TEST_F(CloudFilesTest, EntriesAtPathsIgnoringCaseOrExactly)
{
    put({ item(1, root_id(), "Docs"), item(3, root_id(), "docs"), file(2, id(1), "A.txt") });
    // DOCS is spelled like neither sibling, yet the lookup must reach the one that holds A.txt,
    // whose own name is also matched ignoring case.
    EXPECT_EQ(entry_at_path(*m_store, "DOCS/a.txt").value()->id, id(2));
    EXPECT_EQ(entry_at_path(*m_store, "").value()->id, root_id());
    // Among siblings of one key the exact name wins, whatever the ids.
    EXPECT_EQ(entry_at_path(*m_store, "docs").value()->id, id(3));
    EXPECT_EQ(entry_at_path(*m_store, "Docs/A.txt", NameMatch::Exact).value()->id, id(2));
    // Finding nothing is a successful result without an entry, not an error, so value() is valid
    // here.
    EXPECT_FALSE(entry_at_path(*m_store, "Docs/a.txt", NameMatch::Exact).value());
    EXPECT_FALSE(entry_at_path(*m_store, "nothing").value());
}

TEST_F(CloudFilesTest, DroppedContentIsForgottenByTheStore)
{
    put({ file(1, root_id(), "a.txt") });
    m_content.set(id(1), "abc");
    ASSERT_TRUE(attach());
    ASSERT_TRUE(m_platform->user_read(folder() / "a.txt", 0, 3, m_other_process));
    {
        // db holds the store's lock, and the block releases it before evict_subtree, which leads
        // to a change in the same table.
        auto db = m_store->lock_stream_db();
        // Written by hand because the content comes from the test and not from a download through
        // the store, which would record it.
        ASSERT_TRUE(db->exec("INSERT INTO materialized (node_id, fetched_at) VALUES ('" + id(1).to_string() + "', 1)"));
    }
    ASSERT_TRUE(evict_subtree(*m_cloud, key(), id(1).to_string()));
    EXPECT_FALSE(attributes(folder() / "a.txt").content_local);
    auto db = m_store->lock_stream_db();
    auto count = db->prepare("SELECT COUNT(*) FROM materialized");
    ASSERT_TRUE(count && count->step().value());
    // Checked without waiting: the row must be gone by the time evict_subtree returns.
    EXPECT_EQ(count->column_int64(0).value(), 0);
}

}
}
