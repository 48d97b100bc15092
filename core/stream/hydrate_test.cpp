/*
 * Runs hydration and cache trimming against a real store and checks what is left on disk, in the
 * `materialized` table, in the statistics and in the download counter. The drive tests put files
 * on the service through `phone`, run `cycle()` so that the local mirror learns of them, and then
 * hydrate while `watch` records the requests; faults added to the service delay, stall or refuse
 * block answers. The trimming tests need no service and write rows with chosen sizes and fetch
 * times. The last test scripts the answers itself, so that it can choose the gateway URL a
 * manifest names.
 */
#include "core/stream/hydrate.h"

#include <future>

#include "core/stream/local_ops.h"
#include "tests/support/stream_drive_fixture.h"
#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::must;
using testing::StreamDriveTest;

// Adds views of the two things a failed hydration must not leave: files in the temp folder and a
// row in `materialized`.
class HydrateTest : public StreamDriveTest {
protected:
    // A folder that was not made yet counts as empty; iterating over a missing one would throw.
    std::vector<std::string> temp_names()
    {
        std::vector<std::string> names;
        if (std::filesystem::exists(temp_folder()))
            for (auto const& entry : std::filesystem::directory_iterator(temp_folder()))
                names.push_back(entry.path().filename().string());
        return names;
    }
    int64_t materialized(Uuid id) { return query_int("SELECT COUNT(*) FROM materialized WHERE node_id = '" + id.to_string() + "'"); }
    // Hydrates, checks where the file was put and returns its bytes. The file belongs to the
    // caller, so it is deleted here and later checks of the temp folder see only what hydration
    // left.
    std::string hydrated(Uuid id, std::optional<Uuid> revision = std::nullopt)
    {
        auto file = must(hydrate_item(*store, id, temp_folder(), revision), "hydrate");
        EXPECT_EQ(file.path.parent_path(), temp_folder());
        EXPECT_TRUE(file.path.filename().string().ends_with(".tmp"));
        auto bytes = read_file(file.path);
        std::filesystem::remove(file.path);
        return bytes;
    }
};

TEST_F(HydrateTest, ALargeFileIsFetchedInWindowsOfSixteenWithFourRequestsAtMost)
{
    // Forty blocks make three windows: 0 to 15 distinct, 16 to 31 one block repeated, 32 to 39
    // distinct. The middle window shows that a repeated block is fetched once yet written sixteen
    // times.
    std::vector<std::string> blocks;
    for (int n = 0; n < 16; ++n)
        blocks.push_back("first window block " + std::to_string(n));
    for (int n = 0; n < 16; ++n)
        blocks.push_back("one block sixteen times");
    for (int n = 0; n < 8; ++n)
        blocks.push_back("last window block " + std::to_string(n));
    std::string whole;
    for (auto const& block : blocks)
        whole += block;
    auto file = put_file(phone, ns, "large.bin", blocks);
    cycle();
    // The delay keeps requests open long enough to overlap, without which neither the limit of
    // four nor the raised download counter could be observed.
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .latency_ms = 40 }), "latency");
    watch->forget();

    // Hydration blocks until the file is complete, so it runs on a second thread while this one
    // watches `downloads` rise to 1.
    auto running = std::async(std::launch::async, [&] { return hydrate_item(*store, file.node.id, temp_folder()); });
    EXPECT_TRUE(eventually([&] { return store->downloads.load() == 1; }));
    auto result = running.get();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(read_file(result->path), whole);
    EXPECT_EQ(store->downloads.load(), 0u);
    EXPECT_EQ(result->entry.id, file.node.id);

    // The middle window costs one request for its sixteen equal blocks, so 40 blocks take 25
    // requests.
    EXPECT_EQ(watch->count(HttpMethod::Get, "/v1/blocks/"), 16u + 1u + 8u);
    EXPECT_EQ(watch->max_in_flight(), 4u);
    // Every block of a window has arrived before the next window's first request.
    auto window_of = [&](std::string const& hash) {
        // Finds the first block with this hash, so the repeated one resolves to index 16 and
        // window 1. A hash that belongs to no block gives 99, which the assertion below rejects.
        for (size_t index = 0; index < blocks.size(); ++index)
            if (blake3_of(blocks[index]).to_hex() == hash)
                return index / 16;
        return size_t(99);
    };
    size_t highest_started = 0;
    // Requests begun and not yet ended, per window.
    std::vector<int> open(3, 0);
    for (auto const& event : watch->events()) {
        // The text after an event's first space is the block's hash; the word before it tells a
        // start from an end.
        auto window = window_of(event.substr(event.find(' ') + 1));
        ASSERT_LT(window, 3u);
        if (event.starts_with("start")) {
            // For a start in window 2, both `open[0]` and `open[1]` must be back at 0. Within one
            // window starts and ends may interleave freely.
            for (size_t earlier = 0; earlier < window; ++earlier)
                EXPECT_EQ(open[earlier], 0) << "window " << window << " began before window " << earlier << " ended";
            // Starts may stay in the current window or go on to a later one, but not return to an
            // earlier one.
            EXPECT_GE(window, highest_started);
            highest_started = window;
            ++open[window];
        } else {
            --open[window];
        }
    }
    EXPECT_EQ(materialized(file.node.id), 1);
    auto stats = read_stream_stats(*store, now_ms());
    EXPECT_EQ(stats.today.download_files, 1);
    EXPECT_EQ(stats.today.download_bytes, int64_t(whole.size()));
}

