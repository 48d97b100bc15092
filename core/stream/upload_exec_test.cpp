/*
 * Runs queued uploads from end to end and checks what they leave on both sides. Most tests queue a
 * local change in the store, let a second client called phone change the service behind it, run a
 * cycle, and then compare the service's nodes, the mirror rows, the write queue and the stage
 * folder. The order of those steps is the test: a remote change made after the local one is queued
 * is what the commit collides with. Further down, block reading is tested on plain files, and
 * scripted answers feed execute_write directly, with no cycle at all.
 */
#include "core/stream/upload_exec.h"

#include <sys/stat.h>

#include "core/fs/file_errors.h"
#include "core/stream/local_ops.h"
#include "tests/support/file_bytes.h"
#include "tests/support/stream_drive_fixture.h"
#include "tests/support/stream_test_support.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

// The helpers look at one upload from three places: the service (through the phone's client), the
// store's tables and the stage folder. `ns` serves both as the namespace and as the id of its top
// folder, which is why it is also passed as a parent.
class UploadExecTest : public StreamDriveTest {
protected:
    // Builds the expected name with the same function and store context as the upload, so the
    // tests do not depend on how a conflict name is spelled.
    std::string conflicted(std::string const& name) { return conflict_name(name, store->conflict_context()); }
    std::string revisions_path() const { return "/v1/namespaces/" + ns.to_string() + "/revisions"; }
    std::string missing_path() const { return "/v1/namespaces/" + ns.to_string() + "/blocks/missing"; }
    StreamEntry create_file(std::string const& name, std::string const& bytes, Uuid parent)
    {
        return must(create_item(*store, CreateRequest { name, NodeKind::File, parent, source(bytes) }), "create file");
    }
    // Staged files are named after the write, not the node, so the path has to be asked for while
    // the write is still queued. With nothing queued, at(0) throws.
    std::filesystem::path staged_of(Uuid node)
    {
        auto writes = queued(node);
        EXPECT_EQ(writes.size(), 1u);
        return staged_path(*store, writes.at(0).id);
    }
    std::vector<std::string> staged_names()
    {
        std::vector<std::string> names;
        // directory_iterator throws on a folder that does not exist, so a stage not yet created
        // counts as empty.
        if (std::filesystem::exists(store->stage()))
            for (auto const& entry : std::filesystem::directory_iterator(store->stage()))
                names.push_back(entry.path().filename().string());
        return names;
    }
    // The service's node named `name` in the drive's top folder.
    std::optional<RemoteNode> top_named(std::string const& name)
    {
        // Only the first page is read, up to 1000 children, which is plenty for the few files a
        // test makes.
        auto page = must(phone.client->list_children(ns, ns, std::nullopt, 1000), "children");
        for (auto const& node : page.nodes)
            if (node.node.name == name)
                return node;
        return std::nullopt;
    }
    // Joins the blocks in manifest order, fetched with the phone's client, so the result is what
    // another device would get and not the local copy. The node must have a committed revision,
    // since revision_id is dereferenced.
    std::string download(Uuid node)
    {
        auto current = service_node(node);
        auto manifest = must(phone.client->get_manifest(ns, *current.node.revision_id, node), "manifest");
        std::string bytes;
        for (auto const& block : manifest.blocks)
            bytes += must(phone.client->get_block(manifest.gateway_url, manifest.transfer_token, ns, block.hash), "block");
        return bytes;
    }
    // Gives the queued write's failure as "error|kind|attempts", or "none" with an empty queue.
    // Only the first row is read, so a test using it should have a single write queued. A write
    // with no failure recorded gives "||0".
    std::string problem()
    {
        auto db = store->lock_stream_db();
        // In SQL, joining NULL to a text gives NULL, so without COALESCE a write that has no error
        // would lose its attempt count too.
        auto* statement = must(db->cached("SELECT COALESCE(error, '') || '|' || COALESCE(error_kind, '') || '|' || attempts FROM writes"), "prepare");
        auto found = statement->step();
        std::string text = found && *found ? statement->column_text(0).value_or("") : "none";
        // The statement is cached and will be used again: the reset ends its read. The text is
        // copied out first, as a column's value does not outlive the reset.
        statement->reset();
        return text;
    }
};

