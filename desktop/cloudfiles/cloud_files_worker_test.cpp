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
        m_roots = platform_sync_roots(folder() / "data");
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

}
}
