#include "core/scan/local_tree_scanner.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/util/utf8.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

constexpr int64_t second = 1'000'000'000;

class Scanner : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/scan-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root.path = pattern;
        // Small blocks so that multi-block files stay small.
        m_root.chunk_min = 4096;
        m_root.chunk_avg = 16384;
        m_root.chunk_max = 65536;
        m_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                    .count();
        m_root_id = new_id();
    }
    void TearDown() override { fs::remove_all(m_root.path); }

    std::string full(std::string const& relative) const { return m_root.path + "/" + relative; }

    // Written long enough ago not to count as recent, unless an age is given.
    void write(std::string const& relative, std::string const& content, int64_t age_ns = 60 * second)
    {
        std::ofstream(full(relative), std::ios::binary) << content;
        set_mtime(relative, m_now - age_ns);
    }
    void set_mtime(std::string const& relative, int64_t mtime_ns)
    {
        struct timespec times[2] = { { 0, UTIME_OMIT }, { mtime_ns / second, mtime_ns % second } };
        ASSERT_EQ(utimensat(AT_FDCWD, full(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
    }
    void make_folder(std::string const& relative) { ASSERT_EQ(mkdir(full(relative).c_str(), 0700), 0) << relative; }

    ScanResult scan(ScanIndex const& old_index, int64_t later_ns = 0)
    {
        auto result = scan_local_tree_at(m_root, m_root_id, old_index, m_now + later_ns);
        EXPECT_TRUE(result.has_value()) << result.error().to_string();
        return result ? std::move(*result) : ScanResult {};
    }

    static std::vector<std::string> paths(ScanResult const& result)
    {
        std::vector<std::string> list;
        for (auto const& [path, entry] : result.index)
            list.push_back(path);
        return list;
    }
    static Uuid id_of(ScanResult const& result, std::string const& path) { return result.index.at(path).id; }
    static std::string read_all(std::string const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    LocalRoot m_root;
    int64_t m_now = 0;
    Uuid m_root_id;
};

TEST_F(Scanner, BuildsTheTreeAndIndex)
{
    make_folder("docs");
    make_folder("docs/inner");
    write("docs/inner/deep.txt", "deep");
    write("docs/a.txt", "alpha");
    write("top.bin", std::string(200000, 'x') + "tail");
    write("empty", "");

    auto result = scan({});
    EXPECT_EQ(paths(result), (std::vector<std::string> { "docs", "docs/a.txt", "docs/inner", "docs/inner/deep.txt", "empty", "top.bin" }));
    EXPECT_EQ(result.hashed, 4u);
    EXPECT_EQ(result.deferred, 0u);
    EXPECT_TRUE(result.problems.empty());
    ASSERT_EQ(result.nodes.size(), 6u);
    // Nodes come in path order with their parents' ids.
    EXPECT_EQ(result.nodes[0].name, "docs");
    EXPECT_EQ(result.nodes[0].parent_id, m_root_id);
    EXPECT_EQ(result.nodes[0].kind, NodeKind::Folder);
    EXPECT_FALSE(result.nodes[0].content_hash.has_value());
    EXPECT_EQ(result.nodes[1].name, "a.txt");
    EXPECT_EQ(result.nodes[1].parent_id, result.nodes[0].id);
    EXPECT_EQ(result.nodes[1].content_hash, blake3_of(std::string_view("alpha")));
    EXPECT_EQ(result.nodes[3].parent_id, id_of(result, "docs/inner"));
    for (auto const& node : result.nodes) {
        EXPECT_EQ(node.version, 0);
        EXPECT_FALSE(node.revision_id.has_value());
    }

    auto const& folder = result.index.at("docs");
    EXPECT_EQ(folder.size, 0);
    EXPECT_EQ(folder.mtime_ns, 0);
    auto const& big = result.index.at("top.bin");
    EXPECT_EQ(big.size, 200004);
    EXPECT_EQ(big.mtime_ns, m_now - 60 * second);
    EXPECT_EQ(big.content_hash, blake3_of(std::string(200000, 'x') + "tail"));
    struct stat status;
    ASSERT_EQ(::lstat((m_root.path + "/top.bin").c_str(), &status), 0);
    EXPECT_EQ(big.inode, int64_t(status.st_ino));
    EXPECT_EQ(result.index.at("empty").content_hash, blake3_of(std::string_view()));

    // A rescan of the unchanged tree reads nothing and gives the same tree.
    auto again = scan(result.index);
    EXPECT_EQ(again.hashed, 0u);
    EXPECT_EQ(again.index, result.index);
    EXPECT_EQ(again.nodes, result.nodes);
}

TEST_F(Scanner, EmptyAndMissingDriveFolders)
{
    auto result = scan({});
    EXPECT_TRUE(result.nodes.empty());
    EXPECT_TRUE(result.index.empty());

    LocalRoot missing = m_root;
    missing.path += "/absent";
    auto failed = scan_local_tree(missing, m_root_id, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is(CoreError::Kind::Io));
}

TEST_F(Scanner, OnlyRegularFilesAndFoldersWithRepresentableNames)
{
    make_folder("real");
    write("real/file", "content");
    ASSERT_EQ(symlink(full("real").c_str(), full("folder-link").c_str()), 0);
    ASSERT_EQ(symlink(full("real/file").c_str(), full("file-link").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", full("dangling").c_str()), 0);
    // Opening a FIFO would block the scan forever.
    ASSERT_EQ(mkfifo(full("pipe").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto socket_path = full("socket");
    if (socket_path.size() < sizeof address.sun_path) {
        std::strcpy(address.sun_path, socket_path.c_str());
        EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    close(sock);
    write("bad\xff name", "latin-1");
    make_folder("\xc0\xae folder");
    write("\xc0\xae folder/inside", "hidden");
    write("surrogate \xed\xa0\x80", "x");
    write("caf\xc3\xa9", "fine");
    for (auto const* name : { "Thumbs.db", "desktop.ini", "~$report.docx", ".DS_Store", ".~lock.a.odt#", "Icon\r" })
        write(name, "ignored");
    for (auto const* name : { "thumbs.db", "Desktop.ini", "~report.docx" })
        write(name, "kept");

    auto result = scan({});
    EXPECT_EQ(paths(result),
        (std::vector<std::string> { "Desktop.ini", "caf\xc3\xa9", "real", "real/file", "thumbs.db", "~report.docx" }));
    EXPECT_TRUE(result.problems.empty());
}

TEST_F(Scanner, StaleTemporaryDownloadsAreRemoved)
{
    write(".tarvikdrive-old.tmp", "partial", 2 * 3600 * second);
    write(".tarvikdrive-new.tmp", "partial", 60 * second);
    write(".tarvikdrive-", "bare prefix", 2 * 3600 * second);
    make_folder(".tarvikdrive-folder");
    set_mtime(".tarvikdrive-folder", m_now - 2 * 3600 * second);
    auto result = scan({});
    EXPECT_TRUE(result.index.empty());
    EXPECT_FALSE(fs::exists(full(".tarvikdrive-old.tmp")));
    EXPECT_FALSE(fs::exists(full(".tarvikdrive-")));
    EXPECT_TRUE(fs::exists(full(".tarvikdrive-new.tmp")));
    // Only regular files are ours to delete.
    EXPECT_TRUE(fs::exists(full(".tarvikdrive-folder")));
}

TEST_F(Scanner, RecentFilesWaitAndFutureOnesDoNot)
{
    write("settled", "settled");
    write("fresh", "being written", 1 * second);
    auto result = scan({});
    EXPECT_EQ(paths(result), (std::vector<std::string> { "settled" }));
    EXPECT_EQ(result.deferred, 1u);

    // Two seconds on, the new file is picked up.
    auto later = scan(result.index, 2 * second);
    EXPECT_EQ(paths(later), (std::vector<std::string> { "fresh", "settled" }));
    EXPECT_EQ(later.deferred, 0u);
    EXPECT_EQ(later.hashed, 1u);

    // A change seconds ago keeps the old data (so the next scan sees the change again).
    auto settled = later.index.at("settled");
    write("settled", "changed now", 0);
    auto changing = scan(later.index, 1);
    EXPECT_EQ(changing.deferred, 1u);
    EXPECT_EQ(changing.index.at("settled"), settled);

    // A clock set wrong on another machine can leave a time in the future: that is not "recent",
    // or the file would never be synced.
    write("from the future", "future", -3600 * second);
    auto future = scan(later.index, 1);
    EXPECT_EQ(future.index.at("from the future").content_hash, blake3_of(std::string_view("future")));
    EXPECT_EQ(future.index.at("from the future").mtime_ns, m_now + 3600 * second);
}

TEST_F(Scanner, RenamesAndMovesKeepIdsWhenContentIsUnique)
{
    make_folder("Docs");
    write("Docs/plan.txt", "the plan");
    write("Docs/notes.txt", "some notes");
    write("Report.txt", "quarterly report");
    write("copy-a", "same bytes");
    write("copy-b", "same bytes");
    auto first = scan({});
    // Give one entry a conflict record so its carrying over can be seen.
    first.index.at("Report.txt").conflict_of = m_root_id;
    first.index.at("Report.txt").conflict_reason = "name";

    // Case-only renames: a different name on this system. The file and the folder keep their
    // ids by their inodes, and the folder's files keep theirs by their place in it.
    fs::rename(full("Report.txt"), full("report.txt"));
    fs::rename(full("Docs"), full("docs"));
    // Two removed copies of one content and one new copy written while both still existed (so
    // no inode ties it to either): which one it continues cannot be told.
    write("copy-c", "same bytes");
    fs::remove(full("copy-a"));
    fs::remove(full("copy-b"));

    auto second_scan = scan(first.index);
    EXPECT_EQ(paths(second_scan), (std::vector<std::string> { "copy-c", "docs", "docs/notes.txt", "docs/plan.txt", "report.txt" }));
    EXPECT_EQ(id_of(second_scan, "report.txt"), id_of(first, "Report.txt"));
    EXPECT_EQ(second_scan.index.at("report.txt").conflict_of, m_root_id);
    EXPECT_EQ(second_scan.index.at("report.txt").conflict_reason, "name");
    EXPECT_EQ(id_of(second_scan, "docs"), id_of(first, "Docs"));
    EXPECT_EQ(id_of(second_scan, "docs/plan.txt"), id_of(first, "Docs/plan.txt"));
    EXPECT_EQ(id_of(second_scan, "docs/notes.txt"), id_of(first, "Docs/notes.txt"));
    EXPECT_NE(id_of(second_scan, "copy-c"), id_of(first, "copy-a"));
    EXPECT_NE(id_of(second_scan, "copy-c"), id_of(first, "copy-b"));
    auto const& moved = second_scan.nodes[3];
    EXPECT_EQ(moved.name, "plan.txt");
    EXPECT_EQ(moved.parent_id, id_of(second_scan, "docs"));

    // A folder moved into another keeps its files' ids the same way.
    make_folder("archive");
    fs::rename(full("docs"), full("archive/docs"));
    auto third = scan(second_scan.index);
    EXPECT_EQ(id_of(third, "archive/docs"), id_of(first, "Docs"));
    EXPECT_EQ(id_of(third, "archive/docs/plan.txt"), id_of(first, "Docs/plan.txt"));
    EXPECT_FALSE(third.index.contains("docs"));
    // Tied by inode and place, nothing under the moved folder had to be read again.
    EXPECT_EQ(third.hashed, 0u);
}

// The file system hands the number a deletion frees to the next new file (ext4 does so at once):
// "delete one file, write another" must not read as a rename of the one to the other with an edit.
// Each case gives the old entry the inode the new item has, as that reuse does.
TEST_F(Scanner, AReusedInodeAloneDoesNotMakeTheSameItem)
{
    enum class Then { Rename, NewFileOtherSize, NewFileSameSizeOtherTime, NewFileInFoldersPlace, RenameFolder };
    struct Case {
        char const* name;
        Then then;
        bool same_item;
    };
    Case const cases[] = {
        { "renamed", Then::Rename, true },
        { "replaced by a file of another size", Then::NewFileOtherSize, false },
        { "replaced by a file of its size, written later", Then::NewFileSameSizeOtherTime, false },
        { "a folder replaced by a file", Then::NewFileInFoldersPlace, false },
        { "a renamed folder", Then::RenameFolder, true },
    };
    auto old_name = [](size_t index) { return "old-" + std::to_string(index); };
    auto new_name = [](size_t index) { return "new-" + std::to_string(index); };
    for (size_t index = 0; index < std::size(cases); ++index) {
        if (cases[index].then == Then::NewFileInFoldersPlace || cases[index].then == Then::RenameFolder)
            make_folder(old_name(index));
        else
            write(old_name(index), "report, version " + std::to_string(index), 120 * second);
    }
    auto first = scan({});

    for (size_t index = 0; index < std::size(cases); ++index) {
        auto const from = old_name(index), to = new_name(index);
        switch (cases[index].then) {
        case Then::Rename:
        case Then::RenameFolder:
            fs::rename(full(from), full(to));
            break;
        case Then::NewFileOtherSize:
            fs::remove(full(from));
            write(to, "a holiday picture, much larger than the report");
            break;
        case Then::NewFileSameSizeOtherTime:
            fs::remove(full(from));
            write(to, "REPORT, VERSION " + std::to_string(index), 60 * second);
            break;
        case Then::NewFileInFoldersPlace:
            fs::remove(full(from));
            write(to, "a file");
            break;
        }
        struct stat status;
        ASSERT_EQ(::lstat(full(to).c_str(), &status), 0);
        first.index.at(from).inode = int64_t(status.st_ino);
    }
    auto second_scan = scan(first.index);

    for (size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].name);
        EXPECT_FALSE(second_scan.index.contains(old_name(index)));
        ASSERT_TRUE(second_scan.index.contains(new_name(index)));
        auto const& found = second_scan.index.at(new_name(index));
        EXPECT_EQ(found.id == id_of(first, old_name(index)), cases[index].same_item);
        if (found.kind == NodeKind::File) {
            std::string bytes = read_all(full(new_name(index)));
            EXPECT_EQ(found.content_hash, blake3_of(std::string_view(bytes))) << "the new file's own content";
        }
    }
    // Only the renamed file was vouched for by its old entry; each new file was read.
    EXPECT_EQ(second_scan.hashed, 3u);
}

// A first scan reads every file, several at a time: each file still gets the manifest of its own
// bytes. A rescan reads what changed and nothing else (not a folder that only moved), and a file
// written while it is read waits, whichever thread read it.
TEST_F(Scanner, ManyFilesAreReadTogetherAndOnlyWhatChangedIsReadAgain)
{
    constexpr int per_folder = 300;
    auto name = [](char const* folder, int index) { return std::string(folder) + "/f" + std::to_string(index); };
    for (char const* folder : { "a", "b" }) {
        make_folder(folder);
        for (int index = 0; index < per_folder; ++index)
            write(name(folder, index), "content of " + name(folder, index));
    }
    std::atomic<int> reads { 0 };
    std::atomic<int> moved_reads { 0 };
    std::string const racing = name("a", 3);
    std::atomic<bool> raced { false };
    auto count = [&](std::string const& path) {
        ++reads;
        if (path.starts_with("moved/"))
            ++moved_reads;
    };
    auto first = scan_local_tree_at(m_root, m_root_id, {}, m_now, count);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->hashed, 2u * per_folder);
    EXPECT_EQ(reads.load(), 2 * per_folder);
    for (char const* folder : { "a", "b" }) {
        for (int index = 0; index < per_folder; ++index) {
            auto const& entry = first->index.at(name(folder, index));
            EXPECT_EQ(entry.content_hash, blake3_of(std::string_view("content of " + name(folder, index)))) << entry.path;
        }
    }

    // Every third file of "a" rewritten, "b" moved whole, and one rewritten file written again
    // right after it was read.
    for (int index = 0; index < per_folder; index += 3)
        write(name("a", index), "new content of " + name("a", index), 30 * second);
    make_folder("moved");
    fs::rename(full("b"), full("moved/b"));
    reads = 0;
    auto second_scan = scan_local_tree_at(m_root, m_root_id, first->index, m_now, [&](std::string const& path) {
        count(path);
        if (path == racing && !raced.exchange(true))
            std::ofstream(full(path), std::ios::app) << " and more";
    });
    ASSERT_TRUE(second_scan.has_value());
    EXPECT_TRUE(raced.load());
    EXPECT_EQ(reads.load(), per_folder / 3);
    EXPECT_EQ(moved_reads.load(), 0);
    EXPECT_EQ(second_scan->deferred, 1u);
    EXPECT_EQ(second_scan->index.at(racing).content_hash, first->index.at(racing).content_hash);
    for (int index = 0; index < per_folder; ++index) {
        auto path = name("a", index);
        SCOPED_TRACE(path);
        auto const& entry = second_scan->index.at(path);
        EXPECT_EQ(entry.id, first->index.at(path).id);
        if (index % 3 == 0 && path != racing) {
            EXPECT_EQ(entry.content_hash, blake3_of(std::string_view("new content of " + path)));
        } else if (index % 3 != 0) {
            EXPECT_EQ(entry.content_hash, first->index.at(path).content_hash);
        }
        EXPECT_EQ(second_scan->index.at("moved/" + name("b", index)).id, first->index.at(name("b", index)).id);
    }
}

TEST_F(Scanner, KindChangesGetNewIds)
{
    write("thing", "a file");
    make_folder("other");
    auto first = scan({});
    fs::remove(full("thing"));
    make_folder("thing");
    fs::remove(full("other"));
    write("other", "now a file");
    auto second_scan = scan(first.index);
    EXPECT_EQ(second_scan.index.at("thing").kind, NodeKind::Folder);
    EXPECT_NE(id_of(second_scan, "thing"), id_of(first, "thing"));
    EXPECT_EQ(second_scan.index.at("other").kind, NodeKind::File);
    EXPECT_NE(id_of(second_scan, "other"), id_of(first, "other"));
}

// A folder that cannot be listed (here: a name other devices of the drive cannot hold, which
// is also what a permission error gives) keeps everything the index had under it.
TEST_F(Scanner, UnlistableFoldersAreCarriedOver)
{
    make_folder("open");
    write("open/file", "visible");
    auto first = scan({});
    ScanIndex old_index = first.index;
    Uuid folder_id = new_id();
    Uuid child_id = new_id();
    Uuid grandchild_id = new_id();
    auto hash = blake3_of(std::string_view("old"));
    old_index["bad:name"] = { "bad:name", folder_id, NodeKind::Folder };
    old_index["bad:name/sub"] = { "bad:name/sub", child_id, NodeKind::Folder };
    old_index["bad:name/sub/kept.txt"] = { "bad:name/sub/kept.txt", grandchild_id, NodeKind::File, 3, 42, std::nullopt, hash };
    make_folder("bad:name");
    write("bad:name/new file", "unseen");

    auto result = scan(old_index);
    EXPECT_EQ(paths(result), (std::vector<std::string> { "bad:name", "bad:name/sub", "bad:name/sub/kept.txt", "open", "open/file" }));
    EXPECT_EQ(id_of(result, "bad:name"), folder_id);
    EXPECT_EQ(result.index.at("bad:name/sub/kept.txt"), old_index.at("bad:name/sub/kept.txt"));
    // Carried-over nodes come after the walked ones, parents first.
    ASSERT_EQ(result.nodes.size(), 5u);
    EXPECT_EQ(result.nodes[3].id, child_id);
    EXPECT_EQ(result.nodes[3].parent_id, folder_id);
    EXPECT_EQ(result.nodes[4].id, grandchild_id);
    EXPECT_EQ(result.nodes[4].parent_id, child_id);
    EXPECT_EQ(result.nodes[4].content_hash, hash);
}

TEST_F(Scanner, UnreadableFilesAreProblems)
{
    // Names other devices cannot hold cannot be opened by the local path rules.
    write("known?.txt", "new content");
    write("new?.txt", "never seen");
    ScanIndex old_index;
    auto hash = blake3_of(std::string_view("old content"));
    Uuid id = new_id();
    old_index["known?.txt"] = { "known?.txt", id, NodeKind::File, 11, 7, std::nullopt, hash };
    auto result = scan(old_index);
    EXPECT_EQ(result.problems, (std::vector<std::string> { "known?.txt", "new?.txt" }));
    EXPECT_EQ(paths(result), (std::vector<std::string> { "known?.txt" }));
    EXPECT_EQ(result.index.at("known?.txt"), old_index.at("known?.txt"));
    EXPECT_EQ(result.hashed, 0u);
}

// A file written after the scan read its clock may be in the middle of a rewrite, like one
// written just before; only a time far ahead of any clock is taken for a wrong clock.
TEST_F(Scanner, WritesAfterTheScanBeganWait)
{
    struct Case {
        char const* name;
        int64_t age_ns; // negative: after the scan's clock
        bool waits;
    };
    Case const cases[] = {
        { "a second before", 1 * second, true },
        { "a second after", -1 * second, true },
        { "half a minute after", -30 * second, true },
        { "an hour after", -3600 * second, false },
        { "a minute before", 60 * second, false },
    };
    for (auto const& c : cases)
        write(c.name, c.name, c.age_ns);
    // Known before with other content: a waiting file keeps its old data.
    ScanIndex old_index;
    for (auto const& c : cases)
        old_index[c.name] = { c.name, new_id(), NodeKind::File, 3, 5, std::nullopt, blake3_of(std::string_view("old")) };
    auto result = scan(old_index);
    size_t waiting = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        waiting += c.waits;
        if (c.waits)
            EXPECT_EQ(result.index.at(c.name), old_index.at(c.name));
        else
            EXPECT_EQ(result.index.at(c.name).content_hash, blake3_of(std::string_view(c.name)));
    }
    EXPECT_EQ(result.deferred, waiting);
}

// A file that changes while it is read is not recorded with what was read: the bytes may be
// half one version and half another. It waits for a later scan, which reads it whole.
TEST_F(Scanner, AFileChangedWhileItIsReadWaits)
{
    std::string const first(300000, 'a');
    std::string const second_half = std::string(150000, 'a') + std::string(150000, 'b');
    struct Case {
        char const* name;
        std::function<void(std::string const&)> change;
    };
    // Each change keeps what a careless check would compare: the rewrite in place keeps size
    // and modification time (only the change time moves); the replacement keeps the size.
    Case const cases[] = {
        { "rewritten in place", [&](std::string const& path) {
             struct stat before;
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, second_half.data() + 150000, 150000, 150000), 150000);
             struct timespec times[2] = { before.st_atim, before.st_mtim };
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         } },
        { "grown", [&](std::string const& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; } },
        { "replaced", [&](std::string const& path) {
             std::ofstream(path + ".new", std::ios::binary) << second_half;
             fs::rename(path + ".new", path);
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write("file", first);
        bool changed = false;
        auto result = scan_local_tree_at(m_root, m_root_id, {}, m_now, [&](std::string const& path) {
            if (path == "file" && !changed) {
                changed = true;
                c.change(full(path));
            }
        });
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(changed);
        EXPECT_EQ(result->deferred, 1u);
        EXPECT_FALSE(result->index.contains("file"));

        // Left alone, the next scan takes it.
        auto settled = scan({}, 60 * second);
        EXPECT_EQ(settled.index.at("file").content_hash, blake3_of(std::string_view(read_all(full("file")))));
        fs::remove(full("file"));
    }
}

// Places the scan cannot see into are held, each with a reason: a folder it cannot list, and a
// synced item whose place now holds a link or a special file (never followed or opened). What
// the index had at and under them stays as it was; a link where nothing synced was is left out.
TEST_F(Scanner, PlacesItCannotSeeIntoAreHeld)
{
    make_folder("linked");
    write("linked/inside.txt", "inside");
    write("piped", "a file");
    make_folder("bad:name");
    auto first = scan({});
    EXPECT_EQ(first.held, (std::vector<HeldPlace> { { "bad:name", unlistable_reason } }));

    fs::remove_all(full("linked"));
    fs::create_directory_symlink(m_root.path, full("linked"));
    fs::remove(full("piped"));
    ASSERT_EQ(::mkfifo(full("piped").c_str(), 0600), 0);
    fs::create_symlink("/nowhere", full("new link"));
    auto second = scan(first.index);
    EXPECT_EQ(second.held,
        (std::vector<HeldPlace> { { "bad:name", unlistable_reason }, { "linked", in_the_way_reason }, { "piped", in_the_way_reason } }));
    EXPECT_EQ(second.index, first.index);
    EXPECT_EQ(second.nodes.size(), first.nodes.size());
}

TEST(Utf8, ValidAndInvalidForms)
{
    for (std::string_view text : { "", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf" })
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    for (std::string_view text : { "\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
             "\xf8\x88\x80\x80\x80", "a\x80", "\xe2\x82" })
        EXPECT_FALSE(is_valid_utf8(text)) << text;
}

}
}
