/*
 * Runs whole downloads through execute_download and checks what comes back, what is left in the
 * folder and how many blocks were asked of the gateway. Content is first uploaded to get a node
 * the service really holds, then that node, or an altered copy of it, is downloaded. The fixture's
 * counting object counts requests and has hooks that corrupt blocks, rewrite manifests or act
 * after a block arrives. The registry and accounting stay unset unless a test needs them, and must
 * be set before the context() call that is to use them.
 */
#include <cstring>
#include <set>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "tests/support/transfer_test_support.h"

namespace drive::testing {
namespace {

using Download = TransferTest;

// Separates preparing a node from downloading it. Since the upload goes through "scratch.bin",
// that is the node's name in later error messages, whatever target the download is given.
class DownloadFlow : public TransferTest {
protected:
    // Uploads `bytes` from a scratch file and removes the scratch file; returns the stored node.
    NodeState stored(std::string const& bytes, std::optional<Uuid> id = std::nullopt, std::optional<Uuid> base = std::nullopt)
    {
        // The scratch file is removed again right after the upload, so that top_names() shows only
        // what the test itself or the download put in the folder.
        write("scratch.bin", bytes);
        auto node = scanned("scratch.bin", id);
        auto result = execute_upload(context(), UploadRequest { new_id(), "scratch.bin", node, ns, base, std::nullopt });
        std::filesystem::remove(disk("scratch.bin"));
        if (!result) {
            ADD_FAILURE() << describe_stop(result.error());
            // The function returns a value, so a fatal ASSERT cannot be used here; the exception
            // ends the test in its place, after the failure has been recorded.
            throw std::runtime_error("upload");
        }
        // The upload made requests of its own; from here on the counters cover only what the test
        // does next.
        counting->block_gets = 0;
        counting->requests = 0;
        return result->node;
    }

