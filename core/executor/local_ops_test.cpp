/*
 * Runs the drive-folder operations on a real temporary directory and checks the disk afterwards as
 * well as the returned values. The fixture puts the drive folder next to an "outside" folder,
 * which links inside the drive point at, so damage done through a link shows up there. The helpers
 * that write files, folders and links change the disk alone; record() then copies the current
 * state of one path into the index and the synced nodes. A test must therefore finish writing a
 * file before recording it, and any later write makes the two disagree.
 */
#include "core/executor/local_ops.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/manifest/local_file.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

class LocalOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array, and m_base can be
        // taken from it only after the call.
        char pattern[] = "/tmp/local-ops-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_base = pattern;
        m_root.path = m_base + "/drive";
        ASSERT_EQ(mkdir(m_root.path.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_base + "/outside").c_str(), 0700), 0);
        std::ofstream(m_base + "/outside/precious") << "not the drive's";
    }
    // remove_all deletes symbolic links themselves, so links left behind by a test do not lead the
    // cleanup elsewhere.
    void TearDown() override { fs::remove_all(m_base); }

    std::string full(std::string const& relative) const { return m_root.path + "/" + relative; }
    // Replaces the content of an existing file. The temporary stream is closed at the end of the
    // statement, so the next operation sees the bytes on disk.
    void write(std::string const& relative, std::string const& content)
    {
        std::ofstream(full(relative), std::ios::binary) << content;
    }
    // A missing file reads as "", so comparing with non-empty text also proves that the file
    // exists.
    std::string read(std::string const& relative)
    {
        std::ifstream file(full(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    void make_folder(std::string const& relative) { ASSERT_EQ(mkdir(full(relative).c_str(), 0700), 0) << relative; }
    // The target comes first, as in symlink(), and is stored as given without having to exist:
    // "/nowhere" makes a dangling link.
    void link(std::string const& target, std::string const& relative)
    {
        ASSERT_EQ(symlink(target.c_str(), full(relative).c_str()), 0) << relative;
    }

    // Indexes and marks synced what is on disk now, the way a finished sync leaves it.
    void record(std::string const& relative)
    {
        // The result wraps an optional; both layers must hold a value before `**stat` may be used.
        auto stat = local_metadata(m_root.path, relative);
        ASSERT_TRUE(stat.has_value() && stat->has_value()) << relative;
        // One id ties the index entry, stored by path, to the node, stored by id. Recording a path
        // again makes a new id and replaces the index entry, so the earlier node stays in m_synced
        // with no entry pointing to it.
        Uuid id = new_id();
        std::optional<ContentHash> hash;
        if ((*stat)->kind == NodeKind::File)
            hash = hash_local_file(m_root, relative)->content_hash;
        // A folder's entry leaves out its size and time, so adding or removing children later does
        // not by itself make the entry stale.
        m_index[relative] = (*stat)->kind == NodeKind::File ? new_index_entry(**stat, relative, id, hash)
                                                            : folder_index_entry(relative, id);
        m_synced[id] = NodeState { id, std::nullopt, relative, (*stat)->kind, hash, std::nullopt, 1 };
    }

    std::string m_base;
    LocalRoot m_root;
    ScanIndex m_index;
    NodeMap m_synced;
};

TEST(LocalPaths, TextOperations)
{
    EXPECT_EQ(parent_path("a/b/c.txt"), "a/b");
    EXPECT_EQ(parent_path("c.txt"), "");
    EXPECT_EQ(join_child_path("", "c.txt"), "c.txt");
    EXPECT_EQ(join_child_path("a/b", "c.txt"), "a/b/c.txt");
    auto id = *parse_id("01890a5d-ac96-774b-bcce-b302099a8057");
    // The temporary name stays in the target's own folder, which keeps the final rename within one
    // directory instead of across file systems, where rename() fails.
    EXPECT_EQ(temp_download_path("a/b/c.txt", id), "a/b/.tarvikdrive-01890a5d-ac96-774b-bcce-b302099a8057.tmp");
    EXPECT_EQ(temp_download_path("c.txt", id), ".tarvikdrive-01890a5d-ac96-774b-bcce-b302099a8057.tmp");
}

TEST(LocalPaths, CaseOnlyDifferences)
{
    struct Case {
        std::string_view a, b;
        bool expected;
    };
    // Equal strings give false because there must be a difference. Simple folding maps one
    // character to one, so the sharp s does not match "SS". Bytes that are not UTF-8 have to be
    // identical while the letters around them still fold: "bad\xff" matches "BAD\xff" but not
    // "bad\xfe". The split literal keeps the "e" from being read as part of the hex escape.
    for (auto c : { Case { "Report.txt", "report.txt", true }, Case { "docs/A", "DOCS/a", true },
             Case { "caf\xc3\xa9", "CAF\xc3\x89", true }, Case { "\xce\xb1", "\xce\x91", true },
             Case { "same", "same", false }, Case { "a.txt", "b.txt", false }, Case { "stra\xc3\x9f" "e", "STRASSE", false },
             Case { "bad\xff", "BAD\xff", true }, Case { "bad\xff", "bad\xfe", false } })
        EXPECT_EQ(differs_only_in_case(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST_F(LocalOps, UniqueLocalPath)
{
    write("report.txt", "1");
    write("report 2.txt", "2");
    // The plain name and number 2 are taken, so the search stops at 3.
    EXPECT_EQ(*unique_local_path(m_root, "", "report.txt"), "report 3.txt");
    EXPECT_EQ(*unique_local_path(m_root, "", "fresh.txt"), "fresh.txt");
    write(".bashrc", "");
    // The only dot comes first, so the whole name is the stem and the number goes at the end.
    EXPECT_EQ(*unique_local_path(m_root, "", ".bashrc"), ".bashrc 2");
    make_folder("sub");
    write("sub/archive.tar.gz", "");
    EXPECT_EQ(*unique_local_path(m_root, "sub", "archive.tar.gz"), "sub/archive.tar 2.gz");
    // A link counts as taken.
    link("/nowhere", "sub/taken");
    // The link dangles, so a check that followed it would wrongly report the name as free.
    EXPECT_EQ(*unique_local_path(m_root, "sub", "taken"), "sub/taken 2");

    make_folder("full");
    write("full/x", "");
    // With "x" itself this occupies all 999 candidates: the plain name and the numbers 2 to 999.
    for (int i = 2; i <= 999; ++i)
        write("full/x " + std::to_string(i), "");
    auto none = unique_local_path(m_root, "full", "x");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(), "invalid value: no free name for x");

    // The parent and name are joined before the check, so the error shows "../x".
    auto unsafe = unique_local_path(m_root, "..", "x");
    ASSERT_FALSE(unsafe.has_value());
    EXPECT_EQ(unsafe.error().to_string(), "invalid value: unsafe local path ../x");
}

TEST_F(LocalOps, CreateLocalDir)
{
    ASSERT_TRUE(create_local_dir(m_root, "a/b/c").has_value());
    EXPECT_TRUE(fs::is_directory(full("a/b/c")));
    EXPECT_TRUE(create_local_dir(m_root, "a/b").has_value());
    // Never created through a link, nor on top of a file.
    link(m_base + "/outside", "a/linked");
    EXPECT_FALSE(create_local_dir(m_root, "a/linked/new").has_value());
    EXPECT_FALSE(fs::exists(m_base + "/outside/new"));
    write("a/file", "");
    EXPECT_FALSE(create_local_dir(m_root, "a/file").has_value());
}

TEST_F(LocalOps, RemoveLocalNeverFollowsLinks)
{
    EXPECT_TRUE(remove_local(m_root, "absent", true).has_value());
    EXPECT_TRUE(remove_local(m_root, "absent/deeper", false).has_value());

    make_folder("tree");
    make_folder("tree/inner");
    write("tree/inner/file", "x");
    write("tree/top", "y");
    // Opening a FIFO for reading can block until a writer appears, so removal has to unlink it
    // without opening it.
    mkfifo(full("tree/pipe").c_str(), 0600);
    link(m_base + "/outside", "tree/inner/to-outside");
    link(m_base + "/outside/precious", "tree/to-precious");
    ASSERT_TRUE(remove_local(m_root, "tree", false).has_value());
    EXPECT_FALSE(fs::exists(full("tree")));
    // peek() gives EOF for a missing file and for an empty one, so this also catches a target that
    // was truncated.
    EXPECT_EQ(std::ifstream(m_base + "/outside/precious").peek() != EOF, true);

    // A link where a folder was planned: the link goes, its target stays.
    link(m_base + "/outside", "folder-link");
    ASSERT_TRUE(remove_local(m_root, "folder-link", false).has_value());
    // symlink_status looks at the link itself, whereas exists() would follow it. The double
    // negative means that nothing is left under this name.
    EXPECT_FALSE(fs::symlink_status(full("folder-link")).type() != fs::file_type::not_found);
    EXPECT_TRUE(fs::exists(m_base + "/outside/precious"));
    // Nothing is removed through a link on the way: in the drive there is no such item.
    link(m_base + "/outside", "via");
    EXPECT_TRUE(remove_local(m_root, "via/precious", true).has_value());
    EXPECT_TRUE(fs::exists(m_base + "/outside/precious"));

    write("file", "z");
    make_folder("folder");
    EXPECT_TRUE(remove_local(m_root, "file", true).has_value());
    EXPECT_FALSE(fs::exists(full("file")));
    EXPECT_FALSE(remove_local(m_root, "folder", true).has_value());
    EXPECT_TRUE(fs::exists(full("folder")));
    // The empty path means the drive folder, which is refused even when a folder removal is
    // requested.
    EXPECT_FALSE(remove_local(m_root, "", false).has_value());
    EXPECT_TRUE(fs::exists(m_root.path));
}

TEST_F(LocalOps, RenameLocal)
{
    write("old.txt", "new content");
    write("target.txt", "old content");
    ASSERT_TRUE(rename_local(m_root, "old.txt", "target.txt").has_value());
    EXPECT_EQ(read("target.txt"), "new content");
    EXPECT_FALSE(fs::exists(full("old.txt")));

    make_folder("sub");
    ASSERT_TRUE(rename_local(m_root, "target.txt", "sub/moved.txt").has_value());
    EXPECT_EQ(read("sub/moved.txt"), "new content");

    // Letter case only: "Notes.txt" and "notes.txt" are two files here; renaming one onto the
    // other must not destroy the second.
    write("Notes.txt", "mine");
    write("notes.txt", "someone else's");
    auto refused = rename_local(m_root, "Notes.txt", "notes.txt");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().io_code(), std::errc::file_exists);
    EXPECT_EQ(read("Notes.txt"), "mine");
    EXPECT_EQ(read("notes.txt"), "someone else's");
    // With the other file gone the same call succeeds, which shows that the refusal came from the
    // occupied name and not from the case change.
    fs::remove(full("notes.txt"));
    ASSERT_TRUE(rename_local(m_root, "Notes.txt", "notes.txt").has_value());
    EXPECT_EQ(read("notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(full("Notes.txt")));

    EXPECT_TRUE(rename_local(m_root, "missing", "elsewhere").error().is_not_found_io());
    EXPECT_TRUE(rename_local(m_root, "notes.txt", "../escaped").error().is(CoreError::Kind::InvalidValue));
}

TEST_F(LocalOps, ListLocalDir)
{
    make_folder("dir");
    write("dir/b.txt", "12345");
    make_folder("dir/a");
    write("dir/.tarvikdrive-0189.tmp", "partial");
    write("dir/desktop.ini", "");
    write("dir/bad\xff", "");
    link("/nowhere", "dir/link");
    mkfifo(full("dir/pipe").c_str(), 0600);
    auto entries = list_local_dir(m_root, "dir");
    ASSERT_TRUE(entries.has_value());
    // Seven items were made. The temporary download and desktop.ini are never synced and "bad\xff"
    // is not UTF-8, which leaves four, sorted by path and not by creation.
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_EQ((*entries)[0].path, "dir/a");
    EXPECT_FALSE((*entries)[0].is_file());
    EXPECT_EQ((*entries)[0].metadata.size, 0u);
    EXPECT_EQ((*entries)[1].path, "dir/b.txt");
    EXPECT_TRUE((*entries)[1].is_file());
    EXPECT_EQ((*entries)[1].metadata.size, 5u);
    EXPECT_GT((*entries)[1].metadata.mtime_ns, 0);
    EXPECT_TRUE((*entries)[1].metadata.inode.has_value());
    // The values reported for links and special files: size 0, time -1 and no inode. A real file's
    // positive time keeps it apart from these.
    LocalMetadata const unreadable { NodeKind::File, 0, -1, std::nullopt };
    EXPECT_EQ((*entries)[2], (LocalDirEntry { "dir/link", unreadable }));
    EXPECT_EQ((*entries)[3], (LocalDirEntry { "dir/pipe", unreadable }));

    auto top = list_local_dir(m_root, "");
    ASSERT_TRUE(top.has_value());
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ((*top)[0].path, "dir");
    // A missing folder is an error and not an empty list, so a caller can tell it from a folder
    // that has no entries.
    EXPECT_FALSE(list_local_dir(m_root, "missing").has_value());
}

TEST_F(LocalOps, ReadingFiles)
{
    std::string content(300000, 'q');
    // A single different byte marks the offset: a read starting one byte early or late would not
    // begin with "Z".
    content[123456] = 'Z';
    write("file", content);
    auto range = read_local_range(m_root, "file", 123456, 3);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(std::string(range->begin(), range->end()), "Zqq");
    // 299990 + 11 is 300001, one byte past the end. The ten bytes that do exist are not returned
    // as a short result.
    auto short_read = read_local_range(m_root, "file", 299990, 11);
    ASSERT_FALSE(short_read.has_value());
    EXPECT_TRUE(is_unexpected_end(short_read.error()));

    // With blocks of at most 65536 bytes, 300000 bytes need at least five, hence the check for
    // more than four below. The content hash covers the whole file and does not depend on where
    // blocks are cut.
    m_root.chunk_min = 4096;
    m_root.chunk_avg = 16384;
    m_root.chunk_max = 65536;
    auto manifest = hash_local_file(m_root, "file");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->size, 300000u);
    EXPECT_GT(manifest->blocks.size(), 4u);
    EXPECT_EQ(manifest->content_hash, blake3_of(content));

    mkfifo(full("pipe").c_str(), 0600);
    EXPECT_TRUE(is_not_regular_file(hash_local_file(m_root, "pipe").error()));
    EXPECT_TRUE(is_not_regular_file(read_local_range(m_root, "pipe", 0, 1).error()));
    EXPECT_TRUE(is_not_found(hash_local_file(m_root, "missing").error()));
}

TEST_F(LocalOps, LocalFileMatches)
{
    write("file", "synced");
    record("file");
    auto hash = blake3_of(std::string_view("synced"));
    EXPECT_TRUE(*local_file_matches(m_root, m_index, "file", hash));
    // Without an expected hash there is nothing to match, even though the file exists and its
    // index entry is current.
    EXPECT_FALSE(*local_file_matches(m_root, m_index, "file", std::nullopt));
    EXPECT_FALSE(*local_file_matches(m_root, m_index, "missing", hash));

    // An index entry that still matches size and time vouches without a read: it wins even over
    // what the disk holds.
    auto other = blake3_of(std::string_view("other!"));
    m_index["file"].content_hash = other;
    EXPECT_TRUE(*local_file_matches(m_root, m_index, "file", other));
    // Once the time differs the file is read again.
    m_index["file"].mtime_ns -= 1;
    EXPECT_FALSE(*local_file_matches(m_root, m_index, "file", other));
    EXPECT_TRUE(*local_file_matches(m_root, m_index, "file", hash));

    // A link is never a matching file, even with an index entry that fits it.
    link(full("file"), "link");
    // Size 0 and time -1 are what a listing reports for a link, so comparing size and time alone
    // would accept this entry. The item has to be ruled out as a link first.
    m_index["link"] = ScanIndexEntry { "link", new_id(), NodeKind::File, 0, -1, std::nullopt, hash };
    EXPECT_FALSE(*local_file_matches(m_root, m_index, "link", hash));
}

TEST_F(LocalOps, LocalItemClean)
{
    EXPECT_TRUE(*local_item_clean(m_root, m_index, m_synced, "missing"));

    make_folder("folder");
    write("folder/a.txt", "a");
    make_folder("folder/sub");
    write("folder/sub/b.txt", "b");
    // Recorded after all four items exist, so the stored sizes and times are those of the finished
    // files.
    for (auto const* path : { "folder", "folder/a.txt", "folder/sub", "folder/sub/b.txt" })
        record(path);
    write("folder/desktop.ini", "ignored");
    write("folder/sub/.tarvikdrive-0189.tmp", "ours");
    EXPECT_TRUE(*local_item_clean(m_root, m_index, m_synced, "folder"));
    EXPECT_TRUE(*local_item_clean(m_root, m_index, m_synced, "folder/a.txt"));

    // Six bytes replace one, so the size differs from the index even if the clock is too coarse to
    // change the time. The edit makes the parent folder unclean too.
    write("folder/a.txt", "edited");
    EXPECT_FALSE(*local_item_clean(m_root, m_index, m_synced, "folder/a.txt"));
    EXPECT_FALSE(*local_item_clean(m_root, m_index, m_synced, "folder"));
    write("folder/a.txt", "a");
    // The content is back but the file was written again, so recording it renews the time in the
    // index and gives the node the same hash.
    record("folder/a.txt");
    ASSERT_TRUE(*local_item_clean(m_root, m_index, m_synced, "folder"));

    // Anything the scanner has not seen, or cannot represent, makes the folder unclean.
    auto unclean_with = [&](auto make, auto undo) {
        make();
        EXPECT_FALSE(*local_item_clean(m_root, m_index, m_synced, "folder"));
        undo();
        EXPECT_TRUE(*local_item_clean(m_root, m_index, m_synced, "folder"));
    };
    unclean_with([&] { write("folder/sub/new.txt", "unseen"); }, [&] { fs::remove(full("folder/sub/new.txt")); });
    unclean_with([&] { link(m_base + "/outside", "folder/sub/link"); }, [&] { fs::remove(full("folder/sub/link")); });
    unclean_with([&] { mkfifo(full("folder/pipe").c_str(), 0600); }, [&] { fs::remove(full("folder/pipe")); });
    unclean_with([&] { write("folder/latin-1 \xe9", "x"); }, [&] { fs::remove(full("folder/latin-1 \xe9")); });
    // The name is valid UTF-8 and fits this disk, but Windows does not allow "?" in file names, so
    // it counts as one that other devices cannot hold.
    unclean_with([&] { write("folder/what?", "x"); }, [&] { fs::remove(full("folder/what?")); });

    // No index entry, a different kind, or no synced node: not clean.
    write("loose", "x");
    EXPECT_FALSE(*local_item_clean(m_root, m_index, m_synced, "loose"));
    // The entry now exists but says folder while the disk holds a file, so the kinds disagree.
    m_index["loose"] = folder_index_entry("loose", new_id());
    EXPECT_FALSE(*local_item_clean(m_root, m_index, m_synced, "loose"));
    make_folder("unsynced");
    // The kind agrees this time, but the new id has no node in m_synced, so nothing shows that the
    // folder was ever synced.
    m_index["unsynced"] = folder_index_entry("unsynced", new_id());
    EXPECT_FALSE(*local_item_clean(m_root, m_index, m_synced, "unsynced"));
}

TEST(IndexEntries, Builders)
{
    Uuid id = new_id();
    auto hash = blake3_of(std::string_view("x"));
    LocalMetadata file { NodeKind::File, 10, 1234, std::nullopt };
    EXPECT_EQ(new_index_entry(file, "a/b", id, hash),
        (ScanIndexEntry { "a/b", id, NodeKind::File, 10, 1234, std::nullopt, hash }));
    LocalMetadata folder { NodeKind::Folder, 0, 999, std::nullopt };
    // The folder's time of 999 is dropped and becomes 0, which makes the entry equal to the one
    // folder_index_entry builds without any metadata.
    EXPECT_EQ(new_index_entry(folder, "a", id, std::nullopt), (ScanIndexEntry { "a", id, NodeKind::Folder, 0, 0 }));
    EXPECT_EQ(folder_index_entry("a", id), (ScanIndexEntry { "a", id, NodeKind::Folder, 0, 0 }));
}

}
}
