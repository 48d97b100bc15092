/*
 * Runs uploads from a real local file to a test service and checks both the stored node and the
 * traffic. Most cases write a file, take a node for it with scanned(), call upload_new or
 * execute_upload, and compare the outcome as text through describe_result. The fixture's counting
 * object tells how many requests and block puts were made, and its hooks change a file or spoil a
 * grant partway. Other tests call upload_blocks, check_gateway_url and gateway_error directly.
 */
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/transfer_test_support.h"

namespace drive::testing {
namespace {

using Upload = TransferTest;

// Makes one-byte blocks whose hashes repeat after `distinct` entries: with 4096 and 10, indexes
// 4096 to 4105 reuse the hashes of 0 to 9. distinct must not be 0, as it is the divisor.
ContentManifest synthetic_manifest(size_t distinct, size_t repeats)
{
    ContentManifest manifest;
    for (size_t index = 0; index < distinct + repeats; ++index) {
        auto hash = blake3_of(std::to_string(index % distinct));
        // manifest.size is still the sum of the earlier blocks here, which makes it this block's
        // offset.
        manifest.blocks.push_back(BlockRef { hash, manifest.size, 1 });
        manifest.size += 1;
    }
    return manifest;
}

TEST(UploadBlocks, DistinctListAndTheLimit)
{
    // The limit counts distinct digests and includes 4096 itself, so these 4106 blocks pass.
    auto exact = upload_blocks(synthetic_manifest(4096, 10));
    ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
    EXPECT_EQ(exact->distinct.size(), 4096u);
    EXPECT_EQ(exact->block_map.size(), 4096u);
    // A repeated digest is offered once, at its first place.
    EXPECT_EQ(exact->block_map.at(blake3_of("0")).offset, 0u);

    // One distinct block more than allowed, without repeats.
    auto over = upload_blocks(synthetic_manifest(4097, 0));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), CoreError::Kind::InvalidValue);
    EXPECT_EQ(over.error().message(), "file has 4097 distinct blocks, more than one upload allows");
}

TEST_F(Upload, SendsTheMissingBlocksAndCommitsWithTheOpId)
{
    // Repeated content: the repeated block is sent once.
    auto part = random_bytes(3000, 1);
    write("a.bin", part + part + random_bytes(5000, 2));
    auto node = scanned("a.bin");
    auto manifest = must(hash_local_file(root(), "a.bin"), "hash");
    auto distinct = must(upload_blocks(manifest), "blocks").distinct.size();
    // Both asserts guard the test's own data: there must be several blocks and at least one
    // repeat, or the put count below would prove nothing.
    ASSERT_GT(distinct, 4u);
    ASSERT_LT(distinct, manifest.blocks.size());

    registry = std::make_shared<TransferRegistry>();
    auto op = new_id();
    auto stored = upload_new("a.bin", node, op);
    ASSERT_TRUE(stored.has_value()) << describe_result(stored);
    EXPECT_EQ(stored->node.id, node.id);
    EXPECT_EQ(stored->node.revision_id, op);
    EXPECT_EQ(stored->node.content_hash, node.content_hash);
    // One put per distinct digest, though the file has more blocks than that.
    EXPECT_EQ(counting->block_puts.load(), int(distinct));
    // execute_upload does not finish the entry, so it can still be read here. Repeats counted as
    // held from the start, which is why done reaches the full size.
    EXPECT_EQ(registry->progress(node.id), (TransferRegistry::Progress { op, manifest.size, manifest.size }));

    // The same op sent again after its commit answer was lost ends with the same node.
    counting->block_puts = 0;
    // The op id is also the revision id, so the service can recognize the repeated commit. The
    // blocks are held by now, hence no puts.
    auto again = upload_new("a.bin", node, op);
    ASSERT_TRUE(again.has_value()) << describe_result(again);
    EXPECT_EQ(again->node, stored->node);
    EXPECT_EQ(counting->block_puts.load(), 0);

    // Another file with content the service holds sends no block at all.
    write("b.bin", read("a.bin"));
    // A different node and name, but the same digests: the service reports nothing missing and
    // only the commit remains.
    auto copy = upload_new("b.bin", scanned("b.bin"));
    ASSERT_TRUE(copy.has_value()) << describe_result(copy);
    EXPECT_EQ(counting->block_puts.load(), 0);

    // A new revision on top of the stored one.
    write("a.bin", read("a.bin") + "more");
    // Passing the node's id keeps the edited file the same node; without it the upload below would
    // be for another one.
    auto edited = scanned("a.bin", node.id);
    auto next = execute_upload(context(), UploadRequest { new_id(), "a.bin", edited, ns, stored->node.revision_id, std::nullopt });
    ASSERT_TRUE(next.has_value()) << describe_result(next);
    EXPECT_EQ(next->node.content_hash, edited.content_hash);
    // The appended bytes alter only the end of the file, so the earlier blocks are already held
    // and one is sent.
    EXPECT_EQ(counting->block_puts.load(), 1);
}

