#include "desktop/cloudfiles/cloud_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/platform/cloudfiles/placeholder_state.h"
#include "desktop/provider/providers.h"
#include "tests/support/child_process.h"
#include "tests/support/fuse_mounts.h"
#include "tests/support/stream_entries.h"
#include "tests/support/stream_drive_fixture.h"

// An on-demand drive as the program runs it: the program's own sync roots (CloudFiles over the
// FUSE file system, content fetched by the store's hydrate_item), the drive's worker and long
// poll on their threads, and the provider registry re-projecting the folder after each change,
// all against the development service. Other processes use the mounted folder (root and
// /dev/fuse, as in CI).
namespace drive {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::StreamDriveTest;

class CloudFilesWithWorker : public StreamDriveTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "these tests need /dev/fuse";
        StreamDriveTest::SetUp();
        if (HasFatalFailure())
            return;
        m_roots = platform_sync_roots(folder() / "data", fetch_timeout());
        m_providers = std::make_shared<Providers>(folder() / "group");
        m_providers->set_reprojector([roots = std::weak_ptr<SyncRoots>(m_roots)](std::string const& root_key) {
            if (auto held = roots.lock())
                (void)held->spawn_apply(root_key);
        });
    }

    void TearDown() override
    {
        if (threads)
            threads->stop_and_join();
        if (m_providers) {
            (void)m_providers->remove(key());
            EXPECT_TRUE(m_providers->jobs().wait_idle(std::chrono::seconds(60)));
        }
        if (m_roots) {
            (void)m_roots->detach_sync_root(key());
            EXPECT_TRUE(cloud().wait_for_jobs(std::chrono::seconds(60)));
        }
        m_providers.reset();
        m_roots.reset();
        EXPECT_FALSE(test::mounted_below(folder())) << "a mount was left behind";
        StreamDriveTest::TearDown();
    }

    virtual std::chrono::milliseconds fetch_timeout() const { return std::chrono::seconds(60); }
    std::string key() const { return store_id(identity()); }
    fs::path drive() const { return folder() / "Drive"; }
    CloudFiles& cloud() { return static_cast<CloudFiles&>(*m_roots); }

    // What the sync service does for a drive in on-demand mode: the folder first, then the
    // provider, the worker whose changes signal the registry, and a first signal.
    void start_drive()
    {
        ASSERT_TRUE(m_roots->attach_sync_root(key(), "Drive", store, drive(), folder() / "data" / "stream-temp" / key()));
        m_providers->insert(Provider { key(), "Drive", store, ns });
        StreamDriveConfig config { identity(), "org", "Org", "personal", drive().string(), std::nullopt, 1 };
        auto signal = on_stream_change(m_providers, key());
        auto changed = std::make_shared<StreamChangeCallback>([this, signal] {
            signal();
            log.announce();
        });
        threads = start_stream_drive(std::move(config), store, status_callback(), changed, false);
        m_providers->signal(key());
    }

    // The placeholder state the platform keeps beside the file in the drive's backing tree.
    std::optional<PlaceholderState> state_of(std::string const& name)
    {
        auto state = read_placeholder_state((folder() / "data" / "stream-files" / key() / name).string());
        return state ? std::optional(*state) : std::nullopt;
    }
    std::optional<StreamEntry> live_named(std::string const& name) { return test::live_entry_named(*store, name); }
    static int64_t blocks(fs::path const& path) { return test::allocated_blocks(path); }
    static std::string contents(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::shared_ptr<SyncRoots> m_roots;
    std::shared_ptr<Providers> m_providers;
};

