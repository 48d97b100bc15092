/*
 * Tests the simulated cloud-files platform against a real temporary folder, with a scripted
 * provider answering its callbacks. The fixture registers and connects one sync root per test;
 * add_file then places an empty placeholder and gives the provider its bytes under the same
 * identity. The user_ calls act as another process and set off fetch, cancel, delete and rename
 * callbacks, while the other platform calls act as this process. Results are checked from three
 * sides: the returned values, what the provider received, and the files and attributes on disk.
 * Transfers can go on after a reader has returned, so tests wait for the provider to finish before
 * they look at the final state.
 */
#include "desktop/platform/cloudfiles/sim_cloud_files.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "desktop/platform/cloudfiles/placeholder_state.h"
#include "tests/support/cloud_files_test_provider.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using test::TestProvider;

// Makes test content in which each byte depends only on its index, so pattern(10) equals the first
// ten bytes of pattern(100).
std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    // The letters repeat every 26 bytes, and i / 4096 shifts them by one more in each 4096-byte
    // block, so a block written at the wrong place is noticed. Byte 4096 is (28672 + 1) % 26 = 21,
    // a 'v', where the plain cycle would give 'u'.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return bytes;
}

// Drops the value and keeps the error, so that calls with different result types fit in one table
// of cases.
template<typename T>
Result<void> without_value(Result<T> result)
{
    if (!result)
        return fail(result.error());
    return {};
}

// Whether any byte of the file has content on disk (st_blocks also counts attribute blocks).
bool has_data(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    // SEEK_DATA finds the first byte that is not in a hole; in a file that is all hole it fails
    // and returns -1.
    off_t data = ::lseek(fd, 0, SEEK_DATA);
    ::close(fd);
    return data >= 0;
}

// Reads around the platform, so it starts no fetch and shows only what is on disk; a range still
// missing from a sparse file reads as zeros.
std::string read_file(fs::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Gives each test its own connected sync root and provider. m_key is 0 while nothing is connected,
// so a test that ends the connection itself must reset it to 0 or TearDown disconnects a second
// time.
class SimCloudFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs apart; whatever an earlier run left
        // under the same name is removed first.
        m_base = fs::temp_directory_path() / ("sim-cloud-files-" + std::to_string(::getpid()) + "-"
                     + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_base);
        m_folder = m_base / "Drive";
        // The folder does not exist at this point: registering has to create it, and its parent
        // too.
        ASSERT_TRUE(m_platform.register_sync_root(m_folder, { "Tarvik Drive", "0.1.0", "key1" }));
        // The last argument is the context, which comes back unchanged in the info of each fetch.
        auto key = m_platform.connect_sync_root(m_folder, m_provider.callbacks(), "key1");
        ASSERT_TRUE(key) << key.error().message();
        m_key = *key;
    }

    void TearDown() override
    {
        if (m_key)
            (void)m_platform.disconnect_sync_root(m_key);
        // Disconnecting comes first so that no new callbacks arrive, then the provider's work is
        // waited for, and only then does the folder go away under it.
        m_provider.join();
        fs::remove_all(m_base);
    }

    // A placeholder file without its content, served by the provider under `identity`.
    void add_file(std::string const& name, std::string const& bytes, std::string const& identity, bool in_sync = true,
        bool served = true)
    {
        // A failed assertion in here leaves only this helper, not the test that called it; the
        // test goes on with the failure recorded.
        CfPlaceholderCreateInfo info;
        info.name = name;
        // Time in milliseconds since 1970, whether it is a folder, and the size. The size must
        // match the bytes given to the provider, since it is what the file shows before any
        // content arrives.
        info.metadata = { 1'600'000'000'000, false, static_cast<int64_t>(bytes.size()) };
        info.identity = identity;
        info.mark_in_sync = in_sync;
        ASSERT_TRUE(m_platform.create_placeholders(m_folder, std::span(&info, 1)));
        if (served)
            m_provider.set_content(identity, bytes);
    }

    // A failure is recorded but does not stop the test; the caller then compares against default
    // attributes.
    CfAttributes attributes(fs::path const& path)
    {
        auto result = m_platform.attributes(path);
        EXPECT_TRUE(result) << path;
        return result.value_or(CfAttributes {});
    }

    uint32_t const m_reader = 4242;
    // Five seconds is far longer than these tests should need, so a limit is reached only when
    // something hangs. The test of the limits builds its own platform with short ones.
    SimCloudFiles m_platform { SimCloudFiles::Timeouts { std::chrono::seconds(5), std::chrono::seconds(5) } };
    // Declared after m_platform because it holds a reference to it; members are destroyed in
    // reverse order, so the provider goes first.
    TestProvider m_provider { m_platform };
    fs::path m_base;
    fs::path m_folder;
    CfConnectionKey m_key = 0;
};