// No blocks means nothing missing, so the gateway step is skipped, yet the commit still stores a
// node with the hash of empty content.
TEST_F(Upload, EmptyFile)
{
    write("empty", "");
    auto node = scanned("empty");
    auto stored = upload_new("empty", node);
    ASSERT_TRUE(stored.has_value()) << describe_result(stored);
    EXPECT_EQ(stored->node.content_hash, blake3_of(""));
    EXPECT_EQ(stored->size, 0);
    EXPECT_EQ(counting->block_puts.load(), 0);
}

// Each case must end on local knowledge alone: no path, no file at the path, another hash than the
// scan's, or no recorded hash. The request count is checked once after the loop and so covers them
// together.
TEST_F(Upload, RechecksTheFileBeforeAnyRequest)
{
    write("a.txt", "scanned");
    auto node = scanned("a.txt");
    struct Case {
        std::optional<std::string> path;
        std::optional<ContentHash> hash;
        std::string expected;
    };
    Case const cases[] = {
        { std::nullopt, node.content_hash, "deferred file moved before upload rescan" },
        { "gone.txt", node.content_hash, "deferred file is gone rescan" },
        { "a.txt", blake3_of("other"), "deferred file changed after it was scanned rescan" },
        { "a.txt", std::nullopt, "deferred file changed after it was scanned rescan" },
    };
    for (auto const& entry : cases) {
        auto changed = node;
        changed.content_hash = entry.hash;
        // A fresh op id and no base revision, so only the path and the hash differ between the
        // cases.
        auto result = execute_upload(context(), UploadRequest { new_id(), entry.path, changed, ns, std::nullopt, std::nullopt });
        EXPECT_EQ(describe_result(result), entry.expected);
    }
    EXPECT_EQ(counting->requests.load(), 0);
}

TEST_F(Upload, MoreThan4096DistinctBlocksFailBeforeAnyRequest)
{
    // Cut random content at the end of its 4097th block: the cut points before it stay the same.
    write("big.bin", random_bytes(4200 * 400, 7));
    auto manifest = must(hash_local_file(root(), "big.bin"), "hash");
    // There must be a block after the 4097th, or the resize below would not cut anything off.
    ASSERT_GT(manifest.blocks.size(), 4097u);
    auto const& last = manifest.blocks[4096];
    // Ends the file exactly where block index 4096 ends, which leaves 4097 blocks, one above the
    // limit.
    std::filesystem::resize_file(disk("big.bin"), last.offset + last.size);
    auto node = scanned("big.bin");
    // Hashed again to confirm the count before the upload relies on it.
    ASSERT_EQ(must(hash_local_file(root(), "big.bin"), "hash").blocks.size(), 4097u);

    auto result = upload_new("big.bin", node);
    EXPECT_EQ(describe_result(result), "failed InvalidValue file has 4097 distinct blocks, more than one upload allows");
    // The block limit is applied while the list is built, ahead of the missing-blocks query.
    EXPECT_EQ(counting->requests.load(), 0);
}

