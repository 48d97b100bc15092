/*
 * Tests streamed reads end to end: a file is put on the drive by another device, a cycle brings it
 * into the mirror, and stream_item then hands its blocks to a sink that records them. The tests
 * compare the recorded offsets and bytes with the expected order, and check what the stream leaves
 * behind in the materialized table and the temporary folder. The watch on the gateway counts block
 * requests and damages chosen blocks; it keeps its state between cases, so tests reset it where a
 * case needs a fresh start.
 */
#include "core/stream/stream_read.h"

#include <map>
#include <mutex>

#include "core/stream/hydrate.h"
#include "core/stream/local_ops.h"
#include "tests/support/stream_drive_fixture.h"
#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

// What a reader was handed, in order.
struct Received {
    std::vector<std::pair<uint64_t, std::string>> blocks;

    std::vector<uint64_t> offsets() const
    {
        std::vector<uint64_t> result;
        for (auto const& block : blocks)
            result.push_back(block.first);
        return result;
    }
    // The file as the blocks lay it out; holes stay zero.
    std::string assembled(size_t size) const
    {
        // A block that reaches past `size` makes the string longer, so a comparison with the real
        // file fails instead of hiding the surplus.
        std::string file(size, '\0');
        for (auto const& [offset, bytes] : blocks)
            file.replace(offset, bytes.size(), bytes);
        return file;
    }
};

class StreamReadTest : public StreamDriveTest {
protected:
    // Streams one item into `received`, which the sink fills by reference during the call. On a
    // failed stream it still holds the blocks handed on before the error.
    Result<StreamEntry> stream(Uuid id, uint64_t first_needed, Received& received,
        std::function<void()> on_first = nullptr, std::optional<Uuid> revision = std::nullopt)
    {
        StreamRead read;
        read.first_needed = first_needed;
        read.deliver = [&](uint64_t offset, std::string_view bytes) -> Result<void> {
            // The callback runs before the first block is recorded, while the list is still empty,
            // so it runs once per stream and sees the moment of the first delivery.
            if (received.blocks.empty() && on_first)
                on_first();
            // The view points into a buffer the stream gives up after the call, so the bytes are
            // copied.
            received.blocks.emplace_back(offset, std::string(bytes));
            return {};
        };
        return stream_item(*store, id, temp_folder(), revision, read);
    }
    // The tests expect 1 after a completed stream and 0 after a failed one.
    int64_t materialized(Uuid id) { return query_int("SELECT COUNT(*) FROM materialized WHERE node_id = '" + id.to_string() + "'"); }
    bool temp_folder_empty()
    {
        // The folder may not exist, since a spool creates it on demand, and is_empty throws on a
        // missing path.
        return !std::filesystem::exists(temp_folder()) || std::filesystem::is_empty(temp_folder());
    }
};