TEST_F(UploadExecTest, OnlyMissingBlocksAreSent)
{
    auto first = create_file("one.txt", "the same bytes", ns);
    EXPECT_EQ(cycle().state, SyncState::UpToDate);
    EXPECT_EQ(watch->count(HttpMethod::Put, "/v1/blocks/"), 1u);
    EXPECT_EQ(download(first.id), "the same bytes");
    EXPECT_EQ(row(first.id)->version, 1);
    EXPECT_EQ(row(first.id)->content_hash, blake3_of(std::string("the same bytes")));
    EXPECT_TRUE(staged_names().empty());

    auto second = create_file("two.txt", "the same bytes", ns);
    auto report = cycle();
    // The count runs on from the first file, so still 1 means that the plan for the second file
    // named no missing block and the upload went straight to its commit.
    EXPECT_EQ(watch->count(HttpMethod::Put, "/v1/blocks/"), 1u);
    EXPECT_EQ(download(second.id), "the same bytes");
    EXPECT_EQ(report.stats.today.upload_files, 2);
    // Statistics count file sizes, not bytes sent: two files of 14 bytes make 28, though only one
    // block of 14 went up.
    EXPECT_EQ(report.stats.today.upload_bytes, 28);
}

TEST_F(UploadExecTest, AnEditOnAStaleBaseBecomesAConflictCopy)
{
    auto file = put_file(phone, ns, "plan.txt", { "v1" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("mine"), {} }), "edit");
    // The phone commits on v1 after the local edit was queued on v1, so the edit's base is out of
    // date when it is committed. The service answers stale_base, and as the node is not trashed,
    // the next pass commits "mine" as a new node with no base.
    auto theirs = put_file(phone, ns, "plan.txt", { "theirs" }, file.node.id, file.node.revision_id);
    auto report = cycle();

    auto copy = top_named(conflicted("plan.txt"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(download(copy->node.id), "mine");
    EXPECT_EQ(download(file.node.id), "theirs");
    auto conflicts = must(phone.client->list_conflicts(ns), "conflicts");
    ASSERT_EQ(conflicts.size(), 1u);
    // The node that kept its name comes first in the pair, the copy second.
    EXPECT_EQ(conflicts[0], (ConflictPair { file.node.id, copy->node.id }));
    // The copy took the edit's content, so the write's own node is fetched again and its row shows
    // the other side's revision.
    EXPECT_EQ(row(file.node.id)->revision_id, theirs.node.revision_id);
    EXPECT_EQ(row(copy->node.id)->name, conflicted("plan.txt"));
    EXPECT_EQ(report.conflicts, 1u);
    EXPECT_EQ(report.stats.today.conflicts, 1);
    EXPECT_TRUE(queued(file.node.id).empty());
}

TEST_F(UploadExecTest, AnEditOfAFileTrashedAtItsBaseRestoresIt)
{
    auto file = put_file(phone, ns, "keep.txt", { "v1" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("edited"), {} }), "edit");
    // Taken before the cycle, which removes the write from the queue.
    auto write_id = queued(file.node.id).at(0).id;
    // The trashed node still has the revision the edit was based on. That is the condition for a
    // restore; with a newer revision the edit would become a conflict copy instead.
    must(phone.client->trash_node(ns, file.node.id, file.node.version), "trash");
    cycle();
    auto back = service_node(file.node.id);
    EXPECT_FALSE(back.trashed);
    // An upload commits under its write's id, so this shows that the revision came from the queued
    // edit and not from the restore alone.
    EXPECT_EQ(back.node.revision_id, write_id);
    EXPECT_EQ(download(file.node.id), "edited");
    EXPECT_FALSE(row(file.node.id)->removed);
    EXPECT_TRUE(must(phone.client->list_conflicts(ns), "conflicts").empty());
}

