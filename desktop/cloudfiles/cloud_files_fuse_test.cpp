#include "desktop/cloudfiles/cloud_files.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "core/stream/hydrate.h"
#include "desktop/platform/cloudfiles/fuse_cloud_files.h"
#include "desktop/provider/stream_cache.h"
#include "tests/support/child_process.h"
#include "tests/support/cloud_files_fixture.h"
#include "tests/support/fuse_mounts.h"
#include "tests/support/stream_entries.h"
#include "tests/support/recording_app_events.h"
#include "tests/support/test_watchdog.h"

// An on-demand drive shown through CloudFiles on the real FUSE file system (root and
// /dev/fuse, as in CI), with the real store; other processes use the folder. Every mount is
// made inside the test's own folder and is gone when the test ends.
namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pattern_bytes;
using test::run_child;

[[maybe_unused]] auto* const watchdog = ::testing::AddGlobalTestEnvironment(new test::TestWatchdog(std::chrono::seconds(120)));

class CloudFilesOnFuse : public ::testing::Test {
protected:
    static StoreIdentity identity()
    {
        return StoreIdentity { "https://api.example.test", parse_id("0190a0b0-0000-7000-8000-00000000000a").value(),
            parse_id("0190a0b0-0000-7000-8000-00000000000b").value() };
    }
    static Uuid root_id() { return identity().namespace_id; }
    static std::string key() { return store_id(identity()); }