TEST_F(CloudFilesWithWorker, FilesFromTheServiceAreReadOnDemandAndFilesWrittenInTheFolderAreUploaded)
{
    std::vector<std::string> parts { std::string(70'000, 'p'), "and the end of what the phone sent" };
    put_file(phone, ns, "from the phone.txt", parts);
    put_file(phone, ns, "damaged on the way.txt", { "a block the gateway damages" });
    auto const sent = parts[0] + parts[1];
    start_drive();

    // The worker's first pull lands in the store and the registry projects it as placeholders.
    auto path = drive() / "from the phone.txt";
    ASSERT_TRUE(eventually([&] { return fs::exists(path) && fs::exists(drive() / "damaged on the way.txt"); }));
    EXPECT_EQ(fs::file_size(path), sent.size());
    EXPECT_EQ(blocks(path), 0) << "nothing is downloaded before it is read";

    // Another process reads the file: the bytes come from the service, checked against their
    // hashes on the way.
    size_t block_gets = watch->count(HttpMethod::Get, "/v1/blocks/");
    auto read = test::run_child({ "cat", path.string() });
    EXPECT_EQ(read.exit_code, 0);
    EXPECT_TRUE(read.output == sent) << read.output.size() << " bytes";
    EXPECT_GT(watch->count(HttpMethod::Get, "/v1/blocks/"), block_gets);
    EXPECT_GT(blocks(path), 0) << "the content stays on disk";
    EXPECT_EQ(test::run_child({ "cat", path.string() }).output, sent);

    // Damaged bytes never reach a reader: the read fails and nothing is marked on disk.
    watch->flip_block(blake3_of(std::string("a block the gateway damages")).to_hex());
    auto damaged = test::run_child({ "cat", (drive() / "damaged on the way.txt").string() });
    EXPECT_NE(damaged.exit_code, 0);
    EXPECT_EQ(damaged.output.find("a block the gateway damages"), std::string::npos);
    watch->flip_block(std::nullopt);
    auto damaged_state = state_of("damaged on the way.txt");
    ASSERT_TRUE(damaged_state);
    EXPECT_FALSE(damaged_state->content_local(int64_t(fs::file_size(drive() / "damaged on the way.txt"))));
    EXPECT_EQ(contents(drive() / "damaged on the way.txt"), "a block the gateway damages") << "a later read fetches it again";

    // A file written in the folder by another process reaches the service; once the upload is
    // recorded, the folder shows it as an in-sync placeholder that keeps its content.
    auto source = folder() / "outside.txt";
    std::string const written = "written in the folder by another program";
    std::ofstream(source, std::ios::binary) << written;
    ASSERT_EQ(test::run_child({ "cp", source.string(), (drive() / "made here.txt").string() }).exit_code, 0);
    ASSERT_TRUE(log.wait_until([&] {
        auto entry = live_named("made here.txt");
        auto state = state_of("made here.txt");
        return entry && queued(entry->id).empty() && state && state->placeholder() && state->in_sync;
    })) << "the upload never settled";
    auto made = live_named("made here.txt").value();
    auto on_service = service_node(made.id);
    EXPECT_EQ(on_service.node.name, "made here.txt");
    EXPECT_EQ(on_service.node.parent_id, ns);
    EXPECT_EQ(on_service.node.content_hash, blake3_of(written));
    EXPECT_TRUE(state_of("made here.txt")->content_local(int64_t(written.size())));
    EXPECT_EQ(contents(drive() / "made here.txt"), written);
    ASSERT_TRUE(log.wait_until([&] { auto last = log.last(); return last && last->state == SyncState::UpToDate && last->pending == 0; }));
}

// Blocks of `size` bytes that make up `whole`, in order.
std::vector<std::string> split_blocks(std::string const& whole, size_t size)
{
    std::vector<std::string> blocks;
    for (size_t offset = 0; offset < whole.size(); offset += size)
        blocks.push_back(whole.substr(offset, size));
    return blocks;
}

// Block number `skip` of `path` (blocks of `block` bytes), read by another process.
test::ChildResult read_range(fs::path const& path, size_t block, size_t skip, std::chrono::seconds limit = std::chrono::seconds(60))
{
    return test::run_child({ "dd", "if=" + path.string(), "bs=" + std::to_string(block), "skip=" + std::to_string(skip), "count=1",
                               "status=none" },
        limit);
}

// A reader of a large file waits for the blocks of its own range only, while the rest streams
// on; readers of the same file meanwhile share that one download; the file counts as held once
// it is complete and checked.
TEST_F(CloudFilesWithWorker, AReadWaitsOnlyForItsOwnBlocksAndReadersShareOneDownload)
{
    constexpr size_t block = 65536;
    constexpr size_t count = 64;
    auto const whole = random_bytes(block * count, 38);
    auto const file = put_file(phone, ns, "large.bin", split_blocks(whole, block));
    start_drive();
    auto path = drive() / "large.bin";
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    // Four requests at a time of 300 ms each: the whole file takes about five seconds.
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .latency_ms = 300 }), "latency");
    watch->forget();

    auto middle = read_range(path, block, 40);
    ASSERT_EQ(middle.exit_code, 0);
    EXPECT_TRUE(middle.output == whole.substr(40 * block, block));
    EXPECT_EQ(store->downloads.load(), 1u) << "the read came back while the file still streams";
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM materialized"), 0) << "a file is held only once it is complete";

    test::Child first({ "cat", path.string() });
    test::Child second({ "cat", path.string() });
    auto first_read = first.finish(std::chrono::seconds(60));
    auto second_read = second.finish(std::chrono::seconds(60));
    EXPECT_TRUE(first_read.output == whole) << first_read.output.size() << " bytes";
    EXPECT_TRUE(second_read.output == whole) << second_read.output.size() << " bytes";
    EXPECT_EQ(watch->count(HttpMethod::Get, "/v1/namespaces/" + ns.to_string() + "/revisions/"), 1u) << "one download for every reader";
    EXPECT_EQ(watch->count(HttpMethod::Get, "/v1/blocks/"), count);
    ASSERT_TRUE(eventually([&] { return query_int("SELECT COUNT(*) FROM materialized WHERE node_id = '" + file.node.id.to_string() + "'") == 1; }));
    EXPECT_TRUE(state_of("large.bin")->content_local(int64_t(whole.size())));
}