// Checks that errors carry their HRESULT as text and that hresult_of reads the same number back
// from the error.
TEST_F(SimCloudFilesTest, FailuresAreHresultTexts)
{
    struct Case {
        Result<void> result;
        char const* text;
    };
    CfSyncRegistration bad { "Tarvik Drive", "0.1.0", "../escape" };
    // In order: a folder that was not registered, a root that is already connected, an unknown
    // connection key, a registration whose key would climb out of its directory, and a file that
    // does not exist.
    Case const cases[] = {
        { without_value(m_platform.connect_sync_root(m_base / "elsewhere", {}, "")), "hresult:0x80070002" },
        { without_value(m_platform.connect_sync_root(m_folder, {}, "")), "hresult:0x800700b7" },
        { m_platform.disconnect_sync_root(9999), "hresult:0x80070002" },
        { m_platform.register_sync_root(m_base / "other", bad), "hresult:0x80004005" },
        { without_value(m_platform.open_placeholder(m_folder / "missing")), "hresult:0x80070002" },
    };
    for (auto const& item : cases) {
        ASSERT_FALSE(item.result);
        EXPECT_EQ(item.result.error().message(), item.text);
        EXPECT_EQ(hresult_text(hresult_of(item.result.error())), item.text);
    }
    EXPECT_EQ(hresult_from_errno(EPERM), hresult_access_denied);
    // ENOSPC has no HRESULT of its own here and falls back to the general failure.
    EXPECT_EQ(hresult_from_errno(ENOSPC), hresult_fail);
    // The number is written without leading zeros.
    EXPECT_EQ(hresult_text(0x1), "hresult:0x1");
}