    void SetUp() override
    {
        ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "these tests need /dev/fuse";
        m_base = fs::temp_directory_path()
            / ("cloudfiles-fuse-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_base);
        fs::create_directories(m_base / "data" / "stores");
        auto opened = open_stream_store(m_base / "data" / "stores" / (key() + ".stream.sqlite"), identity(), nullptr,
            ConflictNameContext { "Laptop", "2024-03-05" });
        ASSERT_TRUE(opened) << opened.error().to_string();
        m_store = std::move(*opened);
        FuseCloudFiles::Options platform;
        platform.data_folder = m_base / "data";
        platform.timeouts = { 10s, 10s };
        m_platform = std::make_shared<FuseCloudFiles>(platform);
        CloudFiles::Options options;
        options.platform = m_platform;
        options.timings.watch_batch = 100ms;
        options.timings.settle_quiet = 0ms;
        options.timings.settle_retry = 50ms;
        options.hydrate_item = m_content.hydrate();
        m_cloud = CloudFiles::create(std::move(options));
    }

    void TearDown() override
    {
        if (m_cloud) {
            EXPECT_TRUE(m_cloud->detach_sync_root(key()));
            EXPECT_TRUE(m_cloud->wait_for_jobs(30s));
        }
        m_cloud.reset();
        m_platform.reset();
        m_store.reset();
        EXPECT_FALSE(test::mounted_below(m_base)) << "a mount was left behind";
        fs::remove_all(m_base);
    }

    fs::path folder() const { return m_base / "Drive"; }

    void put(std::vector<StreamItem> const& items)
    {
        auto db = m_store->lock_stream_db();
        auto change = next_change(*db);
        ASSERT_TRUE(change);
        for (auto const& row : items)
            ASSERT_TRUE(upsert_item(*db, row, *change));
    }
    StreamItem file(std::optional<Uuid> parent, std::string name, std::string const& bytes)
    {
        StreamItem item;
        item.id = new_id();
        item.parent_id = parent;
        item.name = std::move(name);
        item.kind = NodeKind::File;
        item.version = 1;
        item.modified_ms = 1'700'000'000'000;
        item.size = int64_t(bytes.size());
        item.revision_id = new_id();
        m_content.set(item.id, bytes);
        return item;
    }
    StreamItem folder_item(std::string name)
    {
        StreamItem item;
        item.id = new_id();
        item.parent_id = root_id();
        item.name = std::move(name);
        item.kind = NodeKind::Folder;
        item.version = 1;
        return item;
    }
    // What the worker leaves once the item's queued writes reached the service: no writes, the
    // new revision.
    void finish_writes(Uuid id, Uuid revision)
    {
        auto db = m_store->lock_stream_db();
        auto transaction = sql::Transaction::begin(*db, sql::TransactionKind::Immediate);
        ASSERT_TRUE(transaction);
        auto statement = db->prepare("DELETE FROM writes WHERE node_id = ?1");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind(1, id.to_string()));
        ASSERT_TRUE(statement->run());
        auto row = get_item(*db, id);
        ASSERT_TRUE(row && *row);
        auto updated = **row;
        updated.revision_id = revision;
        updated.version = std::max<int64_t>(updated.version, 1);
        auto change = next_change(*db);
        ASSERT_TRUE(change);
        ASSERT_TRUE(upsert_item(*db, updated, *change));
        ASSERT_TRUE(transaction->commit());
    }
    void attach()
    {
        ASSERT_TRUE(m_cloud->attach_sync_root(key(), "Drive", m_store, folder(), m_base / "data" / "stream-temp" / key()));
        ASSERT_TRUE(m_cloud->wait_for_jobs());
    }
    std::optional<StreamEntry> live_named(std::string const& name) { return test::live_entry_named(*m_store, name); }
    static int64_t blocks(fs::path const& path) { return test::allocated_blocks(path); }
    static bool eventually(std::function<bool()> const& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    fs::path m_base;
    std::shared_ptr<StreamStore> m_store;
    test::ServedContent m_content;
    std::shared_ptr<FuseCloudFiles> m_platform;
    std::shared_ptr<CloudFiles> m_cloud;
};

TEST_F(CloudFilesOnFuse, FilesAreListedReadByOtherProcessesWatchedAndCopiedIn)
{
    auto docs = folder_item("docs");
    auto small = file(docs.id, "a.txt", "abc");
    auto big_bytes = pattern_bytes(2'621'440);
    auto big = file(root_id(), "big.bin", big_bytes);
    put({ docs, small, big });
    attach();

    EXPECT_EQ(fs::file_size(folder() / "docs" / "a.txt"), 3u);
    EXPECT_EQ(fs::file_size(folder() / "big.bin"), big_bytes.size());
    EXPECT_EQ(blocks(folder() / "big.bin"), 0) << "nothing is downloaded before it is read";
    EXPECT_EQ(run_child({ "cat", (folder() / "docs" / "a.txt").string() }).output, "abc");
    auto read = run_child({ "cat", (folder() / "big.bin").string() });
    EXPECT_EQ(read.exit_code, 0);
    EXPECT_TRUE(read.output == big_bytes) << read.output.size() << " bytes";

    // A file manager watching the folder sees an item the service added.
    int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(::inotify_add_watch(watcher, folder().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    put({ file(root_id(), "new from the service.txt", "hello") });
    ASSERT_TRUE(m_cloud->spawn_apply(key()));
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    bool seen = eventually([&] {
        alignas(inotify_event) char buffer[4096];
        ssize_t size = ::read(watcher, buffer, sizeof buffer);
        for (char* at = buffer; size > 0 && at < buffer + size;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len && std::string(event->name) == "new from the service.txt")
                return true;
            at += sizeof(inotify_event) + event->len;
        }
        return false;
    });
    ::close(watcher);
    EXPECT_TRUE(seen);

    // A file copied in by another process becomes an item of the drive with its content
    // waiting for upload, and stays a file with that content.
    auto source = m_base / "outside.txt";
    std::ofstream(source, std::ios::binary) << "copied";
    ASSERT_EQ(run_child({ "cp", source.string(), (folder() / "docs" / "copied.txt").string() }).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return live_named("copied.txt").has_value(); }));
    EXPECT_EQ(live_named("copied.txt")->parent_id, docs.id);
    // The watch thread turns it into a placeholder right after the store took it.
    EXPECT_TRUE(eventually([&] {
        auto copied = m_platform->attributes(folder() / "docs" / "copied.txt");
        return copied && copied->placeholder;
    }));
    auto copied = m_platform->attributes(folder() / "docs" / "copied.txt");
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied->in_sync) << "until the upload is done";
    EXPECT_EQ(test::file_text(folder() / "docs" / "copied.txt"), "copied");
    // The upload commits the revision the item carries while it waits (the write's id); the
    // next projection then marks the file in sync and keeps its content.
    auto waiting = live_named("copied.txt").value();
    ASSERT_TRUE(waiting.revision_id);
    finish_writes(waiting.id, *waiting.revision_id);
    ASSERT_TRUE(m_cloud->spawn_apply(key()));
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    auto uploaded = m_platform->attributes(folder() / "docs" / "copied.txt");
    ASSERT_TRUE(uploaded);
    EXPECT_TRUE(uploaded->in_sync);
    EXPECT_TRUE(uploaded->content_local);
    EXPECT_EQ(test::file_text(folder() / "docs" / "copied.txt"), "copied");

    // Signing out gives the folder back: files with their content stay as plain files, the
    // others go, and nothing stays mounted.
    ASSERT_TRUE(m_cloud->unregister_sync_root(key(), folder()));
    EXPECT_FALSE(test::mounted_below(m_base));
    EXPECT_EQ(test::file_text(folder() / "docs" / "a.txt"), "abc");
    EXPECT_EQ(test::file_text(folder() / "docs" / "copied.txt"), "copied");
    EXPECT_EQ(fs::file_size(folder() / "big.bin"), big_bytes.size());
    EXPECT_FALSE(fs::exists(folder() / "new from the service.txt")) << "never read: nothing to keep";
    EXPECT_TRUE(m_cloud->connected_roots().empty());
}