    // Leaves the request's `size` unset, so the manifest is compared only with itself and not with
    // a listed size. A test of that comparison calls execute_download directly.
    TransferResult<std::string> download(std::string const& target, NodeState const& node, Uuid op,
        std::optional<std::string> reusable = std::nullopt)
    {
        return execute_download(context(), DownloadRequest { op, target, node, std::move(reusable) });
    }
};

TEST_F(DownloadFlow, WritesAVerifiedTemporaryFileBesideTheTarget)
{
    auto content = random_bytes(40000, 11);
    auto node = stored(content);
    auto manifest = must(device.client->get_manifest(ns, *node.revision_id, node.id), "manifest");
    ASSERT_GT(manifest.blocks.size(), 16u); // more than one window
    counting->block_gets = 0;

    registry = std::make_shared<TransferRegistry>();
    // Accounting built with 0 must let all 40000 bytes through, whereas 1000 refuses a 3000-byte
    // file in the cache limit test.
    accounting = std::make_shared<CacheAccounting>(0);
    auto op = new_id();
    std::filesystem::create_directories(disk("docs"));
    auto temp = download("docs/report.bin", node, op);
    ASSERT_TRUE(temp.has_value()) << describe_result(temp);
    EXPECT_EQ(*temp, "docs/.tarvikdrive-" + op.to_string() + ".tmp");
    EXPECT_EQ(read(*temp), content);
    // The download ends with the temporary file; moving it onto the target is the caller's step,
    // done below with rename_local.
    EXPECT_FALSE(std::filesystem::exists(disk("docs/report.bin")));
    // One request for each block holds because random content repeats no block; a repeated digest
    // would be fetched once and make the count smaller.
    EXPECT_EQ(counting->block_gets.load(), int(manifest.blocks.size()));
    EXPECT_EQ(registry->progress(node.id)->done, content.size());
    // There was no reusable copy, so 0 existing bytes are replaced by 40000.
    EXPECT_EQ(accounting->used(), content.size());

    must(rename_local(root(), *temp, "docs/report.bin"), "rename");
    auto entry = written_file_entry(root(), "docs/report.bin", node.id, node.content_hash);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->size, int64_t(content.size()));
    EXPECT_EQ(entry->content_hash, node.content_hash);
    auto vanished = written_file_entry(root(), "docs/none.bin", node.id, node.content_hash);
    EXPECT_EQ(describe_result(vanished), "deferred file vanished after it was written rescan");
}

// A file larger than a few writeback steps: its writing out is started on a thread of its own,
// which must be done with the file before it is synced and closed.
TEST_F(DownloadFlow, AFileOfManyMegabytesArrivesWholeAndSynced)
{
    use_full_size_blocks();
    // More than twice the 8 MiB writeback step, so the writer starts one or two early writeouts
    // while blocks still arrive, and the rest is left to the final fsync.
    auto content = random_bytes(19 * 1024 * 1024 + 12345, 41);
    auto node = stored(content);
    auto op = new_id();
    auto temp = download("large.bin", node, op);
    ASSERT_TRUE(temp.has_value()) << describe_result(temp);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents, some 19 MiB each,
    // on a mismatch.
    EXPECT_TRUE(read(*temp) == content);
}

TEST_F(DownloadFlow, ReusesTheBlocksOfTheLocalCopy)
{
    auto old_content = random_bytes(40000, 12);
    auto node = stored(old_content);
    write("f.bin", old_content);
    // The 21 inserted bytes move everything after offset 20000, so the old blocks there are found
    // again only by digest: a block once at 30000 is now wanted at 30021.
    auto new_content = old_content.substr(0, 20000) + "changed in the middle" + old_content.substr(20000);
    // The same id with the first revision as base makes this a new revision of the same file, not
    // a second node.
    auto next = stored(new_content, node.id, node.revision_id);
    auto manifest = must(device.client->get_manifest(ns, *next.revision_id, next.id), "manifest");
    counting->block_gets = 0;

    auto temp = download("f.bin", next, new_id(), "f.bin");
    ASSERT_TRUE(temp.has_value()) << describe_result(temp);
    EXPECT_EQ(read(*temp), new_content);
    EXPECT_GE(counting->block_gets.load(), 1);
    // Only the blocks touching the insertion are new. The bound fails if blocks after it lose
    // their old digests or reuse starts to depend on position.
    EXPECT_LE(counting->block_gets.load(), 3);
    EXPECT_LT(counting->block_gets.load(), int(manifest.blocks.size()));
    // The target is also the copy being read from, so it must stay as it was until the caller
    // renames.
    EXPECT_EQ(read("f.bin"), old_content);
}

TEST_F(DownloadFlow, EmptyFile)
{
    auto node = stored("");
    auto temp = download("e", node, new_id());
    ASSERT_TRUE(temp.has_value()) << describe_result(temp);
    EXPECT_EQ(read(*temp), "");
    // With nothing to fetch, the temporary file is still created, synced and checked against the
    // hash of zero bytes.
    EXPECT_EQ(counting->block_gets.load(), 0);
}

TEST_F(DownloadFlow, CorruptBlockFailsAndLeavesNothingBehind)
{
    auto node = stored(random_bytes(5000, 13));
    write("f.bin", "the old content");
    counting->corrupt_blocks = true;
    auto temp = download("f.bin", node, new_id(), "f.bin");
    ASSERT_FALSE(temp.has_value());
    auto const* error = std::get_if<CoreError>(&temp.error());
    ASSERT_NE(error, nullptr) << describe_stop(temp.error());
    EXPECT_EQ(error->kind(), CoreError::Kind::Remote);
    EXPECT_TRUE(error->message().starts_with("block ")) << error->message();
    EXPECT_TRUE(error->message().ends_with(" failed verification")) << error->message();
    // "block " takes 6 characters and a 32-byte digest in hex takes 64. The test accepts whichever
    // block of the manifest is named.
    auto hex = error->message().substr(6, 64);
    auto manifest = must(device.client->get_manifest(ns, *node.revision_id, node.id), "manifest");
    bool named = false;
    for (auto const& block : manifest.blocks)
        named = named || block.hash.to_hex() == hex;
    EXPECT_TRUE(named) << hex;
    EXPECT_EQ(read("f.bin"), "the old content");
    EXPECT_EQ(top_names(), std::vector<std::string> { "f.bin" });
}

// A manifest whose blocks do not add up to the content it describes is refused before its blocks
// fill the disk: the service once listed one block 400 times for a file of a few blocks.
TEST_F(DownloadFlow, AManifestThatDoesNotAddUpWritesNothing)
{
    auto content = random_bytes(5000, 16);
    auto node = stored(content);
    auto manifest = must(device.client->get_manifest(ns, *node.revision_id, node.id), "manifest");
    // The cases change the first, second and last blocks; with three or more these are different
    // blocks.
    ASSERT_GE(manifest.blocks.size(), 3u);
    uint64_t const first = manifest.blocks[0].size;
    uint64_t const repeated = 400 * first;

    struct Case {
        char const* name;
        std::function<void(Json&)> rewrite;
        std::string message;
    } const cases[] = {
        { "one block repeated",
            [](Json& value) {
                Json blocks = Json::array();
                for (int i = 0; i < 400; ++i)
                    blocks.push_back(value["blocks"][0]);
                // The "size" field keeps its 5000, so the sum of 400 blocks contradicts it and the
                // manifest is refused before a temporary file exists.
                value["blocks"] = blocks;
            },
            "scratch.bin: its manifest lists " + std::to_string(repeated) + " bytes of blocks for 5000 bytes" },
        { "blocks smaller than the size",
            [](Json& value) { value["blocks"].erase(value["blocks"].size() - 1); },
            "scratch.bin: its manifest lists " + std::to_string(5000 - manifest.blocks.back().size) + " bytes of blocks for 5000 bytes" },
        { "sizes moved between blocks",
            [](Json& value) {
                // One byte moves from the first block to the second, so the total still adds up to
                // 5000 and the early check passes. The fault shows only when the first block
                // arrives one byte longer than stated, before it is written.
                value["blocks"][0]["size"] = value["blocks"][0]["size"].get<int64_t>() - 1;
                value["blocks"][1]["size"] = value["blocks"][1]["size"].get<int64_t>() + 1;
            },
            "block " + manifest.blocks[0].hash.to_hex() + " holds " + std::to_string(first) + " bytes, its manifest says "
                + std::to_string(first - 1) },
    };
    for (auto const& [name, rewrite, message] : cases) {
        SCOPED_TRACE(name);
        counting->rewrite_manifest = rewrite;
        counting->block_gets = 0;
        auto temp = download("f.bin", node, new_id());
        EXPECT_EQ(describe_result(temp), "failed Remote " + message);
        // Not zero, because the moved-sizes case is found out only after fetching has begun.
        EXPECT_LE(counting->block_gets.load(), int(manifest.blocks.size()));
        EXPECT_TRUE(top_names().empty());
    }

    // One that adds up, but to more than the service listed for the node.
    counting->rewrite_manifest = [](Json& value) {
        Json blocks = Json::array();
        for (int i = 0; i < 400; ++i)
            blocks.push_back(value["blocks"][0]);
        value["blocks"] = blocks;
        // Here the size is rewritten along with the blocks, so the manifest agrees with itself and
        // only the size given in the request can expose it.
        value["size"] = 400 * value["blocks"][0]["size"].get<int64_t>();
    };
    counting->block_gets = 0;
    auto sized = execute_download(context(), DownloadRequest { new_id(), "f.bin", node, std::nullopt, content.size() });
    EXPECT_EQ(describe_result(sized), "failed Remote scratch.bin: its manifest says " + std::to_string(repeated) + " bytes, the service's node 5000");
    EXPECT_EQ(counting->block_gets.load(), 0);
    EXPECT_TRUE(top_names().empty());

    counting->rewrite_manifest = nullptr;
    // The same node downloads normally once the hook is cleared, so the refusals came from the
    // rewritten manifests and left nothing that hinders a later try.
    auto temp = download("f.bin", node, new_id());
    ASSERT_TRUE(temp.has_value()) << describe_result(temp);
    EXPECT_EQ(read(*temp), content);
}

TEST_F(DownloadFlow, ContentThatDoesNotMatchTheNodeFails)
{
    auto node = stored("some content");
    // Every block still matches its own digest in the manifest; only the comparison of the whole
    // content, made after the sync, can fail.
    node.content_hash = blake3_of("other content");
    auto temp = download("f.txt", node, new_id());
    EXPECT_EQ(describe_result(temp), "failed Remote scratch.bin did not match its hash after download");
    EXPECT_TRUE(top_names().empty());

    auto bare = node;
    bare.revision_id.reset();
    EXPECT_EQ(describe_result(download("f.txt", bare, new_id())), "failed InvalidValue scratch.bin has no content");
}

TEST_F(DownloadFlow, UnknownRevisionRefreshesTheNode)
{
    auto node = stored("some content");
    auto unknown = node;
    // The service has no such revision but still knows the node, so the 404 leads to a refresh
    // that carries the node as the service holds it.
    unknown.revision_id = new_id();
    auto temp = download("f.txt", unknown, new_id());
    ASSERT_FALSE(temp.has_value());
    auto const* refresh = std::get_if<RemoteRefresh>(&temp.error());
    ASSERT_NE(refresh, nullptr) << describe_stop(temp.error());
    EXPECT_EQ(refresh->node, node);

    auto missing = node;
    // With the node id unknown as well, the refresh reports a deletion instead.
    missing.id = new_id();
    missing.revision_id = new_id();
    EXPECT_EQ(describe_result(download("f.txt", missing, new_id())), "refresh " + missing.id.to_string() + " delete");
}

TEST_F(DownloadFlow, CacheLimitAndPauseWaitWithoutAFile)
{
    auto node = stored(random_bytes(3000, 14));
    accounting = std::make_shared<CacheAccounting>(1000);
    auto full = download("f.bin", node, new_id());
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(std::get<Deferred>(full.error()), (Deferred { false, 60000, "storage_full" }));
    // The shortfall is the new size less the existing bytes, 3000 - 0, and not the 2000 by which
    // the file exceeds the limit.
    EXPECT_EQ(accounting->take_shortfall(ns), 3000u);
    // Without this the next download would be put off for lack of room and never reach the pause
    // check.
    accounting.reset();

    registry = std::make_shared<TransferRegistry>();
    registry->pause(node.id);
    auto paused = download("f.bin", node, new_id());
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(std::get<Deferred>(paused.error()), defer_paused());
    // The two refusals differ: lack of room is found before the temporary file is created, a pause
    // just after, so there the file has to be removed again.
    EXPECT_TRUE(top_names().empty());
}

TEST_F(DownloadFlow, AnInterruptedDownloadIsRedoneWithTheSameOp)
{
    auto content = random_bytes(9000, 15);
    auto node = stored(content);
    write("f.bin", "old");
    auto op = new_id();
    // The first run wrote its temporary file, then the process died before the rename.
    auto first = download("f.bin", node, op, "f.bin");
    ASSERT_TRUE(first.has_value()) << describe_result(first);
    // Makes the left-over file 9021 bytes long. The second run writes only 9000 and hashes what it
    // writes, not what the file holds, so only truncating at open gets rid of the 21-byte tail.
    std::ofstream(disk(*first), std::ios::binary | std::ios::app) << "half of a later write";
    EXPECT_EQ(read("f.bin"), "old");

    // The restarted op truncates the left-over file and ends with the full content in place.
    auto second = download("f.bin", node, op, "f.bin");
    ASSERT_TRUE(second.has_value()) << describe_result(second);
    EXPECT_EQ(*second, *first);
    must(rename_local(root(), *second, "f.bin"), "rename");
    EXPECT_EQ(read("f.bin"), content);
    EXPECT_EQ(top_names(), std::vector<std::string> { "f.bin" });
}

TEST_F(Download, GatewayRefusalEndsOnlyTheOp)
{
    write("a.bin", random_bytes(3000, 16));
    auto node = scanned("a.bin");
    auto stored = upload_new("a.bin", node);
    ASSERT_TRUE(stored.has_value()) << describe_result(stored);
    must(service().add_fault(dev::Fault { "GET", "/v1/blocks/", 401, "unauthorized", "", 0, std::nullopt, 0, -1 }), "fault");
    // No reusable copy is named, so the blocks are asked of the gateway although "a.bin" holds the
    // same content.
    auto temp = execute_download(context(), DownloadRequest { new_id(), "b.bin", stored->node, std::nullopt });
    ASSERT_FALSE(temp.has_value());
    auto const* error = std::get_if<CoreError>(&temp.error());
    ASSERT_NE(error, nullptr) << describe_stop(temp.error());
    EXPECT_EQ(error->kind(), CoreError::Kind::Remote) << error->to_string();
    // A 401 from the block gateway fails this download only; it must not make the device refresh
    // its tokens.
    EXPECT_EQ(device.tokens->refreshes(), 0);
    EXPECT_EQ(top_names(), std::vector<std::string> { "a.bin" });
}

}
}

