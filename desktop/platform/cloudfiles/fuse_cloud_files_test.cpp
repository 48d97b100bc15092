/*
 * Runs the FUSE cloud-files layer against real mounts. The fixture registers the folder "Drive"
 * under the identity "root1" and connects it to a TestProvider, which serves content by identity
 * and records the callbacks it gets. Tests act mostly through child programs such as cat, mv and
 * setfattr, so that requests come from another process, and then compare what the program saw with
 * the provider's records and the backing tree. A reconnect must call disconnect() before
 * connect(); TearDown does the last disconnect and checks that no mount remains.
 */
#include "desktop/platform/cloudfiles/fuse_cloud_files.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "desktop/platform/cloudfiles/placeholder_state.h"
#include "tests/support/child_process.h"
#include "tests/support/cloud_files_test_provider.h"
#include "tests/support/fuse_mounts.h"
#include "tests/support/test_watchdog.h"

// These tests mount real FUSE file systems (root and /dev/fuse, as on this machine and in CI).
// Every mount is made inside the test's temporary folder and is gone when the test ends.
namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::is_stale;
using test::mounted_below;
using test::run_child;
using test::watchdogs_of;
using test::TestProvider;

// The initialiser does the work, before main runs; the variable exists only to have one.
// GoogleTest takes ownership of the environment.
[[maybe_unused]] auto* const watchdog = ::testing::AddGlobalTestEnvironment(new test::TestWatchdog(std::chrono::seconds(90)));

// Makes bytes that show a misplaced or missing block. Steps of 7 modulo 26 go through all 26
// values before repeating ('a', 'h', 'o', 'v', 'c', ...), and each block of 4096 shifts by one
// more: byte 4096 is 'v' where the plain sequence would have 'u'. With the seeds used here no byte
// is zero, so an unfilled hole cannot pass for content.
std::string pattern(size_t size, char seed = 'a')
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 26);
    return bytes;
}

std::string read_file(fs::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

class FuseCloudFilesTest : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, while TearDown still runs. The
    // folder is registered before connecting, because connecting needs the root to be known.
    void SetUp() override
    {
        ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "these tests need /dev/fuse";
        m_base = fs::temp_directory_path() / ("fuse-cloud-files-" + std::to_string(::getpid()) + "-"
                     + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_base);
        fs::create_directories(m_base);
        m_data = m_base / "data";
        m_folder = m_base / "Drive";
        m_platform = make_platform();
        ASSERT_TRUE(m_platform->available());
        ASSERT_TRUE(m_platform->register_sync_root(m_folder, { "Tarvik Drive", "0.1.0", "root1" }));
        connect();
    }

    // Takes things down in order of dependence: the connection that calls the provider, the
    // provider that refers to the platform, then the platform. The files are removed last, since
    // with a mount still there remove_all would go through it and delete entries as a user would.
    void TearDown() override
    {
        disconnect();
        m_provider.reset();
        m_platform.reset();
        EXPECT_FALSE(mounted_below(m_base)) << "a mount was left behind";
        fs::remove_all(m_base);
    }

    // Only the fetch timeout can be chosen; the other one stays at five seconds. All platforms
    // made here share m_data, so a new one finds the registrations of the one before.
    std::unique_ptr<FuseCloudFiles> make_platform(std::chrono::milliseconds fetch_timeout = 5s)
    {
        FuseCloudFiles::Options options;
        options.data_folder = m_data;
        options.timeouts = { fetch_timeout, 5s };
        return std::make_unique<FuseCloudFiles>(options);
    }

    // Each connection gets a new provider whose records and contents start empty. A test that
    // reconnects has to set again any content it still wants fetched.
    void connect()
    {
        m_provider = std::make_unique<TestProvider>(*m_platform);
        auto key = m_platform->connect_sync_root(m_folder, m_provider->callbacks(), "root1");
        // ASSERT returns from this helper only, not from the test that called it; m_key then stays
        // 0.
        ASSERT_TRUE(key) << key.error().message();
        m_key = *key;
    }

    // May be called again: m_key is 0 once disconnected, so TearDown does nothing more after a
    // test that disconnected itself. The provider's threads are joined after the disconnect, when
    // no new callback can start one.
    void disconnect()
    {
        if (m_key) {
            EXPECT_TRUE(m_platform->disconnect_sync_root(m_key));
            m_key = 0;
        }
        if (m_provider)
            m_provider->join();
    }

    // Makes one placeholder of the size of `bytes` without giving it any content. The provider
    // gets the bytes only if `served`, filed under the identity and not the name, so a later
    // rename does not affect fetching.
    void add(fs::path const& parent, std::string const& name, std::string const& bytes, std::string const& identity,
        bool served = true)
    {
        CfPlaceholderCreateInfo info;
        info.name = name;
        // The time is in milliseconds, so programs show 1600000000 seconds. `false` says that this
        // is not a folder.
        info.metadata = { 1'600'000'000'000, false, static_cast<int64_t>(bytes.size()) };
        info.identity = identity;
        info.mark_in_sync = true;
        auto created = m_platform->create_placeholders(parent, std::span(&info, 1));
        ASSERT_TRUE(created) << created.error().message();
        if (served)
            m_provider->set_content(identity, bytes);
    }

    void add_folder(fs::path const& parent, std::string const& name, std::string const& identity)
    {
        CfPlaceholderCreateInfo info;
        info.name = name;
        info.metadata = { 1'600'000'000'000, true, 0 };
        info.identity = identity;
        info.mark_in_sync = true;
        ASSERT_TRUE(m_platform->create_placeholders(parent, std::span(&info, 1)));
    }

    CfAttributes attributes(fs::path const& path)
    {
        auto result = m_platform->attributes(path);
        EXPECT_TRUE(result) << path;
        // A failed query is recorded and the test goes on with default attributes, instead of
        // reading an empty result.
        return result.value_or(CfAttributes {});
    }

    // A path in the backing tree, to look at what is on disk without sending a request through the
    // mount.
    fs::path backing(std::string const& relative) { return m_platform->backing_folder("root1") / relative; }

    fs::path m_base;
    fs::path m_data;
    fs::path m_folder;
    std::unique_ptr<FuseCloudFiles> m_platform;
    std::unique_ptr<TestProvider> m_provider;
    // 0 means not connected.
    CfConnectionKey m_key = 0;
};