// Items the store has and the folder does not show yet (a projection of a large drive takes
// minutes) are there for a program that asks for them: made as it looks, each once. Names the
// folder will never show, and items on their way from another place, are not.
TEST_F(CloudFilesOnFuse, AnItemTheFolderDoesNotShowYetIsThereWhenAskedFor)
{
    auto moving = file(root_id(), "moving.txt", "moves into docs");
    put({ moving });
    attach();
    auto position = [&] {
        auto state = current_state(*m_store).value();
        return MirrorPosition { state.epoch, state.change };
    };
    ASSERT_EQ(m_store->shown(), position());

    auto docs = folder_item("docs");
    auto late = file(docs.id, "late.txt", "late content");
    auto hidden = folder_item("x:y");
    auto below_hidden = file(hidden.id, "inside.txt", "never shown");
    auto moved = moving;
    moved.parent_id = docs.id;
    moved.version = 2;
    put({ docs, late, hidden, below_hidden, moved });
    ASSERT_NE(m_store->shown(), position()) << "no projection ran";

    struct Case {
        std::string path;
        std::optional<std::string> read; // none: not there
    };
    Case const cases[] = {
        { "docs/late.txt", "late content" },
        { "docs/late.txt", "late content" }, // found again, not made twice
        { "x:y/inside.txt", std::nullopt },
        { "x:y", std::nullopt },
        { "docs/moving.txt", std::nullopt }, // still at its old place until the move
        { "docs/nothing.txt", std::nullopt },
    };
    for (auto const& [path, read] : cases) {
        auto child = run_child({ "cat", (folder() / path).string() });
        if (read) {
            EXPECT_EQ(child.exit_code, 0) << path;
            EXPECT_EQ(child.output, *read) << path;
        } else {
            EXPECT_NE(child.exit_code, 0) << path;
        }
    }
    auto made = m_platform->attributes(folder() / "docs" / "late.txt");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->placeholder && made->in_sync);
    EXPECT_EQ(test::file_text(folder() / "moving.txt"), "moves into docs");

    // The projection makes the rest around what is there already.
    ASSERT_TRUE(m_cloud->spawn_apply(key()));
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    EXPECT_EQ(run_child({ "ls", "-A", folder().string() }).output, "docs\n");
    EXPECT_EQ(run_child({ "ls", "-A", (folder() / "docs").string() }).output, "late.txt\nmoving.txt\n");
    EXPECT_EQ(test::file_text(folder() / "docs" / "moving.txt"), "moves into docs");
    EXPECT_EQ(m_store->shown(), position());
    EXPECT_EQ(m_cloud->root_folder(key()).value(), folder());
    EXPECT_TRUE(m_cloud->connected_root(key()).value()->token()) << "every action succeeded";
}