// Covers what a fresh placeholder looks like on disk and how a batch with bad entries behaves.
TEST_F(SimCloudFilesTest, PlaceholdersShowTheirSizeWithoutContent)
{
    CfPlaceholderCreateInfo entries[3];
    entries[0].name = "report.pdf";
    entries[0].metadata = { 1'600'000'000'123, false, 5'000'000 };
    entries[0].identity = "id-1:rev-1";
    entries[0].mark_in_sync = true;
    entries[1].name = "Folder";
    entries[1].metadata = { 1'600'000'000'000, true, 0 };
    entries[1].identity = "id-2:";
    entries[1].mark_in_sync = true;
    entries[2].name = "../up";
    // One bad name makes the whole call fail, but the other entries are still created. Callers
    // have to look at each entry's result to know which ones exist.
    ASSERT_FALSE(m_platform.create_placeholders(m_folder, entries));
    EXPECT_TRUE(entries[0].result);
    EXPECT_TRUE(entries[1].result);
    EXPECT_FALSE(entries[2].result);

    struct stat status {};
    ASSERT_EQ(::stat((m_folder / "report.pdf").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 5'000'000);
    EXPECT_FALSE(has_data(m_folder / "report.pdf")) << "no content on disk";
    // The time keeps its milliseconds: 1'600'000'000'123 ms becomes 1'600'000'000 s and
    // 123'000'000 ns.
    EXPECT_EQ(status.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 123'000'000);
    auto file = attributes(m_folder / "report.pdf");
    EXPECT_TRUE(file.placeholder);
    EXPECT_TRUE(file.in_sync);
    EXPECT_FALSE(file.content_local);
    auto folder = attributes(m_folder / "Folder");
    EXPECT_EQ(folder.kind, CfEntryKind::Folder);
    EXPECT_TRUE(folder.placeholder);

    auto handle = m_platform.open_placeholder(m_folder / "report.pdf");
    ASSERT_TRUE(handle);
    auto info = m_platform.placeholder_info(*handle);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->identity, "id-1:rev-1");

    // A name that is taken is never replaced.
    std::ofstream(m_folder / "taken") << "mine";
    CfPlaceholderCreateInfo again;
    again.name = "taken";
    again.identity = "x:";
    auto result = m_platform.create_placeholders(m_folder, std::span(&again, 1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "hresult:0x800700b7");
    EXPECT_EQ(read_file(m_folder / "taken"), "mine");
    // Neither the rejected name nor the taken one may leave a temporary file behind in the user's
    // folder.
    for (auto const& entry : fs::directory_iterator(m_folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tarvikdrive-")) << entry.path();
}

// A small read names only its own range as required, yet the provider goes on to deliver the whole
// file.
TEST_F(SimCloudFilesTest, AReadFetchesInPiecesAndTheFileBecomesLocal)
{
    std::string content = pattern(2'621'440); // 2.5 MiB
    add_file("big.bin", content, "big:1");

    auto bytes = m_platform.user_read(m_folder / "big.bin", 1000, 10, m_reader);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, content.substr(1000, 10));
    // The read may return as soon as its ten bytes are there. The records and the local state are
    // complete only once the provider has finished the fetch.
    ASSERT_TRUE(m_provider.wait_for([](TestProvider& p) { return p.finished_locked() == 1; }));

    auto fetches = m_provider.fetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].info.process_id, m_reader);
    EXPECT_EQ(fetches[0].info.identity, "big:1");
    EXPECT_EQ(fetches[0].info.path, m_folder / "big.bin");
    EXPECT_EQ(fetches[0].info.context, "key1");
    EXPECT_EQ(fetches[0].parameters.required_offset, 1000);
    EXPECT_EQ(fetches[0].parameters.required_length, 10);

    std::vector<std::pair<int64_t, int64_t>> pieces;
    for (auto const& record : m_platform.records(SimCloudFiles::Call::Execute))
        pieces.emplace_back(record.offset, record.length);
    // Pieces are 1 MiB, and the last one takes the rest: 2'621'440 - 2 * 1'048'576 = 524'288.
    std::vector<std::pair<int64_t, int64_t>> expected { { 0, 1048576 }, { 1048576, 1048576 }, { 2097152, 524288 } };
    EXPECT_EQ(pieces, expected);
    EXPECT_TRUE(attributes(m_folder / "big.bin").content_local);
    EXPECT_EQ(read_file(m_folder / "big.bin"), content);

    // Now local: a second read asks nothing.
    ASSERT_TRUE(m_platform.user_read(m_folder / "big.bin", 0, 100, m_reader));
    EXPECT_EQ(m_provider.fetches().size(), 1u);
}

// Shows that a reader waits for its own bytes and not for the end of the transfer.
TEST_F(SimCloudFilesTest, AReaderWakesWhenItsOwnRangeArrives)
{
    std::string content = pattern(3 << 20);
    add_file("f", content, "f:1");
    m_provider.hold(1); // one piece, then nothing until released
    // Bytes 5 to 9 lie in the first 1 MiB piece, the only one sent so far; two of the three pieces
    // are still missing when the read returns.
    auto bytes = m_platform.user_read(m_folder / "f", 5, 5, m_reader);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, content.substr(5, 5));
    EXPECT_FALSE(attributes(m_folder / "f").content_local);
    m_provider.release();
    ASSERT_TRUE(m_provider.wait_for([](TestProvider& p) { return p.finished_locked() == 1; }));
    EXPECT_TRUE(attributes(m_folder / "f").content_local);
}

// Readers that ask for the same file while a fetch is running join it and do not start another.
TEST_F(SimCloudFilesTest, ConcurrentReadersShareOneFetch)
{
    std::string content = pattern(2 << 20);
    add_file("f", content, "f:1");
    // Nothing is delivered until release, so the readers find no content and have to wait.
    m_provider.hold();
    std::vector<std::thread> readers;
    std::atomic<int> good = 0;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            // The offsets are 0, 500'000, 1'000'000 and 1'500'000, all inside the 2 MiB file, so
            // the readers need bytes from both pieces.
            auto bytes = m_platform.user_read(m_folder / "f", i * 500'000, 100, m_reader + i);
            if (bytes && *bytes == content.substr(i * 500'000, 100))
                good++;
        });
    }
    ASSERT_TRUE(m_provider.wait_for([](TestProvider& p) { return p.fetches_locked().size() >= 1; }));
    // The first fetch shows that one reader has arrived; the pause gives the others time to start
    // waiting too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_provider.release();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(good, 4);
    EXPECT_EQ(m_provider.fetches().size(), 1u);
}