TEST_F(HydrateTest, AFlippedByteFailsTheBlockAndLeavesNothing)
{
    auto file = put_file(phone, ns, "flip.bin", { "block one", "block two" });
    cycle();
    // The first block still verifies, so the failure comes after good data was fetched, and the
    // partly filled temporary file has to go as well.
    watch->flip_block(blake3_of(std::string("block two")).to_hex());
    auto result = hydrate_item(*store, file.node.id, temp_folder());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "remote: block " + blake3_of(std::string("block two")).to_hex() + " failed verification");
    EXPECT_TRUE(temp_names().empty());
    EXPECT_EQ(materialized(file.node.id), 0);
    EXPECT_EQ(store->downloads.load(), 0u);
    // A failed download adds nothing to the statistics, not even for the block that did verify.
    EXPECT_EQ(read_stream_stats(*store, now_ms()).total, Counts {});
}

// A read whose block answer stalls for ten minutes ends as soon as its caller gives up (the file
// was closed) or the drive stops, and leaves nothing behind.
TEST_F(HydrateTest, AReadIsCancelledByItsCallerAndByTheDrivesStop)
{
    auto file = put_file(phone, ns, "stalled.bin", { "a block whose answer stalls" });
    cycle();
    for (bool by_caller : { true, false }) {
        SCOPED_TRACE(by_caller ? "cancelled by the caller" : "cancelled by the drive's stop");
        // One byte arrives and then nothing for ten minutes, so the request is stuck in the middle
        // of its answer. The test can finish quickly only if the stop interrupts that wait.
        must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .times = 1, .stall_after_bytes = 1, .stall_ms = 600'000 }),
            "stall");
        watch->forget();
        std::stop_source caller;
        std::stop_source drive;
        // Both passes give the store a fresh drive stop, but only the second one fires it. The
        // store still holds that fired stop after the loop, which the check below relies on.
        store->set_worker(sender, drive.get_token());
        auto running = std::async(std::launch::async, [&] {
            return hydrate_item(*store, file.node.id, temp_folder(), std::nullopt, caller.get_token());
        });
        // Stopping before the block request is out would test an early exit and not the
        // interruption of a waiting request.
        ASSERT_TRUE(eventually([&] { return watch->count(HttpMethod::Get, "/v1/blocks/") == 1; }));
        (by_caller ? caller : drive).request_stop();
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), CoreError::Kind::Cancelled) << result.error().to_string();
        EXPECT_TRUE(temp_names().empty());
        EXPECT_EQ(materialized(file.node.id), 0);
        EXPECT_EQ(store->downloads.load(), 0u);
        // A request cancelled before the service read it leaves its stall waiting for the next one.
        must(service().clear_faults(), "clear");
    }
    // Once stopped, the drive reads nothing more until it is started again.
    auto stopped = hydrate_item(*store, file.node.id, temp_folder());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), CoreError::Kind::Cancelled);
    // Setting the worker without the fired stop lets the same store read again.
    store->set_worker(sender);
    EXPECT_EQ(hydrated(file.node.id), "a block whose answer stalls");
}

TEST_F(HydrateTest, TheWholeFileIsCheckedOnlyForTheCurrentRevision)
{
    auto first = put_file(phone, ns, "two revisions.txt", { "old ", "text" });
    // Naming the first revision as the base makes this a second revision of the same node, not a
    // second file.
    put_file(phone, ns, "two revisions.txt", { "new text" }, first.node.id, first.node.revision_id);
    cycle();
    EXPECT_EQ(hydrated(first.node.id), "new text");
    // An older revision has no known hash here: fetched without the whole-file check.
    EXPECT_EQ(hydrated(first.node.id, first.node.revision_id), "old text");

    // The current one is compared with the mirror's hash.
    execute("UPDATE items SET content_hash = '" + blake3_of(std::string("something else")).to_hex() + "' WHERE id = '"
        + first.node.id.to_string() + "'");
    // The blocks still match their own digests here; only the comparison of the whole file with
    // the altered mirror hash can fail.
    auto result = hydrate_item(*store, first.node.id, temp_folder());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "remote: file did not match its hash");
    EXPECT_TRUE(temp_names().empty());
}