TEST_F(UploadExecTest, ATakenNameAdoptsIdenticalContentOrTakesAConflictName)
{
    cycle();
    // Both local files are new and have no base, and the phone takes their names before they are
    // uploaded. That leads to name_taken, where equal content hashes decide between adoption and a
    // conflict name.
    auto same = create_file("same.txt", "identical", ns);
    auto theirs_same = put_file(phone, ns, "same.txt", { "identical" });
    auto other = create_file("other.txt", "mine", ns);
    auto theirs_other = put_file(phone, ns, "other.txt", { "theirs" });
    cycle();

    // The same file is already there: it takes the local item's place; nothing is committed.
    EXPECT_TRUE(row(same.id)->removed);
    // Adoption removes the local row and adds the service's node in one transaction, under the
    // service's id.
    EXPECT_FALSE(row(theirs_same.node.id)->removed);
    // A 404 proves that the local id was never committed: adoption ends the write without creating
    // a node.
    auto never = phone.client->get_node(ns, same.id);
    ASSERT_FALSE(never);
    EXPECT_EQ(http_status(never.error()), 404);
    // Another file has the name: the upload takes the conflict name, reason "name".
    EXPECT_EQ(service_node(other.id).node.name, conflicted("other.txt"));
    EXPECT_EQ(row(other.id)->name, conflicted("other.txt"));
    auto conflicts = must(phone.client->list_conflicts(ns), "conflicts");
    ASSERT_EQ(conflicts.size(), 1u);
    // Here the occupant of the name is the origin, and the local file, which keeps its own id, is
    // the one in conflict.
    EXPECT_EQ(conflicts[0], (ConflictPair { theirs_other.node.id, other.id }));
    EXPECT_TRUE(staged_names().empty());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
}

TEST_F(UploadExecTest, AnEditOfAPurgedFileIsCreatedAnewUnderItsId)
{
    auto file = put_file(phone, ns, "purged.txt", { "v1" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("still here"), {} }), "edit");
    must(phone.client->trash_node(ns, file.node.id, file.node.version), "trash");
    // A purge removes what is in the trash, so the node is trashed first. The commit then gets a
    // 404 while it still names a base; the upload drops the base and commits again under the same
    // id.
    must(service().purge_trash(ns), "purge");
    cycle();
    EXPECT_EQ(download(file.node.id), "still here");
    EXPECT_FALSE(row(file.node.id)->removed);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
}

TEST_F(UploadExecTest, SixRetryUploadAnswersGoToTheMapping)
{
    cycle();
    create_file("retry.txt", "bytes", ns);
    // Six refusals are exactly max_upload_passes, so every pass of this run is refused.
    must(service().add_fault({ .method = "POST", .path = revisions_path(), .status = 409, .code = "retry_upload", .times = 6 }), "fault");
    cycle();
    // Each pass starts by asking which blocks are missing, so this counts the passes.
    EXPECT_EQ(watch->count(HttpMethod::Post, missing_path()), 6u);
    // Six passes are one run and count as one attempt. The last retry_upload error is reported,
    // not the general one for an incomplete upload.
    EXPECT_EQ(problem(), "http 409 retry_upload|failed|1");
}

TEST_F(UploadExecTest, MoreThan4096DistinctBlocksWaitAnHour)
{
    ContentManifest manifest;
    // Texts "0" to "4096" give 4097 different hashes, one more than an upload may have. The size
    // so far serves as each block's offset.
    for (uint32_t n = 0; n < 4097; ++n) {
        auto bytes = std::to_string(n);
        manifest.blocks.push_back(BlockRef { blake3_of(bytes), manifest.size, uint32_t(bytes.size()) });
        manifest.size += bytes.size();
    }
    auto planned = staged_blocks(manifest, 5000);
    ASSERT_TRUE(std::holds_alternative<WriteRetry>(planned));
    // The time is passed in, so the due time is exact: 5000 + 3,600,000 = 3,605,000.
    EXPECT_EQ(std::get<WriteRetry>(planned), (WriteRetry { 5000 + 3'600'000, "too_many_blocks", ErrorKind::PlanLimit }));
    // Repeats count once.
    manifest.blocks.back() = manifest.blocks.front();
    // Still 4097 entries but 4096 distinct hashes, which is just within the limit. The manifest's
    // size and offsets no longer fit the list, which does not matter here: staged_blocks reads
    // only hashes and block sizes.
    planned = staged_blocks(manifest, 5000);
    ASSERT_TRUE(std::holds_alternative<UploadBlocks>(planned));
    EXPECT_EQ(std::get<UploadBlocks>(planned).distinct.size(), 4096u);
}