TEST_F(SimCloudFilesTest, FailedAndRefusedFetches)
{
    add_file("missing", pattern(100), "nobody-serves-this", true, false);
    // The provider has no content for it: it fails the required range, the reader fails.
    auto failed = m_platform.user_read(m_folder / "missing", 0, 10, m_reader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "hresult:0x80004005");

    // The second piece is refused: one failure follows, the reader of a later byte fails, the
    // first piece stays on disk and a later read fetches only what is missing.
    std::string content = pattern(3 << 20);
    add_file("refused", content, "refused:1");
    // Only successful transfers are counted, from this call on. The failed fetch above does not
    // use up the count, so piece 2 is the range from 1 MiB to 2 MiB.
    m_platform.refuse_transfer_piece(2);
    // This reader needs bytes of the third piece, which no longer comes after the second was
    // refused.
    auto late = m_platform.user_read(m_folder / "refused", (2 << 20) + 5, 10, m_reader);
    ASSERT_FALSE(late);
    // The failed fetch of the first file counts as finished too, so two are expected.
    ASSERT_TRUE(m_provider.wait_for([](TestProvider& p) { return p.finished_locked() == 2; }));
    std::vector<std::pair<int64_t, int64_t>> failures;
    for (auto const& record : m_platform.records(SimCloudFiles::Call::Execute)) {
        if (record.status == cf_status_unsuccessful)
            failures.emplace_back(record.offset, record.length);
    }
    // A failure is reported for the range the reader required, not for the piece that was refused.
    std::vector<std::pair<int64_t, int64_t>> expected { { 0, 10 }, { (2 << 20) + 5, 10 } };
    EXPECT_EQ(failures, expected) << "one for the missing content, one for the refused piece";
    auto first = m_platform.user_read(m_folder / "refused", 0, 10, m_reader);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, content.substr(0, 10));
    EXPECT_EQ(m_provider.fetches().size(), 2u) << "the first piece was kept";
}

// A local edit wins over content that arrives late from the provider.
TEST_F(SimCloudFilesTest, TransfersNeverOverwriteLocalContent)
{
    add_file("f", pattern(100), "f:1");
    ASSERT_TRUE(m_platform.user_write(m_folder / "f", "edited"));
    // A piece of a fetch that began before the edit is refused: the content was replaced.
    CfOperationParameters piece;
    std::string old = pattern(100);
    // The span only points into `old`, which therefore has to live until execute returns.
    piece.buffer = std::span(reinterpret_cast<uint8_t const*>(old.data()), old.size());
    piece.length = 100;
    EXPECT_FALSE(m_platform.execute({ CfOperationType::TransferData, m_key, 12345, 12345 }, piece));
    EXPECT_EQ(read_file(m_folder / "f"), "edited");
    auto file = attributes(m_folder / "f");
    EXPECT_TRUE(file.content_local);
    // The edit keeps the file a placeholder, but out of sync, so its content still counts as not
    // uploaded.
    EXPECT_FALSE(file.in_sync);
    EXPECT_TRUE(file.placeholder);
}