// Six blocks of different lengths; a reader's first byte decides where the stream starts.
TEST_F(StreamReadTest, TheBlockTheReaderNeedsComesFirstThenTheRestOfTheFileOnce)
{
    std::vector<std::string> blocks { "zero ", "one one ", "two two two ", "three ", "four four ", "five" };
    std::string whole;
    std::vector<uint64_t> offsets;
    // The lengths 5, 8, 12, 6, 10 and 4 give offsets 0, 5, 13, 25, 31 and 41 and a size of 45, so
    // each offset names exactly one block.
    for (auto const& block : blocks) {
        offsets.push_back(whole.size());
        whole += block;
    }
    auto file = put_file(phone, ns, "six blocks.txt", blocks);
    cycle();
    struct Case {
        char const* name;
        uint64_t first_needed;
        std::vector<size_t> order;
    };
    // The second case asks for byte 27, inside the block at 25 to 30. Byte 44 is the last one and
    // 45 the first past the end, which together pin the boundary where the stream falls back to
    // block 0.
    std::vector<Case> const cases {
        { "from the start", 0, { 0, 1, 2, 3, 4, 5 } },
        { "inside the fourth block", offsets[3] + 2, { 3, 4, 5, 0, 1, 2 } },
        { "the last byte", whole.size() - 1, { 5, 0, 1, 2, 3, 4 } },
        { "at the end of the file", whole.size(), { 0, 1, 2, 3, 4, 5 } },
        { "far past the end", whole.size() * 100, { 0, 1, 2, 3, 4, 5 } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // A row left by the case before would satisfy the count of one below even if this stream
        // recorded nothing.
        execute("DELETE FROM materialized");
        Received received;
        auto streamed = stream(file.node.id, test.first_needed, received);
        ASSERT_TRUE(streamed) << streamed.error().to_string();
        EXPECT_EQ(streamed->id, file.node.id);
        std::vector<uint64_t> expected;
        for (auto index : test.order)
            expected.push_back(offsets[index]);
        EXPECT_EQ(received.offsets(), expected);
        // Together with the exact offsets this shows that each block came once and with its own
        // bytes.
        EXPECT_EQ(received.assembled(whole.size()), whole);
        EXPECT_EQ(materialized(file.node.id), 1);
        EXPECT_TRUE(temp_folder_empty()) << "the spool of blocks handed on early is gone";
    }
    // Each stream counts as a download, although all five cases read the same file.
    EXPECT_EQ(read_stream_stats(*store, now_ms()).today.download_files, int64_t(cases.size()));
}

// A block that does not match its digest never reaches the reader, and the last block of a file
// whose whole hash is wrong is never handed on, so the reader never holds a complete wrong file.
TEST_F(StreamReadTest, ABadBlockIsNeverHandedOnAndAWrongFileNeverCompletes)
{
    std::vector<std::string> blocks { "first block ", "second block ", "third block ", "fourth block" };
    std::vector<uint64_t> offsets;
    uint64_t size = 0;
    for (auto const& block : blocks) {
        offsets.push_back(size);
        size += block.size();
    }
    auto file = put_file(phone, ns, "checked.txt", blocks);
    cycle();
    struct Case {
        char const* name;
        std::optional<size_t> flipped; // the gateway damages this block
        bool wrong_hash = false;       // the mirror expects another file
        uint64_t first_needed = 0;
        // The indexes the sink must have received before the error, in order.
        std::vector<size_t> handed_on;
        std::string error;
    };
    auto damaged = "remote: block " + blake3_of(blocks[2]).to_hex() + " failed verification";
    // With the third block damaged, a read from block 3 fetches 3, 0, 1, 2 and fails only at its
    // last block. A wrong file read from block 1 fetches 1, 2, 3, 0, so block 0 is the one held
    // back.
    std::vector<Case> const cases {
        { "a damaged block in order", 2, false, 0, { 0, 1 }, damaged },
        { "a damaged block read first", 2, false, offsets[2], {}, damaged },
        { "a damaged block after the wrap", 2, false, offsets[3], { 3, 0, 1 }, damaged },
        { "a wrong file read in order", std::nullopt, true, 0, { 0, 1, 2 }, "remote: file did not match its hash" },
        { "a wrong file read from the middle", std::nullopt, true, offsets[1], { 1, 2, 3 }, "remote: file did not match its hash" },
    };
    auto const right_hash = must(item_content_hash(*store, file.node.id), "hash");
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The damage lasts until the next call, so a case without a damaged block has to clear the
        // one before it.
        watch->flip_block(test.flipped ? std::optional(blake3_of(blocks[*test.flipped]).to_hex()) : std::nullopt);
        auto hash = test.wrong_hash ? blake3_of(std::string("another file")) : *right_hash;
        // The stored hash is what the finished stream is compared with. It is written in each
        // case, so no case depends on what an earlier one left there.
        execute("UPDATE items SET content_hash = '" + hash.to_hex() + "' WHERE id = '" + file.node.id.to_string() + "'");
        Received received;
        auto streamed = stream(file.node.id, test.first_needed, received);
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().to_string(), test.error);
        std::vector<uint64_t> expected;
        for (auto index : test.handed_on)
            expected.push_back(offsets[index]);
        EXPECT_EQ(received.offsets(), expected);
        for (auto const& [offset, bytes] : received.blocks) {
            auto index = size_t(std::find(offsets.begin(), offsets.end(), offset) - offsets.begin());
            // An offset that starts no block makes find return the end, index 4, which would read
            // outside `blocks` below.
            ASSERT_LT(index, blocks.size());
            EXPECT_EQ(bytes, blocks[index]);
        }
        EXPECT_EQ(materialized(file.node.id), 0);
        // A failed stream must also give back its place in the count of running downloads, which
        // the status report shows.
        EXPECT_EQ(store->downloads.load(), 0u);
        EXPECT_TRUE(temp_folder_empty());
    }
    watch->flip_block(std::nullopt);
}