TEST_F(UploadExecTest, RefusalsOfTheContentAndTheQuota)
{
    cycle();
    struct Case {
        // A function, so that each refusal is set up only when its case begins, after the previous
        // one was cleared.
        std::function<void()> arrange;
        std::string problem;
        int64_t delay_ms;
        SyncState state;
        SyncReason reason;
    };
    // The waits are 15 minutes for the quota, 6 hours for an infected or too large file and 1 hour
    // for the plan limit. Only the quota pauses the whole drive; the others hold back the one
    // write.
    Case const cases[] = {
        { [&] { must(service().set_quota(ns, 4), "quota"); }, "quota_exceeded|quota|1", 900'000, SyncState::Paused,
            SyncReason::QuotaExceeded },
        { [&] { must(service().add_fault({ .method = "POST", .path = revisions_path(), .status = 403, .code = "file_infected" }), "fault"); },
            "infected|not_allowed|1", 21'600'000, SyncState::UpToDate, SyncReason::None },
        { [&] { must(service().add_fault({ .method = "POST", .path = revisions_path(), .status = 422, .code = "file_type_too_large" }), "fault"); },
            "too_large|too_large|1", 21'600'000, SyncState::UpToDate, SyncReason::None },
        { [&] { must(service().add_fault({ .method = "POST", .path = revisions_path(), .status = 402, .code = "plan_limit" }), "fault"); },
            "plan_limit|plan_limit|1", 3'600'000, SyncState::UpToDate, SyncReason::None },
    };
    int n = 0;
    for (auto const& c : cases) {
        // The checks below read the queue without naming a write, so the previous case's write,
        // still waiting for its retry, has to go first.
        execute("DELETE FROM writes");
        must(service().clear_faults(), "clear");
        must(service().set_quota(ns, std::nullopt), "quota");
        c.arrange();
        // 20 bytes, well over the quota of 4 in the first case.
        create_file("refused " + std::to_string(n++) + ".txt", "more than four bytes", ns);
        // The due time is set somewhere inside the cycle, so it is checked against the clock on
        // both sides. With a delay of 900,000, a start at 1000, a refusal at 1020 and a check at
        // 1050, the due time 901,020 lies between 901,000 and 901,050.
        auto before = now_ms();
        auto report = cycle();
        EXPECT_EQ(problem(), c.problem);
        auto due = query_int("SELECT due_at FROM writes");
        EXPECT_GE(due, before + c.delay_ms) << c.problem;
        EXPECT_LE(due, now_ms() + c.delay_ms) << c.problem;
        EXPECT_EQ(report.state, c.state) << c.problem;
        EXPECT_EQ(report.reason, c.reason) << c.problem;
        EXPECT_EQ(report.uploads, 1u);
        EXPECT_EQ(report.pending, 1u);
    }
}

// The block gateway's refusal of its grant is this write's failure, never the session's end.
TEST_F(UploadExecTest, AGatewayRefusalIsAFailedWriteAndTheSessionStays)
{
    cycle();
    create_file("gateway.txt", "bytes", ns);
    // A 401 from the service itself would concern the session. This one comes from a block send,
    // where gateway_error wraps it as a remote error before the failure mapping sees it.
    must(service().add_fault({ .method = "PUT", .path = "/v1/blocks/", .status = 401, .code = "unauthorized" }), "fault");
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::UpToDate);
    EXPECT_EQ(problem(), "remote: block gateway refused the transfer: http 401 unauthorized|failed|1");
    EXPECT_EQ(laptop.tokens->refreshes(), 0);
    // Looks through all the reports so far, since a signed-out state that showed only briefly
    // would be missing from the last one.
    for (auto const& earlier : log.reports())
        EXPECT_NE(earlier.state, SyncState::SignedOut);
}