TEST_F(HydrateTest, AQueuedUploadIsServedFromItsStagedCopyWithoutARequest)
{
    cycle();
    // No cycle follows the creation, so the upload stays queued and its staged copy is the one
    // place that has the bytes.
    auto file = must(create_item(*store, CreateRequest { "local.txt", NodeKind::File, ns, source("local bytes") }), "create");
    watch->forget();
    EXPECT_EQ(hydrated(file.id), "local bytes");
    // Not even the manifest is asked for.
    EXPECT_EQ(watch->count_all(), 0u);
    EXPECT_EQ(materialized(file.id), 1);

    // A file made here whose staged copy is gone has nothing to fetch.
    std::filesystem::remove(staged_path(*store, queued(file.id).at(0).id));
    auto result = hydrate_item(*store, file.id, temp_folder());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "invalid value: file has no content yet");

    // An edited file of the service whose staged copy is gone comes from the revision the edit
    // started from.
    auto served = put_file(phone, ns, "served.txt", { "served" });
    cycle();
    hold_writes();
    must(update_item(*store, served.node.id, UpdateRequest { {}, {}, source("edit"), {} }), "edit");
    std::filesystem::remove(staged_path(*store, queued(served.node.id).at(0).id));
    // The bytes are the service's "served" and not the lost "edit".
    EXPECT_EQ(hydrated(served.node.id), "served");

    // A staged copy that cannot be read leaves no temporary file behind.
    auto other = must(create_item(*store, CreateRequest { "other.txt", NodeKind::File, ns, source("other") }), "create");
    auto staged = staged_path(*store, queued(other.id).at(0).id);
    std::filesystem::remove(staged);
    // A directory under the staged copy's name exists but cannot be read as a file, which forces a
    // read error where a missing copy would fall back to the service.
    std::filesystem::create_directory(staged);
    result = hydrate_item(*store, other.id, temp_folder());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(CoreError::Kind::Io)) << result.error().to_string();
    EXPECT_TRUE(temp_names().empty());
}

TEST_F(HydrateTest, RefusalsAndTheRecordOfWhatIsHeld)
{
    auto folder = put_folder(phone, ns, "Folder");
    auto file = put_file(phone, ns, "held.txt", { "held" });
    cycle();
    EXPECT_EQ(hydrate_item(*store, folder.node.id, temp_folder()).error().to_string(), "invalid value: folders have no contents");
    EXPECT_EQ(hydrate_item(*store, new_id(), temp_folder()).error().kind(), CoreError::Kind::NotFound);

    // A gateway refusing its grant fails the hydration, never the session.
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .status = 401, .code = "unauthorized", .times = 1 }), "fault");
    auto refused = hydrate_item(*store, file.node.id, temp_folder());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Remote)) << refused.error().to_string();
    // A 401 from the gateway concerns the manifest's grant, so it must not make the client refresh
    // its session tokens.
    EXPECT_EQ(laptop.tokens->refreshes(), 0);

    // A statistics row that cannot be read does not cost a checked download.
    execute("INSERT INTO stream_stats VALUES (" + std::to_string(now_ms() / 86'400'000) + ", 'not counts')");
    // A fetch time of 5 is far in the past, so the check after the hydration can tell that the row
    // was rewritten.
    must(record_materialized_at(*store, file.node.id, 5), "record");
    EXPECT_EQ(hydrated(file.node.id), "held");
    EXPECT_GT(query_int("SELECT fetched_at FROM materialized"), 5); // a second hydration moves it to the back
    EXPECT_EQ(must(cache_bytes(*store), "cache bytes"), 4);
    EXPECT_EQ(must(item_content_hash(*store, file.node.id), "hash"), blake3_of(std::string("held")));
    EXPECT_FALSE(must(item_content_hash(*store, new_id()), "hash"));
}

using testing::StreamFixture;

class TrimCacheTest : public StreamFixture {
protected:
    // Returns void because ASSERT_TRUE leaves the function with a bare return.
    void hold(int n, int64_t fetched_at) { ASSERT_TRUE(record_materialized_at(store(), id(n), fetched_at)); }
    StreamItem file(int n, std::optional<Uuid> parent, int64_t size)
    {
        auto made = item(n, parent, "f" + std::to_string(n), NodeKind::File);
        made.size = size;
        return made;
    }
    std::vector<Uuid> trimmed(int64_t limit) { return trim_cache(store(), limit).value(); }
};