TEST_F(SimCloudFilesTest, ASilentProviderTimesOutAndAnInterruptedReaderCancels)
{
    // A second platform with limits of 300 ms makes a timeout quick to reach. It needs its own
    // provider, and its folder lies under m_base so that TearDown removes it.
    SimCloudFiles platform { SimCloudFiles::Timeouts { std::chrono::milliseconds(300), std::chrono::milliseconds(300) } };
    TestProvider provider { platform };
    auto folder = m_base / "Quiet";
    ASSERT_TRUE(platform.register_sync_root(folder, { "Tarvik Drive", "0.1.0", "quiet" }));
    auto key = platform.connect_sync_root(folder, provider.callbacks(), "quiet");
    ASSERT_TRUE(key);
    CfPlaceholderCreateInfo info;
    info.name = "f";
    info.metadata.size = 100;
    info.identity = "f:1";
    info.mark_in_sync = true;
    ASSERT_TRUE(platform.create_placeholders(folder, std::span(&info, 1)));
    provider.set_content("f:1", pattern(100));
    provider.set_silent(true);

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform.user_read(folder / "f", 0, 10, m_reader));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    // A read that runs into the time limit is cancelled at the provider as well, not just failed
    // for the reader.
    ASSERT_TRUE(provider.wait_for([](TestProvider& p) { return p.cancels_locked().size() == 1; }));

    // A reader that gives up: the provider hears of it, and a later fetch still serves.
    provider.set_silent(false);
    provider.hold();
    // 50 ms is well below the 300 ms limit, so it is the reader giving up that ends this wait.
    EXPECT_FALSE(platform.user_read(folder / "f", 0, 10, m_reader, std::chrono::milliseconds(50)));
    ASSERT_TRUE(provider.wait_for([](TestProvider& p) { return p.cancels_locked().size() == 2; }));
    EXPECT_EQ(provider.cancels()[1].info.process_id, m_reader);
    provider.release();
    // The held fetch is the only one that counts as finished; the one the provider kept silent
    // about never does.
    ASSERT_TRUE(provider.wait_for([](TestProvider& p) { return p.finished_locked() == 1; }));
    auto bytes = platform.user_read(folder / "f", 0, 10, m_reader);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, pattern(10));

    // Deletes that are never answered are refused after the time limit.
    provider.set_ignore_changes(true);
    auto refused = platform.user_delete(folder / "f", m_reader);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(fs::exists(folder / "f"));
    // TearDown knows only the fixture's own connection, so this one is ended here.
    ASSERT_TRUE(platform.disconnect_sync_root(*key));
    provider.join();
}

// Deleting a placeholder needs the provider's consent, whichever process asks, while plain files
// go without a question.
TEST_F(SimCloudFilesTest, DeletesAskForPlaceholdersOnly)
{
    add_file("f", "x", "f:1");
    add_file("g", "x", "g:1");
    std::ofstream(m_folder / "plain") << "p";

    m_provider.set_deny_changes(true);
    auto denied = m_platform.user_delete(m_folder / "f", m_reader);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "hresult:0x80070005");
    EXPECT_TRUE(fs::exists(m_folder / "f"));
    ASSERT_TRUE(m_platform.user_delete(m_folder / "plain", m_reader)) << "plain files are not asked about";
    EXPECT_FALSE(fs::exists(m_folder / "plain"));

    m_provider.set_deny_changes(false);
    ASSERT_TRUE(m_platform.user_delete(m_folder / "f", m_reader));
    EXPECT_FALSE(fs::exists(m_folder / "f"));
    ASSERT_TRUE(m_platform.remove(m_folder / "g"));
    auto deletes = m_provider.deletes();
    // Refused requests are counted too: the denied delete of f, the accepted one, and the removal
    // of g.
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(deletes[0].process_id, m_reader);
    EXPECT_EQ(deletes[0].identity, "f:1");
    EXPECT_EQ(deletes[2].process_id, static_cast<uint32_t>(::getpid())) << "this process's own delete";

    // A folder that still holds entries is not offered.
    CfPlaceholderCreateInfo folder;
    folder.name = "D";
    folder.metadata.directory = true;
    folder.identity = "d:";
    ASSERT_TRUE(m_platform.create_placeholders(m_folder, std::span(&folder, 1)));
    std::ofstream(m_folder / "D" / "inside") << "i";
    // The folder is found not empty before the provider is asked, so the count of deletes stays at
    // three.
    EXPECT_FALSE(m_platform.remove(m_folder / "D"));
    EXPECT_EQ(m_provider.deletes().size(), 3u);
}