// The first block reaches the reader while most of the file has not even been asked for: the
// requests run a bounded distance ahead of what was handed on, the needed block's first.
TEST_F(StreamReadTest, TheFirstBlockArrivesBeforeTheRestIsRequested)
{
    std::vector<std::string> blocks;
    // The number in each text gives each block its own digest, by which the watch can tell them
    // apart.
    for (int n = 0; n < 48; ++n)
        blocks.push_back("block number " + std::to_string(n) + " of the long file");
    auto file = put_file(phone, ns, "long.txt", blocks);
    cycle();
    // Slow answers keep requests open long enough to overlap, so the limit on requests in flight
    // is really put to use.
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .latency_ms = 30 }), "latency");
    // Drops what was recorded so far, so that the counts below cover this stream alone.
    watch->forget();
    size_t requested_at_first = 0;
    Received received;
    uint64_t tenth = 0;
    // The sizes of blocks 0 to 9 add up to the offset of block 10, so the reader waits for the
    // first byte of that block.
    for (int n = 0; n < 10; ++n)
        tenth += blocks[size_t(n)].size();
    auto streamed = stream(file.node.id, tenth, received, [&] { requested_at_first = watch->count(HttpMethod::Get, "/v1/blocks/"); });
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    // At most 17 of the 48 blocks: the one being handed on and the 16 ahead of it.
    EXPECT_LE(requested_at_first, stream_read_ahead_blocks + 1);
    // The blocks before the needed one are fetched as well, each block by a single request.
    EXPECT_EQ(watch->count(HttpMethod::Get, "/v1/blocks/"), blocks.size());
    EXPECT_LE(watch->max_in_flight(), stream_read_threads);
    // The threads start their requests in any order, but the needed block is among the first.
    auto events = watch->events();
    auto needed = std::find(events.begin(), events.end(), "start " + blake3_of(blocks[10]).to_hex());
    EXPECT_LT(needed - events.begin(), std::ptrdiff_t(stream_read_threads));
}

// Contents with nothing to fetch: a queued upload's staged copy and an empty file.
TEST_F(StreamReadTest, AStagedCopyAndAnEmptyFileNeedNoBlocks)
{
    auto empty = put_file(phone, ns, "empty.txt", {});
    cycle();
    // No cycle follows, so the upload is still queued and the contents exist only on this device.
    auto local = must(create_item(*store, CreateRequest { "local.txt", NodeKind::File, ns, source("local bytes") }), "create");
    struct Case {
        char const* name;
        Uuid id;
        std::vector<std::pair<uint64_t, std::string>> handed_on;
        size_t block_requests;
    };
    // The staged copy arrives as one piece at offset 0. For the empty file the sink is not called
    // at all.
    std::vector<Case> const cases {
        { "the staged copy", local.id, { { 0, "local bytes" } }, 0 },
        { "an empty file", empty.node.id, {}, 0 },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        watch->forget();
        Received received;
        auto streamed = stream(test.id, 0, received);
        ASSERT_TRUE(streamed) << streamed.error().to_string();
        EXPECT_EQ(received.blocks, test.handed_on);
        EXPECT_EQ(watch->count(HttpMethod::Get, "/v1/blocks/"), test.block_requests);
        // Both items count as materialized although no block was requested.
        EXPECT_EQ(materialized(test.id), 1);
    }
}

}
}