TEST_F(TrimCacheTest, OldestFirstSkippingPinsAndQueuedWrites)
{
    // The sizes add up to 250, the total the limits below are measured against. File 2 lies in
    // folder 1; the rest are at the root.
    put({ item(1, root(), "pinned folder"), file(2, id(1), 100), file(3, root(), 10), file(4, root(), 20), file(5, root(), 30),
        file(6, root(), 40), file(7, root(), 50) });
    hold(2, 1); // under a pinned folder
    hold(3, 5);
    hold(4, 3); // ties with 5, which sorts after it
    hold(5, 3);
    hold(6, 2); // has a queued write
    hold(7, 9);
    execute("INSERT INTO pins VALUES ('" + id(1).to_string() + "', 1)");
    {
        auto db = store().lock_stream_db();
        // The queued write keeps file 6 from being dropped, although only file 2 was fetched
        // earlier.
        ASSERT_TRUE(enqueue_write(*db, id(6), writes::Trash { std::nullopt }, 0));
    }
    EXPECT_EQ(cache_bytes(store()).value(), 250);

    // Dropping file 4 (20 bytes) leaves 230, so limit 230 stops there while 229 also takes file 5
    // and leaves 200. At 0 and below, the four droppable files go and 140 bytes stay: the pinned
    // 100 and the queued 40. INT64_MIN covers arithmetic on the limit, since 250 minus it would
    // overflow.
    struct Case {
        int64_t limit;
        std::vector<Uuid> expected;
    };
    Case const cases[] = {
        { 250, {} },
        { 1000, {} },
        { 249, { id(4) } },
        { 230, { id(4) } },
        { 229, { id(4), id(5) } },
        { 0, { id(4), id(5), id(3), id(7) } },
        { -5, { id(4), id(5), id(3), id(7) } },
        { INT64_MIN, { id(4), id(5), id(3), id(7) } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(trimmed(c.limit), c.expected) << c.limit;

    // Removed files and folders never count.
    {
        auto db = store().lock_stream_db();
        ASSERT_TRUE(mark_item_removed(*db, id(7), next_change(*db).value()));
    }
    // The folder gets the oldest fetch time, so it would lead the list if folders counted. The
    // total is 250 less the 50 of removed file 7.
    hold(1, 0);
    EXPECT_EQ(cache_bytes(store()).value(), 200);
    EXPECT_EQ(trimmed(0), (std::vector<Uuid> { id(4), id(5), id(3) }));
}

}
}

namespace drive {
namespace {

using ScriptedHydrateTest = testing::StreamFixture;

// The grant of a manifest is sent only to a gateway the client accepts: https, or http on a
// loopback address.
TEST_F(ScriptedHydrateTest, TheGrantGoesOnlyToAnAcceptedGateway)
{
    // The scripted answer captures this by reference, so each assignment below changes the gateway
    // named by the next manifest.
    std::string gateway;
    auto& scripted = scripted_store([&](ApiRequest const& request) {
        // Hash and size describe the five bytes "bytes", which any other request is answered with,
        // so a download from an accepted gateway passes verification.
        if (request.url.find("/manifest") != std::string::npos)
            return ApiResponse { 200, "{\"revisionId\":\"" + id(100001).to_string() + "\",\"size\":5,\"blocks\":[{\"hash\":\""
                    + blake3_of(std::string("bytes")).to_hex() + "\",\"size\":5}],\"transferToken\":\"grant\",\"gatewayUrl\":\"" + gateway + "\"}" };
        return ApiResponse { 200, "bytes" };
    });
    put({ item(1, root(), "f.txt", NodeKind::File) });
    auto temp = m_folder / "temp";
    // Plain http to a host that is not loopback, a loopback address with a user name before it,
    // and a scheme that is neither http nor https.
    for (auto const& refused : { "http://gateway.example.com", "http://user@127.0.0.1", "ftp://127.0.0.1" }) {
        gateway = refused;
        auto result = hydrate_item(scripted, id(1), temp);
        ASSERT_FALSE(result) << refused;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Remote)) << result.error().to_string();
    }
    // The grant travels with block requests, so seeing nothing but manifest requests shows that it
    // was not sent.
    for (auto const& url : requests())
        EXPECT_NE(url.find("/manifest"), std::string::npos) << url;
    EXPECT_TRUE(std::filesystem::is_empty(temp));

    gateway = "https://gateway.example.com";
    auto accepted = hydrate_item(scripted, id(1), temp);
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    EXPECT_EQ(read_file(accepted->path), "bytes");
    EXPECT_TRUE(requests().back().starts_with("https://gateway.example.com/v1/blocks/"));
}

}
}