// Blocks go up several at a time: one refused among many is the pass's answer, nothing is
// committed, and the next pass sends only what the service still lacks.
TEST_F(UploadExecTest, OneRefusedBlockAmongManyLeavesTheWriteUncommitted)
{
    cycle();
    // 20 MiB of random bytes, so that the cut gives many blocks with different hashes.
    auto bytes = random_bytes(20 << 20, 23);
    auto file = create_file("many blocks.bin", bytes, ns);
    auto staged = staged_of(file.id);
    // Cuts the staged file with the same functions as the upload, which gives the number of block
    // sends to expect.
    auto planned = staged_blocks(must(chunk_and_hash_file(staged.string()), "manifest"), now_ms());
    auto blocks = std::get<UploadBlocks>(planned).distinct.size();
    // With more blocks than threads, the threads have to come back to the queue for more, which is
    // where a stop takes effect.
    ASSERT_GT(blocks, upload_block_threads);
    must(service().add_fault({ .method = "PUT", .path = "/v1/blocks/", .status = 403, .code = "forbidden", .skip = 2, .times = 1 }),
        "fault");
    // Restarts the counts, so that they cover just the refused run and the one after it.
    watch->forget();
    cycle();
    EXPECT_EQ(problem(), "remote: block gateway refused the transfer: http 403 forbidden|failed|1");
    EXPECT_EQ(watch->count(HttpMethod::Post, revisions_path()), 0u);
    EXPECT_FALSE(top_named("many blocks.bin"));
    // Version 0 marks a file the service has never had.
    EXPECT_EQ(row(file.id)->version, 0);
    EXPECT_TRUE(std::filesystem::exists(staged));

    // The refusal put the write off, so it is made due again instead of waiting.
    execute("UPDATE writes SET due_at = 0");
    cycle();
    EXPECT_TRUE(queued(file.id).empty());
    EXPECT_EQ(download(file.id), bytes);
    // Every block reached the service once; only the refused one was sent twice.
    EXPECT_EQ(watch->count(HttpMethod::Put, "/v1/blocks/"), blocks + 1);
    // A staged file this large is deleted on a thread of its own, but its name is free at once.
    EXPECT_FALSE(std::filesystem::exists(staged));
    // The listing would otherwise race the deletion going on in the background.
    store->discards().wait_idle();
    EXPECT_TRUE(staged_names().empty());
}

// A staged file that cannot be read keeps its write; one that is gone drops it and puts the
// mirror row back to what the service holds.
TEST_F(UploadExecTest, AnUnreadableStagedFileKeepsItsWriteAndAMissingOneRepairsTheRow)
{
    cycle();
    auto blocked = create_file("blocked.txt", "bytes", ns);
    auto staged = staged_of(blocked.id);
    std::filesystem::remove(staged);
    // stat succeeds on a directory, so the file does not count as gone, but reading it fails. That
    // separates the two paths this test compares.
    std::filesystem::create_directory(staged); // EISDIR, whoever runs the test
    auto report = cycle();
    EXPECT_EQ(report.state, SyncState::Error);
    EXPECT_EQ(last_wait, std::chrono::seconds(5));
    EXPECT_EQ(queued(blocked.id).size(), 1u);
    // The failure is returned as an error and not as a retry, so neither a message nor an attempt
    // is recorded in the write.
    EXPECT_EQ(problem(), "||0");
    // Now stat gives ENOENT and the write is dropped. The row has version 0, so there is nothing
    // to fetch and the item is removed.
    std::filesystem::remove(staged);

    // Gone before it reached the service: the item goes.
    report = cycle();
    EXPECT_TRUE(row(blocked.id)->removed);
    EXPECT_TRUE(queued(blocked.id).empty());

    // Gone after: the row is the service's again.
    auto file = put_file(phone, ns, "served.txt", { "served" });
    cycle();
    must(update_item(*store, file.node.id, UpdateRequest { {}, {}, source("lost edit"), {} }), "edit");
    // This row has a version, so dropping the write fetches the node again and the lost edit gives
    // way to the served content.
    std::filesystem::remove(staged_of(file.node.id));
    cycle();
    EXPECT_EQ(row(file.node.id)->revision_id, file.node.revision_id);
    EXPECT_EQ(row(file.node.id)->content_hash, blake3_of(std::string("served")));
    EXPECT_TRUE(queued(file.node.id).empty());
}