TEST_F(Upload, ServiceAnswersEndTheOpAsPlanned)
{
    write("a.txt", "content");
    auto node = scanned("a.txt");

    // Three "retry_upload" answers: the third ends the op.
    must(service().add_fault(dev::Fault { "POST", "/v1/namespaces/" + ns.to_string() + "/revisions", 409, "retry_upload", "", 0,
             std::nullopt, 0, 3 }),
        "fault");
    // Three attempts use up the three faults, so none is left over to disturb the next upload.
    auto retried = upload_new("a.txt", node);
    EXPECT_EQ(describe_result(retried), "failed Http 409 retry_upload");
    // Two, then a commit that goes through.
    must(service().add_fault(dev::Fault { "POST", "/v1/namespaces/" + ns.to_string() + "/revisions", 409, "retry_upload", "", 0,
             std::nullopt, 0, 2 }),
        "fault");
    // The op id is kept in a variable because the stale-base case at the end expects this very
    // revision back.
    auto op = new_id();
    auto stored = upload_new("a.txt", node, op);
    ASSERT_TRUE(stored.has_value()) << describe_result(stored);
    EXPECT_EQ(stored->node.revision_id, op);

    // A new file into a folder the service lacks waits for the folder; a new revision of a node
    // the service lacks removes it from the cached remote tree.
    auto missing_folder = execute_upload(context(), UploadRequest { new_id(), "a.txt", scanned("a.txt"), new_id(), std::nullopt, std::nullopt });
    // The parent id was made up on the spot and there is no base revision, so the 404 is read as a
    // missing folder. No rescan is asked for, since the local file is fine.
    EXPECT_EQ(describe_result(missing_folder), "deferred waiting for the folder norescan");
    auto gone = scanned("a.txt");
    // The node was never uploaded but claims a base revision, so the same 404 now means that the
    // node is gone.
    auto gone_result = execute_upload(context(), UploadRequest { new_id(), "a.txt", gone, ns, new_id(), std::nullopt });
    EXPECT_EQ(describe_result(gone_result), "refresh " + gone.id.to_string() + " delete");

    // A stale base refreshes the node from the service.
    write("a.txt", "edited");
    auto edited = scanned("a.txt", node.id);
    // The node exists this time, but its base revision id is invented and cannot match the stored
    // one.
    auto stale = execute_upload(context(), UploadRequest { new_id(), "a.txt", edited, ns, new_id(), std::nullopt });
    ASSERT_FALSE(stale.has_value());
    auto const* refresh = std::get_if<RemoteRefresh>(&stale.error());
    ASSERT_NE(refresh, nullptr) << describe_stop(stale.error());
    EXPECT_EQ(refresh->id, node.id);
    ASSERT_TRUE(refresh->node.has_value());
    // The refresh carries the revision the service really holds, the one committed above, not the
    // invented base.
    EXPECT_EQ(refresh->node->revision_id, op);
}

TEST_F(Upload, GatewayRefusalEndsOnlyTheOp)
{
    write("a.bin", random_bytes(4000, 3));
    // Makes the gateway refuse the transfer while the service itself keeps accepting the account.
    counting->spoil_grant = true;
    auto result = upload_new("a.bin", scanned("a.bin"));
    ASSERT_FALSE(result.has_value());
    auto const* error = std::get_if<CoreError>(&result.error());
    ASSERT_NE(error, nullptr) << describe_stop(result.error());
    EXPECT_EQ(error->kind(), CoreError::Kind::Remote) << error->to_string();
    // The refusal must not look like an HTTP error of the account's own session, which could set
    // off a token refresh; the next line checks that none happened.
    EXPECT_EQ(error->http_error(), nullptr);
    EXPECT_EQ(device.tokens->refreshes(), 0);
    // The account's session goes on.
    EXPECT_TRUE(device.client->get_node(ns, ns).has_value());
}