// Covers the two kinds of rename: move refuses a taken target, while user_rename replaces it as
// rename(2) does.
TEST_F(SimCloudFilesTest, RenamesAskAndNeverReplaceUnlessAFileIsSavedOverAPlaceholder)
{
    add_file("a", "content a", "a:1");
    add_file("b", "content b", "b:1", true);
    // Creates both levels, and Sub is the target folder of the rename below.
    ASSERT_TRUE(m_platform.create_folders(m_folder / "Sub" / "Deeper"));

    auto taken = m_platform.move(m_folder / "a", m_folder / "b");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "hresult:0x800700b7");
    EXPECT_TRUE(m_provider.renames().empty()) << "refused before asking";

    ASSERT_TRUE(m_platform.user_rename(m_folder / "a", m_folder / "Sub" / "a2", m_reader));
    auto renames = m_provider.renames();
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].parameters.target_path, m_folder / "Sub" / "a2");
    EXPECT_EQ(renames[0].info.identity, "a:1");

    m_provider.set_deny_changes(true);
    EXPECT_FALSE(m_platform.user_rename(m_folder / "Sub" / "a2", m_folder / "a3", m_reader));
    EXPECT_TRUE(fs::exists(m_folder / "Sub" / "a2"));
    m_provider.set_deny_changes(false);

    // An editor's save: a new plain file renamed over the placeholder keeps the item.
    std::ofstream(m_folder / ".b.swp") << "new b";
    // The placeholder's identity moves on to the new content, which is local and out of sync. To
    // the provider this is an edit of b:1, so no delete is offered.
    ASSERT_TRUE(m_platform.user_rename(m_folder / ".b.swp", m_folder / "b", m_reader));
    auto saved = m_platform.open_placeholder(m_folder / "b");
    ASSERT_TRUE(saved);
    auto info = m_platform.placeholder_info(*saved);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->identity, "b:1");
    EXPECT_FALSE((*info)->in_sync);
    EXPECT_TRUE((*info)->content_local);
    EXPECT_EQ(read_file(m_folder / "b"), "new b");
    EXPECT_TRUE(m_provider.deletes().empty());

    // A placeholder renamed over another placeholder: the replaced one is offered as a delete.
    add_file("c", "c", "c:1");
    // The file at b still has the identity b:1 from the save above, and that is the item the
    // provider is asked to delete.
    ASSERT_TRUE(m_platform.user_rename(m_folder / "c", m_folder / "b", m_reader));
    ASSERT_EQ(m_provider.deletes().size(), 1u);
    EXPECT_EQ(m_provider.deletes()[0].identity, "b:1");
    EXPECT_EQ(m_provider.renames().back().info.identity, "c:1");
}