// The parent is gone on the service and nothing queued here will make it: the write backs off
// instead of asking every second.
TEST_F(UploadExecTest, ANewFileWhoseFolderIsGoneBacksOff)
{
    auto place = put_folder(phone, ns, "Place");
    cycle();
    auto file = create_file("orphan.txt", "bytes", place.node.id);
    // Keeps the upload from running in the next cycle, which is there to bring in the news of the
    // trashed folder. The loop below makes the write due.
    hold_writes();
    must(phone.client->trash_node(ns, place.node.id, place.node.version), "trash");
    cycle();
    EXPECT_TRUE(row(place.node.id)->removed);
    // Two rounds show that the attempt count is carried from run to run and that the wait is
    // worked out from it.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        execute("UPDATE writes SET due_at = 0");
        auto before = now_ms();
        cycle();
        auto text = problem();
        EXPECT_TRUE(text.starts_with("http 404 parent_not_found")) << text;
        EXPECT_TRUE(text.ends_with("|failed|" + std::to_string(attempt))) << text;
        // The run adds one to the stored count before it asks for the delay, so the first round,
        // with 0 stored, waits retry_delay_ms(1).
        auto delay = retry_delay_ms(uint32_t(attempt));
        EXPECT_GE(query_int("SELECT due_at FROM writes"), before + delay);
    }
    // The write stays in the queue, and the new file's content with it.
    EXPECT_EQ(queued(file.id).size(), 1u);
}

// The commit went through: a statistics row that cannot be read must not make the worker commit
// the same write again.
TEST_F(UploadExecTest, ABadStatisticsRowDoesNotRepeatACommit)
{
    cycle();
    // The key is today's day number, the time divided by the 86,400,000 ms of a day, so the
    // upload's own statistics update meets this unreadable row.
    execute("INSERT INTO stream_stats VALUES (" + std::to_string(now_ms() / 86'400'000) + ", 'not counts')");
    auto file = create_file("counted.txt", "bytes", ns);
    auto report = cycle();
    EXPECT_EQ(watch->count(HttpMethod::Post, revisions_path()), 1u);
    EXPECT_TRUE(queued(file.id).empty());
    EXPECT_TRUE(staged_names().empty());
    EXPECT_EQ(report.stats.total, Counts {}); // unreadable statistics read as zero
    // Another cycle would run the write again if it were still queued; the commit count has to
    // stay at 1.
    cycle();
    EXPECT_EQ(watch->count(HttpMethod::Post, revisions_path()), 1u);
    EXPECT_EQ(download(file.id), "bytes");
}

}
}

namespace drive {
namespace {

// The bytes a block is sent with, or why there are none: a block the file no longer reaches
// is a changed file, never a short or padded body, and a link is not followed.
TEST(ReadBlock, ExactBytesOrWhyNot)
{
    test::TemporaryFolder folder;
    auto file = folder.path() / "staged";
    testing::write_bytes(file, "0123456789");
    // The link leads to a readable file, so its case can fail only because read_block opens with
    // O_NOFOLLOW.
    std::filesystem::create_symlink(file, folder.path() / "link");
    struct Case {
        char const* name;
        uint64_t offset;
        uint32_t size;
        std::optional<std::string> bytes; // else the error below
        bool unexpected_end;
    };
    // Four bytes at 8 of a 10-byte file read "89" and then meet the end, so the two bytes are
    // dropped and the read fails. No bytes at 10 succeed, because the loop has nothing to read. At
    // 20 the first read already finds the end.
    std::vector<Case> const cases {
        { "staged", 0, 10, "0123456789", false },
        { "staged", 3, 4, "3456", false },
        { "staged", 10, 0, "", false },
        { "staged", 8, 4, std::nullopt, true },
        { "staged", 20, 1, std::nullopt, true },
        { "missing", 0, 1, std::nullopt, false },
        { "link", 0, 1, std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.offset) + "+" + std::to_string(c.size));
        auto read = read_block(folder.path() / c.name, c.offset, c.size);
        if (c.bytes) {
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, *c.bytes);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(is_unexpected_end(read.error()), c.unexpected_end) << read.error().to_string();
            // A file that is too short is an Io error like the others, so send_block has to ask
            // is_unexpected_end to tell a changed file from an unreadable one.
            EXPECT_TRUE(read.error().is(CoreError::Kind::Io)) << read.error().to_string();
        }
    }
}