TEST_F(FuseCloudFilesTest, FilesAreListedAtTheirSizesAndCatGetsTheContent)
{
    // 2,621,440 bytes are 640 pages of 4096, too many for a single read request, so the check for
    // one fetch below means something.
    std::string content = pattern(2'621'440);
    add(m_folder, "big.bin", content, "big:1");
    add_folder(m_folder, "Folder", "folder:");
    add(m_folder / "Folder", "inner.txt", "inner", "inner:1");

    auto listing = run_child({ "ls", "-l", "--time-style=+%s", m_folder.string() });
    ASSERT_EQ(listing.exit_code, 0);
    EXPECT_NE(listing.output.find("2621440 1600000000 big.bin"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("Folder"), std::string::npos);
    // %b is the number of allocated blocks. The sparse backing file reports its full size with 0
    // blocks until content arrives.
    auto stat_output = run_child({ "stat", "-c", "%s %b", (m_folder / "big.bin").string() });
    EXPECT_EQ(stat_output.output, "2621440 0\n") << "shown without content on disk";

    auto cat = run_child({ "cat", (m_folder / "big.bin").string() });
    ASSERT_EQ(cat.exit_code, 0);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 2.5 MB on failure.
    EXPECT_TRUE(cat.output == content) << "cat got " << cat.output.size() << " bytes";
    auto fetches = m_provider->fetches();
    ASSERT_EQ(fetches.size(), 1u) << "one fetch for all of the reader's requests";
    EXPECT_EQ(fetches[0].info.process_id, static_cast<uint32_t>(cat.pid));
    EXPECT_EQ(fetches[0].info.path, m_folder / "big.bin");
    EXPECT_EQ(fetches[0].info.identity, "big:1");

    auto nested = run_child({ "cat", (m_folder / "Folder" / "inner.txt").string() });
    EXPECT_EQ(nested.output, "inner");
    // A reader may have its bytes before the provider's transfer is finished. Both fetches, of
    // big.bin and of inner.txt, are waited for before the blocks are counted.
    ASSERT_TRUE(m_provider->wait_for([](TestProvider& p) { return p.finished_locked() == 2; }));
    auto after = run_child({ "stat", "-c", "%b", (m_folder / "big.bin").string() });
    EXPECT_NE(after.output, "0\n") << "content on disk after the read";
}


TEST_F(FuseCloudFilesTest, FailedFetchesAreInputOutputErrors)
{
    // `served` is false, so the provider has nothing under this identity and the fetch fails.
    add(m_folder, "unserved", pattern(100), "nobody:1", false);
    auto cat = run_child({ "cat", (m_folder / "unserved").string() });
    EXPECT_NE(cat.exit_code, 0);
    std::ifstream stream(m_folder / "unserved");
    char byte;
    stream.read(&byte, 1);
    EXPECT_FALSE(stream) << "EIO for this process too";
    // A failed fetch must not leave the file marked as having its content.
    EXPECT_FALSE(attributes(m_folder / "unserved").content_local);
}

// A provider that never answers fails its reader once the fetch timeout passed, and only
// once: the kernel asks again for the page it could not read ahead, and that second request of
// the same read gets the failure rather than a second fetch and a second wait. A later read
// asks the provider afresh.
TEST_F(FuseCloudFilesTest, ASilentProviderFailsEachReadOnceWithinTheFetchTimeout)
{
    disconnect();
    // The new platform is built, and reads the registrations, before the assignment destroys the
    // old one. That works because disconnect() has already unmounted the root.
    m_platform = make_platform(1500ms);
    connect();
    m_provider->set_silent(true);
    // Served or not makes no difference to a silent provider; the size is what gives the readers
    // something to ask for.
    add(m_folder, "stalled.bin", pattern(300'000), "stalled:1", false);
    struct Case {
        char const* what;
        std::vector<std::string> reader;
    };
    // Three shapes of read on the same 300,000 bytes: cat's own buffer size, a single request of 1
    // MiB that covers the whole file, and one page at offset 20 * 4096 = 81,920.
    Case const cases[] = {
        { "cat", { "cat", (m_folder / "stalled.bin").string() } },
        { "one large read", { "dd", "if=" + (m_folder / "stalled.bin").string(), "of=/dev/null", "bs=1M", "count=1" } },
        { "a read in the middle", { "dd", "if=" + (m_folder / "stalled.bin").string(), "of=/dev/null", "bs=4096", "skip=20", "count=1" } },
    };
    size_t fetches = 0;
    for (auto const& [what, reader] : cases) {
        // The child's limit of 20 seconds is far above the fetch timeout of 1.5 seconds, so
        // timed_out means that the read hung.
        auto read = run_child(reader, 20s);
        EXPECT_FALSE(read.timed_out) << what;
        EXPECT_NE(read.exit_code, 0) << what;
        // The provider's list grows over the loop, so the expected total is 1, 2 and then 3. A
        // repeated fetch in one case would already show there.
        EXPECT_EQ(m_provider->fetches().size(), ++fetches) << what << ": one fetch for the read";
    }
    EXPECT_FALSE(attributes(m_folder / "stalled.bin").content_local);
}

TEST_F(FuseCloudFilesTest, ThisProcessIsRecognisedAsItself)
{
    add(m_folder, "f", "own read", "f:1");
    EXPECT_EQ(read_file(m_folder / "f"), "own read");
    ASSERT_EQ(m_provider->fetches().size(), 1u);
    EXPECT_EQ(m_provider->fetches()[0].info.process_id, static_cast<uint32_t>(::getpid()))
        << "a thread of this process is reported as the process";
}

TEST_F(FuseCloudFilesTest, DeletesAndRenamesWaitForTheProvider)
{
    add(m_folder, "keep", "k", "keep:1");
    add(m_folder, "gone", "g", "gone:1");
    // Made through the mount by an ordinary program call, so it has no identity and is no
    // placeholder.
    std::ofstream(m_folder / "plain") << "p";

    m_provider->set_deny_changes(true);
    auto refused = run_child({ "rm", "-f", (m_folder / "keep").string() });
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_TRUE(fs::exists(m_folder / "keep"));
    // The backing tree is checked as well: a refused delete must not have touched the file there
    // either.
    EXPECT_TRUE(fs::exists(backing("keep")));
    auto rename_refused = run_child({ "mv", (m_folder / "keep").string(), (m_folder / "kept").string() });
    EXPECT_NE(rename_refused.exit_code, 0);
    EXPECT_TRUE(fs::exists(m_folder / "keep"));
    EXPECT_EQ(run_child({ "rm", (m_folder / "plain").string() }).exit_code, 0) << "plain files are not asked about";

    m_provider->set_deny_changes(false);
    auto removed = run_child({ "rm", (m_folder / "gone").string() });
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_FALSE(fs::exists(m_folder / "gone"));
    auto deletes = m_provider->deletes();
    // The refused delete of "keep" and the granted one of "gone" make two; the plain file's
    // removal is not recorded. Index 1 is therefore "gone".
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[1].process_id, static_cast<uint32_t>(removed.pid));
    EXPECT_EQ(deletes[1].identity, "gone:1");

    fs::create_directory(m_folder / "Sub");
    auto moved = run_child({ "mv", (m_folder / "keep").string(), (m_folder / "Sub" / "kept").string() });
    EXPECT_EQ(moved.exit_code, 0);
    auto renames = m_provider->renames();
    // Again the refused attempt comes first, and index 1 is the move into "Sub". Its info carries
    // the old path and its parameters the new one.
    ASSERT_EQ(renames.size(), 2u);
    EXPECT_EQ(renames[1].parameters.target_path, m_folder / "Sub" / "kept");
    EXPECT_EQ(renames[1].info.path, m_folder / "keep");
    // The content is filed under the identity, so it is found after the rename although the name
    // and the folder changed.
    EXPECT_EQ(read_file(m_folder / "Sub" / "kept"), "k");

    // This process's own calls are asked about too, as its own.
    ASSERT_TRUE(m_platform->move(m_folder / "Sub" / "kept", m_folder / "back"));
    // The platform's move goes through the mount as a system call of this process, and the
    // provider sees this process's id.
    EXPECT_EQ(m_provider->renames().back().info.process_id, static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(m_platform->remove(m_folder / "back"));
    EXPECT_EQ(m_provider->deletes().back().process_id, static_cast<uint32_t>(::getpid()));
    EXPECT_FALSE(fs::exists(m_folder / "back"));
}

TEST_F(FuseCloudFilesTest, AMoveOutOfTheMountArrivesAsADelete)
{
    add(m_folder, "leaving", "leaving content", "leaving:1");
    auto outside = m_base / "outside";
    fs::create_directories(outside);
    // A rename cannot cross from one mount to another (EXDEV), so mv copies the file and then
    // unlinks the source. Reading fetches the content, and the unlink is all the provider hears of
    // the move.
    auto moved = run_child({ "mv", (m_folder / "leaving").string(), (outside / "leaving").string() });
    ASSERT_EQ(moved.exit_code, 0);
    EXPECT_EQ(read_file(outside / "leaving"), "leaving content");
    ASSERT_EQ(m_provider->deletes().size(), 1u);
    EXPECT_EQ(m_provider->deletes()[0].identity, "leaving:1");
    EXPECT_TRUE(m_provider->renames().empty());
}

TEST_F(FuseCloudFilesTest, WritesBringTheContentFirstAndTakeTheFileOutOfSync)
{
    add(m_folder, "notes.txt", "line one\n", "notes:1");
    // The shell gets the path as $0, so it needs no quoting inside the script. Appending to a file
    // without its content must fetch the old bytes first, or the first line would come out as
    // zeros.
    auto appended = run_child({ "sh", "-c", "echo 'line two' >> \"$0\"", (m_folder / "notes.txt").string() });
    ASSERT_EQ(appended.exit_code, 0);
    EXPECT_EQ(read_file(m_folder / "notes.txt"), "line one\nline two\n");
    auto after = attributes(m_folder / "notes.txt");
    // A local write leaves the file a placeholder with all its content, but no longer equal to
    // what the service has.
    EXPECT_FALSE(after.in_sync);
    EXPECT_TRUE(after.placeholder);
    EXPECT_TRUE(after.content_local);

    // A copy into the mount is a plain file with its content.
    auto source = m_base / "source.bin";
    std::string copied = pattern(300'000, 'k');
    std::ofstream(source, std::ios::binary) << copied;
    ASSERT_EQ(run_child({ "cp", source.string(), (m_folder / "copied.bin").string() }).exit_code, 0);
    // Read from the tree: content written through the mount is stored there in full, not merely
    // cached.
    EXPECT_EQ(read_file(backing("copied.bin")), copied);
    auto plain = attributes(m_folder / "copied.bin");
    EXPECT_FALSE(plain.placeholder);
    auto handle = m_platform->open_placeholder(m_folder / "copied.bin");
    ASSERT_TRUE(handle);
    ASSERT_TRUE(m_platform->convert_to_placeholder(*handle, "copied:!", false));
    CfUpdate mark;
    mark.identity = "copied:rev";
    mark.mark_in_sync = true;
    // The stamp was read before the conversion, and the update that names it is expected to
    // succeed: becoming a placeholder alone does not count as a change of the file.
    mark.expected_stamp = plain.stamp;
    ASSERT_TRUE(m_platform->update_placeholder(*handle, mark));
    EXPECT_TRUE(attributes(m_folder / "copied.bin").in_sync);
    EXPECT_EQ(read_file(m_folder / "copied.bin"), copied);

    // Truncating through the mount: out of sync, and readers see the cut file.
    ASSERT_EQ(run_child({ "truncate", "-s", "10", (m_folder / "copied.bin").string() }).exit_code, 0);
    EXPECT_EQ(read_file(m_folder / "copied.bin"), copied.substr(0, 10));
    EXPECT_FALSE(attributes(m_folder / "copied.bin").in_sync);
}

TEST_F(FuseCloudFilesTest, PinFromTheShellAndDehydrate)
{
    std::string content = pattern(500'000);
    add(m_folder, "photo.jpg", content, "photo:1");
    std::mutex lock;
    std::vector<fs::path> reported;
    // The callback may run on another thread than the test, so the list is guarded.
    auto watch = m_platform->watch(m_folder, [&](std::vector<fs::path> const& paths) {
        std::lock_guard guard(lock);
        reported.insert(reported.end(), paths.begin(), paths.end());
    });
    ASSERT_TRUE(watch);

    ASSERT_EQ(run_child({ "setfattr", "-n", "user.tarvik.pin", "-v", "pinned", (m_folder / "photo.jpg").string() }).exit_code, 0);
    EXPECT_EQ(attributes(m_folder / "photo.jpg").pin, CfPinState::Pinned);
    auto shown = run_child({ "getfattr", "-d", "--absolute-names", (m_folder / "photo.jpg").string() });
    EXPECT_NE(shown.output.find("user.tarvik.pin=\"pinned\""), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("user.tarvik.identity"), std::string::npos) << "the other attributes stay hidden";
    // Of the layer's own attributes only the pin may be set from outside, and only to a known
    // value; the identity is refused, while an unrelated user attribute goes through.
    EXPECT_NE(run_child({ "setfattr", "-n", "user.tarvik.pin", "-v", "maybe", (m_folder / "photo.jpg").string() }).exit_code, 0);
    EXPECT_NE(run_child({ "setfattr", "-n", "user.tarvik.identity", "-v", "x", (m_folder / "photo.jpg").string() }).exit_code, 0);
    EXPECT_EQ(run_child({ "setfattr", "-n", "user.other", "-v", "kept", (m_folder / "photo.jpg").string() }).exit_code, 0);

    // The provider hydrates a pinned file: blocks appear.
    auto handle = m_platform->open_placeholder(m_folder / "photo.jpg");
    ASSERT_TRUE(handle);
    // Offset 0 with length -1 means the whole file.
    ASSERT_TRUE(m_platform->hydrate_placeholder(*handle, 0, -1));
    auto blocks = run_child({ "stat", "-c", "%b", (m_folder / "photo.jpg").string() });
    EXPECT_NE(blocks.output, "0\n");
    EXPECT_EQ(read_file(m_folder / "photo.jpg"), content);

    // The pinned file refuses to give up its content; only after the pin is changed does the same
    // call succeed.
    EXPECT_FALSE(m_platform->dehydrate_placeholder(*handle, 0, -1)) << "pinned";
    ASSERT_EQ(run_child({ "setfattr", "-n", "user.tarvik.pin", "-v", "unpinned", (m_folder / "photo.jpg").string() }).exit_code, 0);
    ASSERT_TRUE(m_platform->dehydrate_placeholder(*handle, 0, -1));
    EXPECT_EQ(run_child({ "stat", "-c", "%b", (m_folder / "photo.jpg").string() }).output, "0\n");
    // One record, for the call that succeeded; the refused one did not count.
    ASSERT_EQ(m_provider->dehydrations().size(), 1u);
    // The kernel's copy went with it: reading fetches again.
    EXPECT_EQ(read_file(m_folder / "photo.jpg"), content);
    // One fetch for the hydration and one for the read after the dehydration. The read in between
    // found the content on disk and added none.
    EXPECT_EQ(m_provider->fetches().size(), 2u);

    // The watch is stopped before the list is judged. The two pin choices give at least two
    // reports; other changes to the file may add more, so the count is a lower bound.
    watch->stop();
    std::lock_guard guard(lock);
    EXPECT_GE(std::count(reported.begin(), reported.end(), m_folder / "photo.jpg"), 2) << "each pin choice is reported";
}

TEST_F(FuseCloudFilesTest, TheProvidersChangesReachInotifyAndTheKernelsCaches)
{
    // Non-blocking, so that a read without pending events returns at once and the loop below can
    // end.
    int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(::inotify_add_watch(watcher, m_folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB), 0);
    // Collects events for up to 20 rounds. Each empty round waits 10 ms, so late events have about
    // 200 ms to arrive; what was read is consumed, and the next call sees only newer events.
    auto events = [&] {
        std::vector<std::pair<uint32_t, std::string>> seen;
        // The records are read in place through a cast pointer, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[8192];
        for (int round = 0; round < 20; ++round) {
            ssize_t size = ::read(watcher, buffer, sizeof buffer);
            if (size <= 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            for (char* at = buffer; at < buffer + size;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // IN_ISDIR is masked off so that a folder's event compares equal to the plain
                // IN_CREATE or IN_DELETE expected below.
                seen.emplace_back(event->mask & ~IN_ISDIR, event->len ? event->name : "");
                // Records vary in length: the fixed part is followed by event->len bytes of name,
                // padding included.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    };

    add(m_folder, "projected.txt", "first", "p:1");
    add_folder(m_folder, "ProjectedFolder", "pf:");
    auto created = events();
    EXPECT_NE(std::find(created.begin(), created.end(), std::pair<uint32_t, std::string>(IN_CREATE, "projected.txt")), created.end());
    EXPECT_NE(std::find(created.begin(), created.end(), std::pair<uint32_t, std::string>(IN_CREATE, "ProjectedFolder")), created.end());

    // The kernel has the old size and pages; a new revision replaces both at once.
    EXPECT_EQ(read_file(m_folder / "projected.txt"), "first");
    EXPECT_EQ(fs::file_size(m_folder / "projected.txt"), 5u);
    auto handle = m_platform->open_placeholder(m_folder / "projected.txt");
    ASSERT_TRUE(handle);
    CfUpdate revision;
    revision.identity = "p:2";
    // 14 is the length of "second version", against 5 for "first". A kernel that kept the old size
    // would cut the read short.
    revision.metadata = CfFsMetadata { 1'700'000'000'000, false, 14 };
    revision.mark_in_sync = true;
    revision.dehydrate = true;
    // Stored before the update: once the old content is dropped, the next read asks for "p:2"
    // straight away.
    m_provider->set_content("p:2", "second version");
    ASSERT_TRUE(m_platform->update_placeholder(*handle, revision));
    EXPECT_EQ(fs::file_size(m_folder / "projected.txt"), 14u);
    EXPECT_EQ(read_file(m_folder / "projected.txt"), "second version");
    auto updated = events();
    // An update in place changes no name. Watchers learn of it from the attribute event that
    // content_changed causes by setting the file's times.
    EXPECT_NE(std::find(updated.begin(), updated.end(), std::pair<uint32_t, std::string>(IN_ATTRIB, "projected.txt")), updated.end());

    // The watch covers only the direct children of m_folder. The file is therefore seen leaving,
    // but its removal inside ProjectedFolder is not, and the folder has to be empty before it can
    // be removed.
    ASSERT_TRUE(m_platform->move(m_folder / "projected.txt", m_folder / "ProjectedFolder" / "moved.txt"));
    ASSERT_TRUE(m_platform->remove(m_folder / "ProjectedFolder" / "moved.txt"));
    ASSERT_TRUE(m_platform->remove(m_folder / "ProjectedFolder"));
    auto removed = events();
    EXPECT_NE(std::find(removed.begin(), removed.end(), std::pair<uint32_t, std::string>(IN_MOVED_FROM, "projected.txt")), removed.end());
    EXPECT_NE(std::find(removed.begin(), removed.end(), std::pair<uint32_t, std::string>(IN_DELETE, "ProjectedFolder")), removed.end());
    ::close(watcher);
}

TEST_F(FuseCloudFilesTest, AnEditorsSaveKeepsTheItem)
{
    add(m_folder, "doc.txt", "old", "doc:1");
    std::ofstream(m_base / "unused");
    // The usual way editors save: write a new file beside the old one and rename it over. The
    // content then comes from a file that was never a placeholder.
    auto saved = run_child({ "sh", "-c", "printf new > \"$0.tmp\" && mv -f \"$0.tmp\" \"$0\"", (m_folder / "doc.txt").string() });
    ASSERT_EQ(saved.exit_code, 0);
    EXPECT_EQ(read_file(m_folder / "doc.txt"), "new");
    auto handle = m_platform->open_placeholder(m_folder / "doc.txt");
    ASSERT_TRUE(handle);
    auto info = m_platform->placeholder_info(*handle);
    // Two checks in one: the query succeeded, and it found a placeholder.
    ASSERT_TRUE(info && *info);
    // The identity passes to the file that took over the name, so the service sees an edit of the
    // same item and no delete. It is out of sync because the new content has not been uploaded.
    EXPECT_EQ((*info)->identity, "doc:1");
    EXPECT_FALSE((*info)->in_sync);
    EXPECT_TRUE(m_provider->deletes().empty());
}

TEST_F(FuseCloudFilesTest, NoLinksFollowedNoHardLinksNoSpecialFiles)
{
    auto outside = m_base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "s";
    // The link leads out of the drive, to a folder with a file that must stay out of reach through
    // the platform's calls.
    ASSERT_EQ(run_child({ "ln", "-s", outside.string(), (m_folder / "link").string() }).exit_code, 0);
    EXPECT_EQ(fs::read_symlink(m_folder / "link"), outside);
    EXPECT_EQ(attributes(m_folder / "link").kind, CfEntryKind::Link);
    // A path that goes through the link is refused, and so is opening the link as a placeholder;
    // only its own attributes can be read.
    EXPECT_FALSE(m_platform->attributes(m_folder / "link" / "secret"));
    EXPECT_FALSE(m_platform->open_placeholder(m_folder / "link"));
    add(m_folder, "f", "x", "f:1");
    EXPECT_NE(run_child({ "ln", (m_folder / "f").string(), (m_folder / "hard").string() }).exit_code, 0);
    EXPECT_NE(run_child({ "mkfifo", (m_folder / "fifo").string() }).exit_code, 0);
    // Removes the link and not what it leads to, as the next check shows.
    ASSERT_TRUE(m_platform->remove(m_folder / "link"));
    EXPECT_TRUE(fs::exists(outside / "secret"));
}

TEST_F(FuseCloudFilesTest, ConnectMovesWhatIsInTheFolderIntoTheTreeAndUnregisterGivesItBack)
{
    add(m_folder, "hydrated.txt", "kept content", "h:1");
    add(m_folder, "remote.txt", "never fetched", "r:1");
    add(m_folder, "clash.txt", "from the drive", "c:1");
    // Reading is what brings these two files' content to disk. remote.txt is left unread on
    // purpose, so that it has none when the root is unregistered.
    EXPECT_EQ(read_file(m_folder / "hydrated.txt"), "kept content");
    EXPECT_EQ(read_file(m_folder / "clash.txt"), "from the drive");
    disconnect();
    EXPECT_TRUE(fs::is_empty(m_folder)) << "unmounted: the folder shows nothing";

    // Made while nothing was mounted.
    std::ofstream(m_folder / "offline.txt") << "written offline";
    // The same name as an entry in the tree, which the folder does not show at this point. On
    // connecting, the drive's file keeps the name and this one becomes "clash (2).txt".
    std::ofstream(m_folder / "clash.txt") << "also offline";
    connect();
    EXPECT_EQ(read_file(m_folder / "offline.txt"), "written offline");
    EXPECT_EQ(read_file(m_folder / "clash.txt"), "from the drive");
    EXPECT_EQ(read_file(m_folder / "clash (2).txt"), "also offline");
    EXPECT_TRUE(fs::exists(m_folder / "remote.txt"));

    ASSERT_TRUE(m_platform->unregister_sync_root(m_folder));
    // Unregistering has ended the connection too, so the key is cleared to keep TearDown from
    // disconnecting it again.
    m_key = 0;
    EXPECT_FALSE(mounted_below(m_base));
    EXPECT_EQ(read_file(m_folder / "hydrated.txt"), "kept content");
    EXPECT_EQ(read_file(m_folder / "offline.txt"), "written offline");
    EXPECT_FALSE(fs::exists(m_folder / "remote.txt")) << "nothing of it was here";
    // What comes back is a plain file: the content is kept and the identity attribute is gone.
    EXPECT_LT(::getxattr((m_folder / "hydrated.txt").c_str(), placeholder_identity_attribute, nullptr, 0), 0);
    EXPECT_FALSE(fs::exists(m_platform->backing_folder("root1")));
}

// The descriptors this process has open.
size_t open_descriptors()
{
    // The iterator's own descriptor is counted as well. It is there in each call, so differences
    // between two counts are not affected.
    size_t count = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Lowers this process's soft limit of descriptors while it lives, as a user's session has it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_before);
        rlimit lowered = m_before;
        // A soft limit above the hard one would make setrlimit fail, so the lower of the two is
        // used.
        lowered.rlim_cur = std::min(soft, m_before.rlim_max);
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    // Not copyable: a copy's destructor would restore the old limit while the original is still
    // meant to hold it down.
    DescriptorLimit(DescriptorLimit const&) = delete;
    DescriptorLimit& operator=(DescriptorLimit const&) = delete;
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_before); }
    bool set() const { return m_set; }

private:
    rlimit m_before {};
    bool m_set = false;
};

// A walk through a large drive looks up every item, and the kernel keeps what it looked up. The
// mount holds no descriptor for any of them: at the usual limit of 1024 the walk finds every
// item and a file still opens afterwards. (10^5 items are walked by the benchmark.)
TEST_F(FuseCloudFilesTest, AWalkThroughManyItemsHoldsNoDescriptorPerItem)
{
    // 5 * 1000 items are almost five times the limit of 1024, so holding a descriptor for each
    // could not go unnoticed.
    constexpr int folders = 5;
    constexpr int per_folder = 1000;
    // Made in the tree itself: what a projection would have made, without the time it takes.
    for (int f = 0; f < folders; ++f) {
        auto folder = backing("folder " + std::to_string(f));
        fs::create_directories(folder);
        for (int n = 0; n < per_folder; ++n)
            ASSERT_EQ(::mknod((folder / ("item " + std::to_string(n))).c_str(), S_IFREG | 0644, 0), 0);
    }
    add(m_folder, "readable.txt", "still opens", "readable:1");
    // Counted before the walk, so that what the mount and the test already hold is not charged to
    // the items.
    auto before = open_descriptors();
    DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.set());

    // Every item's size: a look-up of each.
    auto walk = run_child({ "sh", "-c", "find \"$0\" -type f -printf '%s\\n' | wc -l", m_folder.string() }, 60s);
    ASSERT_TRUE(walk.started && !walk.timed_out);
    // 5 * 1000 items and readable.txt make 5001 lines; wc adds the line break.
    EXPECT_EQ(walk.output, std::to_string(folders * per_folder + 1) + "\n");
    // Half is enough: the kernel may drop some inodes on its own, but a small number would mean
    // that the walk proved nothing about held look-ups.
    EXPECT_GE(m_platform->inode_count(m_folder), size_t(folders * per_folder) / 2) << "the kernel keeps what it looked up";
    // The margin of 64 leaves room for descriptors opened for other reasons, and is tiny against
    // 5000 items.
    EXPECT_LT(open_descriptors(), before + 64) << "no descriptor per item";
    EXPECT_EQ(run_child({ "cat", (m_folder / "readable.txt").string() }).output, "still opens");
    EXPECT_EQ(read_file(m_folder / "folder 7" / "item 999"), "");
}

// An inode stands for its entry only: moved through the mount it is found at its new place;
// replaced or deleted, its old name never leads to the other file.
TEST_F(FuseCloudFilesTest, InodesFollowTheirEntryThroughRenamesAndNeverReachAnother)
{
    add_folder(m_folder, "a", "a:");
    add_folder(m_folder / "a", "b", "b:");
    add(m_folder / "a" / "b", "f.txt", "file", "f:1");
    std::ofstream(m_folder / "other.txt") << "other";
    // A descriptor opened before stays with its file, as on any file system.
    int held = ::open((m_folder / "a" / "b" / "f.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Renames the folder two levels above the file. The file's own entry does not change, yet its
    // path does, and inodes known to the kernel must follow.
    ASSERT_EQ(::rename((m_folder / "a").c_str(), (m_folder / "z").c_str()), 0);
    EXPECT_EQ(read_file(m_folder / "z" / "b" / "f.txt"), "file");
    struct stat status {};
    EXPECT_EQ(::fstat(held, &status), 0);
    EXPECT_EQ(status.st_size, 4);
    char byte = 0;
    // The descriptor was opened under the old path and still has to read the first byte of "file".
    EXPECT_EQ(::pread(held, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'f');
    ::close(held);
    // Renamed over: the name now leads to the file that was moved there.
    ASSERT_EQ(::rename((m_folder / "other.txt").c_str(), (m_folder / "z" / "b" / "g.txt").c_str()), 0);
    ASSERT_EQ(::rename((m_folder / "z" / "b" / "g.txt").c_str(), (m_folder / "z" / "b" / "f.txt").c_str()), 0);
    EXPECT_EQ(read_file(m_folder / "z" / "b" / "f.txt"), "other");
    ASSERT_TRUE(m_platform->remove(m_folder / "z" / "b" / "f.txt"));
    EXPECT_FALSE(fs::exists(m_folder / "z" / "b" / "f.txt"));
    // Listing the whole tree looks at each remaining entry; an inode that leads nowhere would make
    // ls report an error and exit with a failure.
    auto listing = run_child({ "ls", "-R", m_folder.string() });
    EXPECT_EQ(listing.exit_code, 0);
}

TEST_F(FuseCloudFilesTest, RegistrationsOutliveTheProcessAndMountsDoNot)
{
    add(m_folder, "f", "content", "f:1");
    disconnect();
    // Destroyed before the next platform is made, so the new one can know the root only from the
    // attribute on the backing tree.
    m_platform.reset();
    m_platform = make_platform();
    connect();
    // The file was never read, so its content must still come from the provider, and the new
    // connection's provider starts without any.
    m_provider->set_content("f:1", "content");
    EXPECT_TRUE(fs::exists(m_folder / "f")) << "the registration was found again";
    EXPECT_EQ(read_file(m_folder / "f"), "content");
}


TEST_F(FuseCloudFilesTest, AnInterruptedReaderCancelsAndAWaitingReaderGetsTheNewRevision)
{
    add(m_folder, "slow.bin", pattern(100'000), "slow:1");
    // The provider takes requests but does not answer until release(), which keeps both readers
    // below waiting.
    m_provider->hold();
    // iflag=direct reads past the page cache, so the one block asked for is a request dd itself
    // waits on.
    test::Child reader({ "dd", "if=" + (m_folder / "slow.bin").string(), "of=/dev/null", "iflag=direct", "bs=4096", "count=1" });
    // The fetch must have reached the provider before the kill, or there would be nothing to
    // cancel.
    ASSERT_TRUE(m_provider->wait_for([](TestProvider& p) { return p.fetches_locked().size() == 1; }));
    ::kill(reader.pid(), SIGKILL);
    // A child ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(reader.finish(10s).exit_code, 128 + SIGKILL);
    ASSERT_TRUE(m_provider->wait_for([](TestProvider& p) { return p.cancels_locked().size() == 1; }));
    EXPECT_EQ(m_provider->cancels()[0].info.identity, "slow:1");

    // A reader waiting for the old revision is served the new one.
    test::Child waiting({ "cat", (m_folder / "slow.bin").string() });
    // Gives cat time to open the file and start waiting on the old revision. The update must come
    // after that for the case to be the intended one.
    std::this_thread::sleep_for(100ms);
    auto handle = m_platform->open_placeholder(m_folder / "slow.bin");
    ASSERT_TRUE(handle);
    CfUpdate revision;
    // Same size: the reader's view of the length predates the update.
    std::string second = pattern(100'000, 'A');
    revision.identity = "slow:2";
    revision.metadata = CfFsMetadata { 1'700'000'000'000, false, 100'000 };
    revision.mark_in_sync = true;
    revision.dehydrate = true;
    m_provider->set_content("slow:2", second);
    // Runs on its own thread because the update may have to wait while the provider is held, and
    // release() is called from this one.
    std::thread update([&] { EXPECT_TRUE(m_platform->update_placeholder(*handle, revision)); });
    std::this_thread::sleep_for(100ms);
    m_provider->release();
    update.join();
    auto served = waiting.finish(10s);
    EXPECT_EQ(served.exit_code, 0);
    // Capital seed against small: the two revisions differ in each byte, so even a single block of
    // the old one would be seen.
    EXPECT_TRUE(served.output == second) << "the old revision or zeros were served";
}

TEST_F(FuseCloudFilesTest, AKilledProcessLeavesNoMountOrAStaleOneThatTheNextConnectClears)
{
    auto data = m_base / "child-data";
    auto folder = m_base / "ChildDrive";
    // Tries for up to 500 * 10 ms = 5 seconds and returns the condition as it stands at the end,
    // so a late success still counts.
    auto wait_until = [](auto condition) {
        for (int i = 0; i < 500 && !condition(); ++i)
            std::this_thread::sleep_for(10ms);
        return condition();
    };

    // Killed alone: its watchdog unmounts, the folder is usable at once.
    {
        // The child program gets its own data folder and drive folder, so its mount is independent
        // of the fixture's. It prints "ready" when the folder can be used.
        test::Child child({ DRIVE_CLOUDFS_CHILD, data.string(), folder.string() });
        ASSERT_TRUE(child.wait_for_output("ready", 20s)) << child.finish(1s).exit_code;
        EXPECT_TRUE(fs::exists(folder / "from-child.txt"));
        ::kill(child.pid(), SIGKILL);
        child.finish(10s);
        EXPECT_TRUE(wait_until([&] { return !mounted_below(folder); }));
        EXPECT_FALSE(is_stale(folder));
    }

    // Killed with its watchdog: the mount is left broken until the next connect clears it.
    {
        test::Child child({ DRIVE_CLOUDFS_CHILD, data.string(), folder.string() });
        ASSERT_TRUE(child.wait_for_output("ready", 20s)) << child.finish(1s).exit_code;
        // The watchdogs are looked up while the mount is alive and killed before the child; in the
        // other order they would still unmount, and no stale mount would be left.
        auto watchdogs = watchdogs_of(folder);
        ASSERT_FALSE(watchdogs.empty());
        for (pid_t watchdog : watchdogs)
            ::kill(watchdog, SIGKILL);
        ::kill(child.pid(), SIGKILL);
        child.finish(10s);
        ASSERT_TRUE(wait_until([&] { return is_stale(folder); }));
    }
    FuseCloudFiles::Options options;
    // The child's data folder, so this platform finds the registration "child" that the killed
    // process left there.
    options.data_folder = data;
    FuseCloudFiles platform(options);
    // Connected without callbacks: the checks below look only at names, and no content has to be
    // fetched.
    auto key = platform.connect_sync_root(folder, {}, "child");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_FALSE(is_stale(folder));
    EXPECT_TRUE(fs::exists(folder / "from-child.txt"));
    // Disconnected here because TearDown handles only the fixture's own platform, yet checks for
    // mounts in the whole of m_base.
    ASSERT_TRUE(platform.disconnect_sync_root(*key));
}

}
}