// The pause is seen before the first missing-blocks query, so the upload ends as deferred with no
// request made. The file has been hashed by then, as that step comes earlier.
TEST_F(Upload, PausedNodeWaits)
{
    write("a.txt", "content");
    auto node = scanned("a.txt");
    registry = std::make_shared<TransferRegistry>();
    registry->pause(node.id);
    auto result = upload_new("a.txt", node);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<Deferred>(result.error()), defer_paused());
    EXPECT_EQ(counting->requests.load(), 0);
}

TEST(GatewayUrl, TheTransferTokenGoesOnlyToHttpsOrLoopback)
{
    struct Case {
        std::string url;
        bool allowed;
    };
    // Plain http is accepted for loopback hosts only, and the scheme's letter case does not
    // matter. In the case with an @ the loopback address is just user info and the host is what
    // follows; in the one after it, the address is merely the start of a longer host name.
    Case const cases[] = {
        { "https://blocks.example.com", true },
        { "HTTPS://blocks.example.com/v1", true },
        { "http://127.0.0.1:8080", true },
        { "http://localhost/", true },
        { "http://[::1]:9000", true },
        { "http://blocks.example.com", false },
        { "http://127.0.0.1@blocks.example.com", false },
        { "http://127.0.0.1.example.com", false },
        { "ftp://127.0.0.1", false },
        { "", false },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(check_gateway_url(entry.url).has_value(), entry.allowed) << entry.url;
}

// A bare 401 or 403 from the gateway concerns the transfer grant and turns into Remote. Answers
// with a code of their own, such as "file_infected" or "quota_exceeded", stay Http so that their
// meaning is kept, and errors that are not HTTP pass with their kind unchanged.
TEST(GatewayError, GrantRefusalsBecomeRemote)
{
    auto http = [](uint16_t status, std::string code) { return CoreError::http(HttpError { status, std::move(code), "", nullptr }); };
    EXPECT_EQ(gateway_error(http(401, "unauthorized")).kind(), CoreError::Kind::Remote);
    EXPECT_EQ(gateway_error(http(403, "forbidden")).kind(), CoreError::Kind::Remote);
    EXPECT_EQ(gateway_error(http(403, "file_infected")).kind(), CoreError::Kind::Http);
    EXPECT_EQ(gateway_error(http(507, "quota_exceeded")).kind(), CoreError::Kind::Http);
    EXPECT_EQ(gateway_error(CoreError::offline("block read interrupted")).kind(), CoreError::Kind::Offline);
}

}
}