// A listing that claims more bytes than the content has: the reader is told at once, after one
// download, not after the fetch timeout (and not after a second download and a second timeout).
TEST_F(CloudFilesOnFuse, ContentShorterThanItsListingFailsTheReaderAtOnce)
{
    auto claimed = file(root_id(), "claims 4000.bin", std::string(1000, 'c'));
    claimed.size = 4000;
    auto exact = file(root_id(), "exact.bin", std::string(1000, 'e'));
    put({ claimed, exact });
    attach();
    ASSERT_EQ(fs::file_size(folder() / "claims 4000.bin"), 4000u);
    auto read = run_child({ "cat", (folder() / "claims 4000.bin").string() }, 60s);
    EXPECT_FALSE(read.timed_out);
    EXPECT_NE(read.exit_code, 0);
    EXPECT_EQ(m_content.served(claimed.id), 1u) << "one download, one answer";
    EXPECT_EQ(run_child({ "cat", (folder() / "exact.bin").string() }).output, std::string(1000, 'e'));
}

TEST_F(CloudFilesOnFuse, AViewerCannotDeleteAndPinningBringsTheContentUnpinningFreesIt)
{
    auto bytes = pattern_bytes(300'000);
    auto photo = file(root_id(), "photo.jpg", bytes);
    put({ photo });
    m_store->writable = false;
    attach();
    auto path = folder() / "photo.jpg";

    auto removed = run_child({ "sh", "-c", "LC_ALL=C rm -f \"$0\" 2>&1", path.string() });
    EXPECT_NE(removed.exit_code, 0);
    EXPECT_NE(removed.output.find("Permission denied"), std::string::npos) << removed.output;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(live_named("photo.jpg"));

    ASSERT_EQ(run_child({ "setfattr", "-n", "user.tarvik.pin", "-v", "pinned", path.string() }).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return is_pinned(*m_store, photo.id).value_or(false); }));
    EXPECT_TRUE(eventually([&] { return blocks(path) > 0; })) << "a pinned file is brought on disk";
    ASSERT_TRUE(m_cloud->wait_for_jobs());

    ASSERT_EQ(run_child({ "setfattr", "-n", "user.tarvik.pin", "-v", "unpinned", path.string() }).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !is_pinned(*m_store, photo.id).value_or(true); }));
    EXPECT_TRUE(eventually([&] { return blocks(path) == 0; })) << "an unpinned file gives its space back";
    EXPECT_EQ(test::file_text(path), bytes) << "and is fetched again when read";
}


TEST_F(CloudFilesOnFuse, TheCacheLimitSparesPinnedFiles)
{
    auto kept_bytes = pattern_bytes(200'000);
    auto freed_bytes = pattern_bytes(300'000, 'k');
    auto kept = file(root_id(), "kept.bin", kept_bytes);
    auto freed = file(root_id(), "freed.bin", freed_bytes);
    put({ kept, freed });
    attach();
    ASSERT_EQ(run_child({ "setfattr", "-n", "user.tarvik.pin", "-v", "pinned", (folder() / "kept.bin").string() }).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return blocks(folder() / "kept.bin") > 0; }));
    ASSERT_EQ(run_child({ "cat", (folder() / "freed.bin").string() }).output.size(), freed_bytes.size());
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    // What downloading them through the store records (the content here comes from the test).
    ASSERT_TRUE(record_materialized_at(*m_store, kept.id, 1));
    ASSERT_TRUE(record_materialized_at(*m_store, freed.id, 2));

    Providers providers("/g");
    providers.insert({ key(), "Drive", m_store, root_id() });
    testing::RecordingAppEvents app;
    enforce_stream_cache(providers, *m_cloud, app, 0);
    EXPECT_EQ(app.count("native-error"), 0u);
    EXPECT_EQ(blocks(folder() / "freed.bin"), 0);
    EXPECT_GT(blocks(folder() / "kept.bin"), 0);
    // The platform's report of the dropped content reaches the store.
    EXPECT_TRUE(eventually([&] { return cache_bytes(*m_store).value_or(-1) == int64_t(kept_bytes.size()); }));
    EXPECT_EQ(test::file_text(folder() / "freed.bin"), freed_bytes);
}

}
}