// A damaged block fails the reads that need it with an I/O error and is never shown; the blocks
// before it are served. A new revision on the service while the old one streams replaces it
// whole: no reader ever gets a file made of both.
TEST_F(CloudFilesWithWorker, ADamagedBlockFailsItsReadsAndANewRevisionNeverMixesWithTheOld)
{
    constexpr size_t block = 65536;
    auto const damaged_whole = random_bytes(block * 8, 1);
    auto const blocks = split_blocks(damaged_whole, block);
    put_file(phone, ns, "damaged.bin", blocks);
    auto const old_whole = random_bytes(block * 32, 2);
    auto const new_whole = random_bytes(block * 32, 3);
    auto const changing = put_file(phone, ns, "changing.bin", split_blocks(old_whole, block));
    start_drive();
    ASSERT_TRUE(eventually([&] { return fs::exists(drive() / "damaged.bin") && fs::exists(drive() / "changing.bin"); }));

    watch->flip_block(blake3_of(blocks[5]).to_hex());
    auto before = read_range(drive() / "damaged.bin", block, 1);
    EXPECT_EQ(before.exit_code, 0);
    EXPECT_TRUE(before.output == blocks[1]);
    auto bad = read_range(drive() / "damaged.bin", block, 5);
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_TRUE(bad.output.empty()) << bad.output.size() << " bytes of a damaged block";
    auto all = test::run_child({ "cat", (drive() / "damaged.bin").string() }, std::chrono::seconds(60));
    EXPECT_NE(all.exit_code, 0);
    EXPECT_LE(all.output.size(), 5 * block);
    EXPECT_TRUE(all.output == damaged_whole.substr(0, all.output.size())) << "only checked bytes, in place";
    watch->flip_block(std::nullopt);
    EXPECT_TRUE(contents(drive() / "damaged.bin") == damaged_whole) << "a later read fetches it again";

    // The old revision streams slowly; its first block is read; then the service gets a new one.
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .latency_ms = 200 }), "latency");
    auto first = read_range(drive() / "changing.bin", block, 0);
    ASSERT_EQ(first.exit_code, 0);
    EXPECT_TRUE(first.output == old_whole.substr(0, block));
    auto const second = put_file(phone, ns, "changing.bin", split_blocks(new_whole, block), changing.node.id, changing.node.revision_id);
    ASSERT_TRUE(eventually([&] {
        auto state = state_of("changing.bin");
        return state && state->identity && state->identity->find(second.node.revision_id->to_string()) != std::string::npos;
    })) << "the folder never showed the new revision";
    must(service().clear_faults(), "faults");
    EXPECT_TRUE(contents(drive() / "changing.bin") == new_whole);
}

class CloudFilesWithQuickTimeout : public CloudFilesWithWorker {
protected:
    std::chrono::milliseconds fetch_timeout() const override { return std::chrono::seconds(2); }
};

// A gateway that stops answering in the middle of a block fails the read that waits for it
// within the fetch timeout, not when the stalled request gives up; a later read gets the bytes.
TEST_F(CloudFilesWithQuickTimeout, AStalledGatewayFailsTheReadWithinTheFetchTimeout)
{
    constexpr size_t block = 65536;
    auto const whole = random_bytes(block * 8, 4);
    put_file(phone, ns, "stalled.bin", split_blocks(whole, block));
    start_drive();
    auto path = drive() / "stalled.bin";
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .stall_after_bytes = 1, .stall_ms = 600'000 }), "stall");
    // Far inside the ten minutes the answer stalls for.
    auto stalled = read_range(path, block, 3, std::chrono::seconds(20));
    EXPECT_FALSE(stalled.timed_out);
    EXPECT_NE(stalled.exit_code, 0);
    EXPECT_TRUE(stalled.output.empty());
    must(service().clear_faults(), "faults");
    EXPECT_TRUE(contents(path) == whole);
}

}
}