namespace drive::testing {
namespace {

// Pins down how the missing blocks are split, by recording which thread sent which digest. It
// relies on the service listing the missing blocks in the order of the query.
TEST_F(Upload, MissingBlocksAreDealtToTheWorkersInTurn)
{
    size_t const workers = context().upload_workers;
    ASSERT_GE(workers, 2u);
    write("many.bin", random_bytes(uint32_t(4 * workers * 700), 31));
    auto manifest = must(hash_local_file(root(), "many.bin"), "hash");
    auto blocks = must(upload_blocks(manifest), "blocks");
    // With at least 2 * workers + 1 blocks each worker sends two or more and one sends a third, so
    // both the stride and the uneven end are covered.
    ASSERT_GE(blocks.distinct.size(), 2 * workers + 1);
    auto result = upload_new("many.bin", scanned("many.bin"));
    ASSERT_TRUE(result.has_value()) << describe_result(result);

    // Each worker sends its share in list order: worker i the entries i, i + workers, ...
    std::map<std::thread::id, std::vector<std::string>> by_thread;
    // Sends of different threads may interleave, but grouping by thread keeps the order within
    // each one.
    for (auto const& [thread, digest] : counting->puts())
        by_thread[thread].push_back(digest);
    ASSERT_EQ(by_thread.size(), workers);
    // Thread ids do not tell a worker's index, so the shares are compared as a set of whole lists.
    std::set<std::vector<std::string>> shares;
    for (auto const& [thread, digests] : by_thread)
        shares.insert(digests);
    for (size_t worker = 0; worker < workers; ++worker) {
        std::vector<std::string> expected;
        // For example, 2 workers and 5 blocks give the shares 0, 2, 4 and 1, 3.
        for (auto index = worker; index < blocks.distinct.size(); index += workers)
            expected.push_back(blocks.distinct[index].hash.to_hex());
        EXPECT_TRUE(shares.contains(expected)) << "worker " << worker;
    }

    // Fewer missing blocks than workers: one worker each.
    UploadBlocks few;
    // How many blocks 700 random bytes make depends on the content, so seeds are tried until the
    // file has two or three.
    for (uint32_t seed = 32; seed < 64 && (few.distinct.size() < 2 || few.distinct.size() > 3); ++seed) {
        write("few.bin", random_bytes(700, seed));
        few = must(upload_blocks(must(hash_local_file(root(), "few.bin"), "hash")), "blocks");
    }
    ASSERT_GE(few.distinct.size(), 2u);
    ASSERT_LE(few.distinct.size(), 3u);
    // The log still holds the puts of the first upload, so only entries from here on belong to
    // this one.
    auto before = counting->puts().size();
    ASSERT_TRUE(upload_new("few.bin", scanned("few.bin")).has_value());
    auto puts = counting->puts();
    ASSERT_EQ(puts.size(), before + few.distinct.size());
    std::set<std::thread::id> threads;
    for (auto index = before; index < puts.size(); ++index)
        threads.insert(puts[index].first);
    // As many threads as blocks: none sent two and none was started for nothing.
    EXPECT_EQ(threads.size(), few.distinct.size());
}

}
}

namespace drive::testing {
namespace {

// The change lands after the file was hashed and the plan was answered, so the check against the
// scanned hash has already passed. What stops the upload is the reading of the blocks.
TEST_F(Upload, AFileChangedAfterHashingIsNotSent)
{
    struct Case {
        std::function<void()> change;
        std::string expected;
    };
    // In order: a file cut short, one rewritten with the same length, where only the digests
    // differ, and one removed. The first two share a message because both mean that the content
    // changed.
    Case const cases[] = {
        { [this] { std::filesystem::resize_file(disk("a.bin"), 100); }, "deferred file changed during upload rescan" },
        { [this] { write("a.bin", random_bytes(6000, 99)); }, "deferred file changed during upload rescan" },
        { [this] { std::filesystem::remove(disk("a.bin")); }, "deferred file is gone rescan" },
    };
    uint32_t seed = 40;
    for (auto const& entry : cases) {
        write("a.bin", random_bytes(6000, ++seed));
        auto node = scanned("a.bin");
        // Must be set after scanned(), so that the node describes the content from before the
        // change.
        counting->after_plan = entry.change;
        counting->block_puts = 0;
        EXPECT_EQ(describe_result(upload_new("a.bin", node)), entry.expected);
        counting->after_plan = nullptr;
        // A block is compared with its digest before it is sent, so no altered bytes leave the
        // machine.
        EXPECT_EQ(counting->block_puts.load(), 0);
    }
}

}
}

#include "core/scan/local_tree_scanner.h"
#include "core/util/time.h"