// Against scripted answers: what the service must never get, and answers it should never give.
class ScriptedUploadTest : public testing::StreamFixture {
protected:
    // A new file "f.txt" of `bytes` with its queued upload, the store answered by `answer`.
    QueuedWrite queue_file(std::function<ApiResponse(ApiRequest const&)> answer, std::string const& bytes)
    {
        auto& scripted = scripted_store(std::move(answer));
        // Creating the item only queues its upload. The tests run the write themselves, so
        // `answer` sees just the requests of that one run.
        auto created = create_item(scripted, CreateRequest { "f.txt", NodeKind::File, root(), write_source("source", bytes) });
        EXPECT_TRUE(created) << created.error().to_string();
        auto db = scripted.lock_stream_db();
        // A new item has this one write. The lock ends with the return, before execute_write needs
        // the database.
        return writes_of_node(*db, created->id).value().at(0);
    }
    static std::string plan(std::vector<ContentHash> const& missing, std::string const& gateway)
    {
        std::string json = "{\"uploadSessionId\":\"" + id(5).to_string() + "\",\"missing\":[";
        // Puts a comma before every hash but the first: none gives [], two give ["a","b"].
        for (size_t i = 0; i < missing.size(); ++i)
            json += (i ? ",\"" : "\"") + missing[i].to_hex() + "\"";
        return json + "],\"transferToken\":\"grant\",\"gatewayUrl\":\"" + gateway + "\"}";
    }
};

TEST_F(ScriptedUploadTest, TheGrantGoesOnlyToAnAcceptedGateway)
{
    auto write = queue_file([](ApiRequest const& request) {
        if (request.url.ends_with("/blocks/missing"))
            return ApiResponse { 200, plan({ blake3_of(std::string("bytes")) }, "http://gateway.example.com") };
        // Any further request gets a 500, and it would also show in the request count below.
        return ApiResponse { 500, "{}" };
    }, "bytes");
    auto outcome = execute_write(store(), write);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // A refused upload is a successful result that holds a retry; a failed result is kept for
    // faults on this machine.
    auto const* retry = std::get_if<WriteRetry>(&*outcome);
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->kind, ErrorKind::Failed);
    EXPECT_EQ(retry->message, "remote: block gateway is not https: http://gateway.example.com");
    // The plan request is the only one: the gateway's address is checked before any thread starts,
    // so neither the block nor the transfer token leaves the machine.
    EXPECT_EQ(requests().size(), 1u);
}

// A service that asks for a block the file does not have is not answered with anything.
TEST_F(ScriptedUploadTest, AMissingBlockThatWasNotAskedForFailsTheRequest)
{
    auto write = queue_file([](ApiRequest const& request) {
        // The hash belongs to other bytes than the file's. The plan is compared with the file's
        // blocks before anything is sent, so the sending threads can look up every hash they are
        // given.
        if (request.url.ends_with("/blocks/missing"))
            return ApiResponse { 200, plan({ blake3_of(std::string("something else")) }, "https://gateway.example.com") };
        return ApiResponse { 500, "{}" };
    }, "bytes");
    auto outcome = execute_write(store(), write);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    auto const* retry = std::get_if<WriteRetry>(&*outcome);
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->kind, ErrorKind::Failed);
    // Only the beginning is compared, as the message goes on with the hash.
    EXPECT_TRUE(retry->message.starts_with("remote: the service asked for block ")) << retry->message;
    EXPECT_EQ(requests().size(), 1u);
}

// A node the service answers with a name that cannot be a path name is not mirrored.
TEST_F(ScriptedUploadTest, AnAnswerWithANameThatCannotBeAPathIsNotMirrored)
{
    // The script is not used here: the test hands the service's answer straight to
    // apply_write_result.
    auto write = queue_file([](ApiRequest const&) { return ApiResponse { 500, "{}" }; }, "bytes");
    RemoteNode answer;
    answer.node.id = write.node_id;
    answer.node.parent_id = root();
    // Taken as a path, this name would lead out of the folder.
    answer.node.name = "../up";
    answer.node.version = 1;
    // Succeeds despite the name: the write is finished and leaves the queue, the row is marked
    // removed, and it keeps its old name.
    ASSERT_TRUE(apply_write_result(store(), write, answer));
    EXPECT_EQ(query_int("SELECT removed FROM items WHERE id = '" + write.node_id.to_string() + "'"), 1);
    EXPECT_EQ(query_text("SELECT name FROM items WHERE id = '" + write.node_id.to_string() + "'"), "f.txt");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM writes"), 0);
}

}
}