namespace drive::testing {
namespace {

TEST_F(DownloadFlow, ALocalCopyChangedDuringTheDownloadIsNotReused)
{
    auto old_content = random_bytes(40000, 17);
    auto node = stored(old_content);
    write("f.bin", old_content);
    auto next = stored(old_content.substr(0, 20000) + "changed" + old_content.substr(20000), node.id, node.revision_id);
    // The copy is replaced after its blocks were hashed, by content of the same length, so reads
    // still return full ranges and only the digest check on each reused block notices. Blocks past
    // the insertion are read after a fetched one, so they meet the new content.
    counting->after_block_get = [this] { write("f.bin", random_bytes(40000, 18)); };
    auto temp = download("f.bin", next, new_id(), "f.bin");
    counting->after_block_get = nullptr;
    EXPECT_EQ(describe_result(temp), "deferred local copy changed during download rescan");
    EXPECT_EQ(top_names(), std::vector<std::string> { "f.bin" });
}

}
}

namespace drive::testing {
namespace {

// A folder of the drive on a file system of its own, 64 KiB in all: writes past that fail with
// ENOSPC, as on a full disk.
class SmallDisk {
public:
    explicit SmallDisk(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
        std::filesystem::create_directories(m_folder);
        // Mounting needs privileges the test run may lack; the result is kept so that the test can
        // skip itself.
        m_mounted = ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDisk()
    {
        // MNT_DETACH takes the mount out of the tree even if something still holds it open. The
        // folder itself stays behind.
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    SmallDisk(SmallDisk const&) = delete;
    SmallDisk& operator=(SmallDisk const&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

// The next blocks are already on their way while a block is written: a failure on either side
// must stop the other and leave no partial file behind, whatever was written before it.
TEST_F(DownloadFlow, AFailureMidwayStopsTheFetchingAndLeavesNothingBehind)
{
    auto content = random_bytes(100000, 19);
    auto node = stored(content);
    auto manifest = must(device.client->get_manifest(ns, *node.revision_id, node.id), "manifest");
    // Far more blocks than the window of 16, so stopping early shows up as a request count below
    // the total.
    ASSERT_GT(manifest.blocks.size(), 64u);

    {
        // Its 65536 bytes cannot hold the 100000 of the content. The inner scope unmounts it
        // before the gateway half begins.
        SmallDisk disk_space(disk("small"));
        if (!disk_space.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        auto temp = download("small/f.bin", node, new_id());
        ASSERT_FALSE(temp.has_value());
        auto const* error = std::get_if<CoreError>(&temp.error());
        ASSERT_NE(error, nullptr) << describe_stop(temp.error());
        EXPECT_EQ(error->kind(), CoreError::Kind::Io) << error->to_string();
        EXPECT_NE(error->to_string().find(std::strerror(ENOSPC)), std::string::npos) << error->to_string();
        // Has to be checked while the mount is in place; afterwards the path shows the plain
        // folder underneath, which is empty in either case.
        EXPECT_TRUE(std::filesystem::is_empty(disk("small")));
        // Fetching stopped at the window ahead of the block that failed to be written.
        EXPECT_LT(counting->block_gets.load(), int(manifest.blocks.size()));
    }

    // The gateway fails one block in the middle, after many were written.
    counting->block_gets = 0;
    must(service().add_fault(dev::Fault { "GET", "/v1/blocks/", 500, "", "", 0, std::nullopt, 40, 1 }), "fault");
    auto temp = download("f.bin", node, new_id());
    ASSERT_FALSE(temp.has_value());
    EXPECT_TRUE(std::holds_alternative<CoreError>(temp.error())) << describe_stop(temp.error());
    EXPECT_EQ(top_names(), std::vector<std::string> { "small" });
    EXPECT_LT(counting->block_gets.load(), int(manifest.blocks.size()));
}

// Content that repeats itself (zeros, copies of one record) names the same blocks many times:
// each is fetched once, its later places filled from what was written.
TEST_F(DownloadFlow, ARepeatedBlockIsFetchedOnce)
{
    auto record = random_bytes(3000, 20);
    std::string content;
    for (int copy = 0; copy < 30; ++copy)
        content += record;
    content += std::string(20000, '\0');
    auto node = stored(content);
    auto manifest = must(device.client->get_manifest(ns, *node.revision_id, node.id), "manifest");
    std::set<ContentHash> distinct;
    for (auto const& block : manifest.blocks)
        distinct.insert(block.hash);
    // More than half the places in the manifest must be repeats, or the count below would prove
    // little.
    ASSERT_LT(distinct.size() * 2, manifest.blocks.size());

    auto temp = download("f.bin", node, new_id());
    ASSERT_TRUE(temp.has_value()) << describe_result(temp);
    EXPECT_EQ(read(*temp), content);
    // Every later place is read back from the temporary file, which first flushes the writer's 8
    // KiB buffer, as the first occurrence may still be sitting there.
    EXPECT_EQ(counting->block_gets.load(), int(distinct.size()));
}

}
}