namespace drive::testing {
namespace {

// An upload takes the manifest the scan read when the file is still the one it read, so the
// file is not hashed again; what it commits must still be the bytes on the disk.
TEST_F(Upload, TheScansManifestIsReusedButNeverCommittedForOtherBytes)
{
    // The test reads root().manifests directly, so the root has to keep manifests from here on.
    keep_manifests(1);
    // As a scan a few seconds later would: files written just now are left for a later scan.
    auto scan = [this] { must(scan_local_tree_at(root(), ns, ScanIndex {}, (now_ms() + 3000) * 1'000'000), "scan"); };
    // Asks the service itself, so the cases below show that no node was stored, not merely that
    // the upload reported a stop.
    auto exists = [this](Uuid const& id) { return device.client->get_node(ns, id).has_value(); };

    // Unchanged: the service ends up with exactly the scan's manifest.
    write("a.bin", random_bytes(6000, 50));
    scan();
    auto node = scanned("a.bin");
    // Looked up under the file's present identity; finding it proves that the upload below has a
    // kept manifest to use.
    auto kept = root().manifests->find("a.bin", must(local_file_identity(root(), "a.bin"), "identity"));
    ASSERT_TRUE(kept.has_value());
    auto stored = upload_new("a.bin", node);
    ASSERT_TRUE(stored.has_value()) << describe_result(stored);
    auto manifest = must(device.client->get_manifest(ns, *stored->node.revision_id, node.id), "manifest");
    // The sizes are compared first because the loop indexes both lists together.
    ASSERT_EQ(manifest.blocks.size(), kept->blocks.size());
    for (size_t index = 0; index < manifest.blocks.size(); ++index)
        EXPECT_EQ(manifest.blocks[index].hash, kept->blocks[index].hash) << index;

    // Rewritten between the scan and the upload: the kept manifest is not this file's.
    write("b.bin", random_bytes(6000, 51));
    scan();
    auto before = scanned("b.bin");
    // Same length, new content. The identity no longer matches the kept entry, so the file is
    // hashed again, and that hash differs from the one the scan recorded.
    write("b.bin", random_bytes(6000, 52));
    EXPECT_EQ(describe_result(upload_new("b.bin", before)), "deferred file changed after it was scanned rescan");
    EXPECT_FALSE(exists(before.id));

    // Rewritten, same size, after the service said it holds every block: nothing is read while
    // sending, so only the file's identity can tell.
    auto content = random_bytes(6000, 53);
    write("c.bin", content);
    write("copy.bin", content);
    // Puts the blocks of c.bin on the service under another name, so the plan for c.bin will have
    // nothing missing.
    ASSERT_TRUE(upload_new("copy.bin", scanned("copy.bin")).has_value());
    scan();
    auto held = scanned("c.bin");
    counting->block_puts = 0;
    // Runs once the plan has come back. With no block to read there is no digest check, and
    // changed_since is the last thing before the commit that can stop it.
    counting->after_plan = [this] { write("c.bin", random_bytes(6000, 54)); };
    EXPECT_EQ(describe_result(upload_new("c.bin", held)), "deferred file changed during upload rescan");
    counting->after_plan = nullptr;
    EXPECT_EQ(counting->block_puts.load(), 0);
    EXPECT_FALSE(exists(held.id));

    // A kept manifest that does not describe the bytes (the file's identity says unchanged):
    // the first block read shows it and nothing is committed.
    write("other.bin", random_bytes(6000, 56));
    // A true manifest, but of another file's content; the file itself is not needed after this.
    auto wrong = must(hash_local_file(root(), "other.bin"), "hash");
    std::filesystem::remove(disk("other.bin"));
    write("d.bin", random_bytes(6000, 55));
    // Files the wrong manifest under d.bin's real identity, so the lookup succeeds and
    // changed_since would find nothing to object to.
    root().manifests->remember("d.bin", must(local_file_identity(root(), "d.bin"), "identity"), wrong);
    auto planted = scanned("d.bin");
    // The node must carry the wrong manifest's hash too, or the upload would already end at the
    // comparison with the scanned hash and not reach the block check.
    planted.content_hash = wrong.content_hash;
    EXPECT_EQ(describe_result(upload_new("d.bin", planted)), "deferred file changed during upload rescan");
    EXPECT_FALSE(exists(planted.id));
}

}
}