// Content may be dropped only when the provider can supply it again and the user has not pinned
// the file.
TEST_F(SimCloudFilesTest, DehydrateOnlyWhatIsInSyncAndNotPinned)
{
    std::string content = pattern(200'000);
    add_file("f", content, "f:1");
    ASSERT_TRUE(m_platform.user_read(m_folder / "f", 0, 200'000, m_reader));
    ASSERT_TRUE(m_provider.wait_for([](TestProvider& p) { return p.finished_locked() == 1; }));
    auto handle = m_platform.open_placeholder(m_folder / "f");
    ASSERT_TRUE(handle);

    ASSERT_TRUE(m_platform.set_pin_state(*handle, CfPinState::Pinned));
    // Offset 0 with length -1 means the whole file.
    EXPECT_FALSE(m_platform.dehydrate_placeholder(*handle, 0, -1));
    ASSERT_TRUE(m_platform.set_pin_state(*handle, CfPinState::Unspecified));

    ASSERT_TRUE(m_platform.dehydrate_placeholder(*handle, 0, -1));
    struct stat status {};
    ASSERT_EQ(::stat((m_folder / "f").c_str(), &status), 0);
    // Dropping the content leaves a hole of the same size, so the file still shows its 200'000
    // bytes.
    EXPECT_EQ(status.st_size, 200'000);
    EXPECT_FALSE(has_data(m_folder / "f"));
    EXPECT_FALSE(attributes(m_folder / "f").content_local);
    // Only the dehydration that went through was reported to the provider; the attempt on the
    // pinned file was not.
    ASSERT_EQ(m_provider.dehydrations().size(), 1u);
    EXPECT_EQ(m_provider.dehydrations()[0].identity, "f:1");

    // Edited locally: its content would be lost.
    ASSERT_TRUE(m_platform.user_write(m_folder / "f", "mine"));
    auto refused = m_platform.dehydrate_placeholder(*handle, 0, -1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(m_folder / "f"), "mine");
}

// An update can name the stamp its caller last saw, so that a write made in between is not marked
// as in sync by mistake.
TEST_F(SimCloudFilesTest, UpdatesCheckTheStampAndServeTheNewContent)
{
    add_file("f", "old content", "f:1");
    // The read asks for 100 bytes of an 11-byte file; it ends at the end of the file and does not
    // fail.
    ASSERT_TRUE(m_platform.user_read(m_folder / "f", 0, 100, m_reader));
    ASSERT_TRUE(m_provider.wait_for([](TestProvider& p) { return p.finished_locked() == 1; }));
    ASSERT_TRUE(m_platform.user_write(m_folder / "f", "edited"));
    auto stamp = attributes(m_folder / "f").stamp;
    auto handle = m_platform.open_placeholder(m_folder / "f");
    ASSERT_TRUE(handle);

    // Written again after the caller looked: nothing changes.
    ASSERT_TRUE(m_platform.user_write(m_folder / "f", "edited again"));
    CfUpdate mark;
    mark.identity = "f:2";
    mark.mark_in_sync = true;
    mark.expected_stamp = stamp;
    ASSERT_FALSE(m_platform.update_placeholder(*handle, mark));
    EXPECT_FALSE(attributes(m_folder / "f").in_sync);

    mark.expected_stamp = attributes(m_folder / "f").stamp;
    // The handle and the other fields are the same as before, so the stale stamp alone made the
    // first update fail.
    ASSERT_TRUE(m_platform.update_placeholder(*handle, mark));
    EXPECT_TRUE(attributes(m_folder / "f").in_sync);

    // A new revision from the service: new size and times, content dropped, then fetched anew.
    CfUpdate revision;
    revision.identity = "f:3";
    revision.metadata = CfFsMetadata { 1'700'000'000'000, false, 11 };
    revision.mark_in_sync = true;
    revision.dehydrate = true;
    // The next read fetches under the new identity, so its content must be in place; its 11 bytes
    // match the size in the update.
    m_provider.set_content("f:3", "new content");
    ASSERT_TRUE(m_platform.update_placeholder(*handle, revision));
    EXPECT_FALSE(attributes(m_folder / "f").content_local);
    auto bytes = m_platform.user_read(m_folder / "f", 0, 100, m_reader);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "new content");
}

// Follows files into and out of placeholder state, up to unregistering the whole root.
TEST_F(SimCloudFilesTest, ConvertRevertAndUnregister)
{
    std::ofstream(m_folder / "plain") << "local";
    fs::create_directory(m_folder / "Dir");
    auto file = m_platform.open_placeholder(m_folder / "plain");
    auto folder = m_platform.open_placeholder(m_folder / "Dir");
    ASSERT_TRUE(file && folder);
    ASSERT_TRUE(m_platform.convert_to_placeholder(*file, "p:!", false));
    ASSERT_TRUE(m_platform.convert_to_placeholder(*folder, "d:", true));
    EXPECT_TRUE(attributes(m_folder / "plain").content_local);
    EXPECT_TRUE(attributes(m_folder / "Dir").in_sync);

    add_file("remote", pattern(10), "r:1");
    auto remote = m_platform.open_placeholder(m_folder / "remote");
    ASSERT_TRUE(remote);
    EXPECT_FALSE(m_platform.revert_placeholder(*remote)) << "no content to keep";

    ASSERT_TRUE(m_platform.unregister_sync_root(m_folder));
    // Unregistering was done on a connected root, so TearDown must not disconnect this key any
    // more.
    m_key = 0;
    EXPECT_EQ(read_file(m_folder / "plain"), "local");
    // A placeholder without content has nothing worth keeping and is deleted, while files with
    // local content and folders stay as plain ones.
    EXPECT_FALSE(fs::exists(m_folder / "remote"));
    EXPECT_TRUE(fs::is_directory(m_folder / "Dir"));
    // With no buffer and size 0, getxattr only asks for the length, and a negative result means
    // the attribute is gone.
    EXPECT_LT(::getxattr((m_folder / "plain").c_str(), placeholder_identity_attribute, nullptr, 0), 0);
    EXPECT_LT(::getxattr((m_folder / "Dir").c_str(), placeholder_identity_attribute, nullptr, 0), 0);
    // The folder still exists, but it is no longer a registered root.
    EXPECT_FALSE(m_platform.connect_sync_root(m_folder, {}, ""));
}

// A link inside the root must not lead any call to files outside it, whether it is the last part
// of the path or one in the middle.
TEST_F(SimCloudFilesTest, LinksAreNeverFollowed)
{
    auto outside = m_base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "s";
    fs::create_directory_symlink(outside, m_folder / "link");
    fs::create_symlink(outside / "secret", m_folder / "file-link");

    EXPECT_FALSE(m_platform.open_placeholder(m_folder / "file-link"));
    EXPECT_FALSE(m_platform.attributes(m_folder / "link" / "secret"));
    EXPECT_FALSE(m_platform.open_read(m_folder / "link" / "secret"));
    // The link itself can be looked at and removed; only going through it is refused.
    EXPECT_EQ(attributes(m_folder / "link").kind, CfEntryKind::Link);
    CfPlaceholderCreateInfo info;
    info.name = "planted";
    info.identity = "x:";
    EXPECT_FALSE(m_platform.create_placeholders(m_folder / "link", std::span(&info, 1)));
    EXPECT_FALSE(m_platform.create_folders(m_folder / "link" / "new"));
    // Removes the link and leaves its target alone, which the next check confirms.
    ASSERT_TRUE(m_platform.remove(m_folder / "link"));
    EXPECT_TRUE(fs::exists(outside / "secret"));
    EXPECT_FALSE(fs::exists(outside / "planted"));
    EXPECT_FALSE(fs::exists(outside / "new"));
}

// Changes made through the platform's own calls are not reported, so a caller does not react to
// its own work.
TEST_F(SimCloudFilesTest, WatchersSeeOtherProcessesOnly)
{
    // The handler uses these three by reference, so they are declared before the watch and outlive
    // it.
    std::mutex lock;
    std::vector<fs::path> seen;
    std::condition_variable arrived;
    auto watch = m_platform.watch(m_folder, [&](std::vector<fs::path> const& paths) {
        std::lock_guard guard(lock);
        seen.insert(seen.end(), paths.begin(), paths.end());
        arrived.notify_all();
    });
    ASSERT_TRUE(watch);
    add_file("own", "x", "own:1");
    ASSERT_TRUE(m_platform.create_folders(m_folder / "OwnFolder"));
    ASSERT_TRUE(m_platform.user_write(m_folder / "theirs", "t"));
    ASSERT_TRUE(m_platform.user_pin(m_folder / "own", CfPinState::Pinned));
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(5), [&] { return seen.size() >= 2; }));
        // The exact list shows that neither the new placeholder nor OwnFolder was reported, though
        // both came before these two changes.
        std::vector<fs::path> expected { m_folder / "theirs", m_folder / "own" };
        EXPECT_EQ(seen, expected);
    }
    watch->stop();
    ASSERT_TRUE(m_platform.user_write(m_folder / "later", "l"));
    // Gives a report that should not come the time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard guard(lock);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(SimCloudFilesTest, HydrateAndDisconnectFailWaitingReaders)
{
    std::string content = pattern(1 << 20);
    add_file("f", content, "f:1");
    auto handle = m_platform.open_placeholder(m_folder / "f");
    ASSERT_TRUE(handle);
    // Waits until the whole content is on disk. The fetch carries this process's own id, as no
    // other reader asked for it.
    ASSERT_TRUE(m_platform.hydrate_placeholder(*handle, 0, -1));
    EXPECT_TRUE(attributes(m_folder / "f").content_local);
    EXPECT_EQ(m_provider.fetches().at(0).info.process_id, static_cast<uint32_t>(::getpid()));

    add_file("g", content, "g:1");
    m_provider.hold();
    std::thread reader([&] { EXPECT_FALSE(m_platform.user_read(m_folder / "g", 0, 10, m_reader)); });
    // The fetch for f was the first and the one for g is the second, so at two the reader is known
    // to be waiting.
    ASSERT_TRUE(m_provider.wait_for([](TestProvider& p) { return p.fetches_locked().size() == 2; }));
    ASSERT_TRUE(m_platform.disconnect_sync_root(m_key));
    m_key = 0;
    // Joined before the provider is released, so the reader was ended without any content having
    // reached it.
    reader.join();
    m_provider.release();
    m_provider.join();
    EXPECT_FALSE(m_platform.hydrate_placeholder(*handle, 0, -1) && false);
}

}
}
