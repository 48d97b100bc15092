/*
 * Drives the import and discard code against real files and a store, then compares the disk, the
 * stored state and the notices with what is expected. The fixture prepares a drive folder, a
 * folder outside it for the sources, and an engine. Helpers bring disk, trees and index to a known
 * state and queue requests as intents in the store; run() then makes one pass over both queues.
 * Results are mostly read through stored(), which loads them from the store, so the checks cover
 * what was committed and not only what the engine holds in memory.
 */
#include "core/runner/imports.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/engine_test_support.h"
#include "core/executor/local_ops.h"
#include "core/util/time.h"

namespace drive::testing {
namespace {

namespace fs = std::filesystem;

// The paths in requests differ in kind: sources are full operating-system paths from outside(),
// while targets and index keys are relative to m_root and reach the disk through drive_path().
class Imports : public EngineFixture {
protected:
    void SetUp() override
    {
        // Runs first, so that what the base prepares is there before m_folder and open_store() are
        // used.
        EngineFixture::SetUp();
        m_root.path = (m_folder / "drive").string();
        fs::create_directories(m_root.path);
        // A sibling of the drive folder below the same parent, which lets the tests expect hard
        // links between the two.
        fs::create_directories(m_folder / "outside");
        // "Laptop" is also the device name that run() passes on and that the conflict test builds
        // its expected name from.
        m_engine.emplace(open_store(), nullptr, ConflictNameContext { "Laptop", "2026-01-01" }, DriveMode::Pinned);
    }

    Engine& engine() { return *m_engine; }
    fs::path drive_path(std::string const& relative) const { return fs::path(m_root.path) / relative; }
    std::string outside(std::string const& name) const { return (m_folder / "outside" / name).string(); }

    // Replaces whatever the file held. The stream is a temporary, so it is closed at the end of
    // the statement and the content can be read or hashed at once.
    static void write_file(fs::path const& path, std::string const& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    // A missing file reads as an empty string, so comparing with text that is not empty also
    // proves that the file exists.
    static std::string read_file(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A folder or file that is the same on the service, on disk and in the index.
    void add_synced(NodeState node, std::string const& path, std::string const& content = "")
    {
        std::optional<LocalIndexEntry> entry;
        if (node.kind == NodeKind::Folder) {
            fs::create_directories(drive_path(path));
            entry = folder_index_entry(path, node.id);
        } else {
            // The file is written before it is hashed and measured, because the node's hash and
            // the index entry are both taken from the disk. The node is a copy, so the caller's
            // keeps its old hash.
            write_file(drive_path(path), content);
            auto manifest = hash_local_file(m_root, path).value();
            node.content_hash = manifest.content_hash;
            entry = new_index_entry(local_metadata(m_root.path, path).value().value(), path, node.id, manifest.content_hash);
        }
        // One transaction puts the same node into all three trees, so no difference between them
        // is left for the code under test to see.
        ASSERT_TRUE(engine().transact(true, [&](EngineScope& scope) -> Result<void> {
            scope_put_node(scope, Tree::Remote, node);
            scope_put_node(scope, Tree::Local, node);
            scope_put_node(scope, Tree::Synced, node);
            scope_put_index_entry(scope, *entry);
            return {};
        }).has_value());
        // Brings the engine's view up to what was just stored; a test that reads the view before
        // run() depends on it.
        ASSERT_TRUE(engine().refresh_snapshot().has_value());
    }

    // The node exists on the service only: there is no file, no index entry and no local or synced
    // node. This is the start for tests in which a folder or file must first be made here.
    void add_remote(NodeState node)
    {
        ASSERT_TRUE(engine().transact(true, [&](EngineScope& scope) -> Result<void> {
            scope_put_node(scope, Tree::Remote, node);
            return {};
        }).has_value());
        ASSERT_TRUE(engine().refresh_snapshot().has_value());
    }

    // The number becomes the import's id and its creation time. As an imported file is recorded
    // under the import's id, tests look up the resulting node with the same id(n).
    Import queue_import(int n, Uuid parent, std::string name, std::string source, std::vector<std::string> folders = {})
    {
        Import import;
        import.id = id(n);
        import.parent_id = parent;
        import.name = std::move(name);
        import.source = std::move(source);
        import.created_at = n;
        import.folders = std::move(folders);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(engine().store().apply_intent(intents::AddImport { import }, now_ms()).has_value());
        return import;
    }

    void queue_discard(Uuid node_id)
    {
        ASSERT_TRUE(engine().store().apply_intent(intents::DiscardNode { node_id }, now_ms()).has_value());
    }

    // Builds a new context for each pass, but the registry and the notices belong to the fixture:
    // a second run in one test adds to the notices of the first.
    Result<bool> run()
    {
        ImportContext context { engine(), m_root, "Laptop", &m_registry,
            [this](std::string const& path, std::string const& message) { m_notices.emplace_back(path, message); } };
        return process_imports(context);
    }

    StoreSnapshot stored() { return engine().store().load(true).value(); }

    LocalRoot m_root;
    std::optional<Engine> m_engine;
    TransferRegistry m_registry;
    // Pairs of an import's name and the reason for its refusal, in the order in which they were
    // posted.
    std::vector<std::pair<std::string, std::string>> m_notices;
};

TEST_F(Imports, NothingQueuedDoesNothing)
{
    // With both queues empty the call returns false, which is how the runner knows that no scan is
    // needed on its account.
    EXPECT_EQ(run().value(), false);
}

TEST_F(Imports, IntoAnExistingFolderMovesTheFileInAndRecordsIt)
{
    add_synced(node(2, root(), "Docs"), "Docs");
    write_file(outside("a.txt"), "hello");
    queue_import(50, id(2), "a.txt", outside("a.txt"));

    ASSERT_EQ(run().value(), true);
    EXPECT_EQ(read_file(drive_path("Docs/a.txt")), "hello");
    // The source is gone because the import was recorded; the refusal tests below check the
    // opposite case.
    EXPECT_FALSE(fs::exists(outside("a.txt")));
    EXPECT_TRUE(m_notices.empty());

    auto snapshot = stored();
    EXPECT_TRUE(snapshot.imports.empty());
    auto const& local = snapshot.trees->at(size_t(Tree::Local)).at(id(50));
    EXPECT_EQ(local.parent_id, id(2));
    EXPECT_EQ(local.name, "a.txt");
    EXPECT_EQ(local.kind, NodeKind::File);
    EXPECT_EQ(local.content_hash, hash_local_file(m_root, "Docs/a.txt").value().content_hash);
    EXPECT_EQ(snapshot.index->at("Docs/a.txt").id, id(50));
    // The import left its keep flag at the default and its node is pinned as Cached. The replace
    // test sets the flag to false and expects no pins.
    EXPECT_EQ(snapshot.pins.at(id(50)).kind, PinKind::Cached);
    // The engine's own view holds the same node without a refresh by the test, so the commit
    // updated memory as well as the store.
    EXPECT_EQ(engine().view().local.at(id(50)), local);
    // Makes sure the folder is not empty; otherwise the loop below would check nothing and still
    // pass.
    EXPECT_EQ(fs::directory_iterator(drive_path("Docs")) == fs::directory_iterator(), false);
    for (auto const& item : fs::directory_iterator(drive_path("Docs")))
        EXPECT_EQ(item.path().filename(), "a.txt"); // no temporary file left
}

TEST_F(Imports, IntoANewFolderChainMatchesNamesInAnyCaseAndMakesTheRest)
{
    add_remote(node(3, root(), "Remote"));
    write_file(outside("b.bin"), "content");
    // "REMOTE" must find the remote folder "Remote" and take its id and spelling. "new" and
    // "deeper" match nothing and are made.
    queue_import(51, root(), "b.bin", outside("b.bin"), { "REMOTE", "new", "deeper" });

    ASSERT_EQ(run().value(), true);
    EXPECT_EQ(read_file(drive_path("Remote/new/deeper/b.bin")), "content");
    auto snapshot = stored();
    auto const& local = snapshot.trees->at(size_t(Tree::Local));
    auto const& synced = snapshot.trees->at(size_t(Tree::Synced));
    // The remote folder is now on disk and synced; the new ones are local only, to be created.
    EXPECT_TRUE(local.contains(id(3)));
    EXPECT_TRUE(synced.contains(id(3)));
    // The new folders get fresh ids that the test cannot know, so it climbs from the file by
    // parent ids: to "deeper", then "new", then the remote folder with id 3.
    auto const& file = local.at(id(51));
    auto const& deeper = local.at(*file.parent_id);
    auto const& made = local.at(*deeper.parent_id);
    EXPECT_EQ(deeper.name, "deeper");
    EXPECT_EQ(made.name, "new");
    EXPECT_EQ(made.parent_id, id(3));
    EXPECT_FALSE(synced.contains(made.id));
    EXPECT_EQ(snapshot.index->at("Remote/new").id, made.id);
    EXPECT_EQ(snapshot.index->at("Remote/new/deeper").kind, NodeKind::Folder);
}

TEST_F(Imports, OntoANameHoldingOtherContentTakesAConflictName)
{
    // The existing file is in the index under id 7, which is what lets the imported one name it in
    // conflict_of.
    add_synced(node(7, root(), "a.txt", NodeKind::File), "a.txt", "theirs");
    write_file(outside("a.txt"), "mine");
    queue_import(52, root(), "a.txt", outside("a.txt"));

    ASSERT_EQ(run().value(), true);
    // Built with the same functions as in import_new_file. Nothing else holds that name here, so
    // it is expected without a further change.
    std::string name = conflict_name("a.txt", conflict_name_context("Laptop"));
    EXPECT_EQ(read_file(drive_path("a.txt")), "theirs");
    EXPECT_EQ(read_file(drive_path(name)), "mine");
    auto snapshot = stored();
    auto const& entry = snapshot.index->at(name);
    EXPECT_EQ(entry.id, id(52));
    EXPECT_EQ(entry.conflict_of, id(7));
    EXPECT_EQ(entry.conflict_reason, "name");
    // The node must carry the conflict name and not the name the import asked for, or the tree and
    // the disk would disagree.
    EXPECT_EQ(snapshot.trees->at(size_t(Tree::Local)).at(id(52)).name, name);
}

TEST_F(Imports, OntoTheSameContentTakesTheFileThereAndNeverDeletesIt)
{
    // Two separate files with equal content: the one in the drive is taken as it is, and only the
    // outside one is deleted.
    write_file(outside("same.txt"), "equal");
    write_file(drive_path("same.txt"), "equal");
    queue_import(53, root(), "same.txt", outside("same.txt"));
    // An import whose source is the very file at its target: the file must survive.
    write_file(drive_path("self.txt"), "itself");
    queue_import(54, root(), "self.txt", drive_path("self.txt").string());

    ASSERT_EQ(run().value(), true);
    EXPECT_EQ(read_file(drive_path("same.txt")), "equal");
    EXPECT_FALSE(fs::exists(outside("same.txt")));
    // Source and target are one directory entry with a link count of 1, so deleting the source
    // would have removed the imported file.
    EXPECT_EQ(read_file(drive_path("self.txt")), "itself");
    auto snapshot = stored();
    EXPECT_EQ(snapshot.index->at("same.txt").id, id(53));
    EXPECT_EQ(snapshot.index->at("self.txt").id, id(54));
    EXPECT_TRUE(snapshot.imports.empty());
}

TEST_F(Imports, RejectionsPostANoticeAndKeepTheUsersFile)
{
    write_file(outside("real.txt"), "keep me");
    fs::create_symlink(outside("real.txt"), outside("link.txt"));
    fs::create_directories(outside("folder"));
    write_file(outside("named.txt"), "keep me too");
    queue_import(60, root(), "gone.txt", outside("gone.txt"));
    // The link leads to a regular file with readable content and is refused all the same, with the
    // same reason as a missing source or a folder.
    queue_import(61, root(), "link.txt", outside("link.txt"));
    queue_import(62, root(), "folder", outside("folder"));
    queue_import(63, root(), "bad/name", outside("named.txt"));
    // Here the file name is valid and the folder is not: one bad name in the chain refuses the
    // whole import.
    queue_import(64, root(), "ok.txt", outside("named.txt"), { ".." });

    ASSERT_EQ(run().value(), true);
    std::vector<std::pair<std::string, std::string>> expected {
        { "gone.txt", "source_missing" },
        { "link.txt", "source_missing" },
        { "folder", "source_missing" },
        { "bad/name", "invalid_name" },
        { "ok.txt", "invalid_name" },
    };
    // The comparison covers the order too: requests are handled one after another, and a refusal
    // does not stop those behind it.
    EXPECT_EQ(m_notices, expected);
    EXPECT_EQ(read_file(outside("real.txt")), "keep me");
    EXPECT_TRUE(fs::is_symlink(outside("link.txt")));
    EXPECT_EQ(read_file(outside("named.txt")), "keep me too");
    EXPECT_FALSE(fs::exists(drive_path("link.txt")));
    auto snapshot = stored();
    EXPECT_TRUE(snapshot.imports.empty());
}

TEST_F(Imports, AReplaceWritesOverTheFileOrRefusesAMissingOne)
{
    add_synced(node(2, root(), "Docs"), "Docs");
    add_synced(node(8, id(2), "r.txt", NodeKind::File), "Docs/r.txt", "old");
    // Known on the service but not present here, so the replacement must work out the path from
    // the remote parent and name.
    add_remote(node(9, id(2), "far.txt", NodeKind::File));
    write_file(outside("new.txt"), "new content");
    write_file(outside("far.txt"), "far content");
    write_file(outside("none.txt"), "nothing to replace");
    // Four cases by id: 8 is a file present here, 9 a file only on the service, 70 is unknown, and
    // 2 is a folder. The last two cannot be replaced and are refused.
    for (auto [n, source] : { std::pair { 8, "new.txt" }, { 9, "far.txt" }, { 70, "none.txt" }, { 2, "none.txt" } }) {
        Import import;
        import.id = id(n);
        import.parent_id = root();
        import.name = "x.txt";
        import.source = outside(source);
        import.created_at = n;
        import.replaces = true;
        import.keep = false;
        ASSERT_TRUE(engine().store().apply_intent(intents::AddImport { import }, now_ms()).has_value());
    }

    ASSERT_EQ(run().value(), true);
    // The new content lands at the replaced node's own path. The root parent and the name "x.txt"
    // given in the request play no part in where it goes.
    EXPECT_EQ(read_file(drive_path("Docs/r.txt")), "new content");
    EXPECT_EQ(read_file(drive_path("Docs/far.txt")), "far content");
    auto snapshot = stored();
    auto const& local = snapshot.trees->at(size_t(Tree::Local));
    EXPECT_EQ(local.at(id(8)).content_hash, hash_local_file(m_root, "Docs/r.txt").value().content_hash);
    // The replaced file that was not here counts as synced, so the new content is its edit.
    EXPECT_TRUE(snapshot.trees->at(size_t(Tree::Synced)).contains(id(9)));
    EXPECT_EQ(local.at(id(9)).parent_id, id(2));
    EXPECT_TRUE(snapshot.pins.empty());
    // The notices carry the request's name, as the unknown node has none to show.
    std::vector<std::pair<std::string, std::string>> expected { { "x.txt", "replaced_missing" }, { "x.txt", "replaced_missing" } };
    EXPECT_EQ(m_notices, expected);
    EXPECT_EQ(read_file(outside("none.txt")), "nothing to replace");
    EXPECT_TRUE(snapshot.imports.empty());
}

TEST_F(Imports, AFileInTheWayLeavesTheImportQueued)
{
    write_file(drive_path("blocker"), "a file where a folder should be");
    write_file(outside("c.txt"), "c");
    // No tree knows "blocker", so walk_folders asks the disk, finds a file and gives up for now.
    queue_import(55, root(), "c.txt", outside("c.txt"), { "blocker" });
    // A remote folder that cannot be made here because a file holds its name.
    add_remote(node(4, root(), "Shared"));
    write_file(drive_path("Shared"), "a file");
    write_file(outside("d.txt"), "d");
    // This one stops earlier, in ensure_local_folder: its parent is a remote folder whose name is
    // held by a file here.
    queue_import(56, id(4), "d.txt", outside("d.txt"));

    // True although neither import was finished: the result says that something was queued, not
    // that it was done.
    ASSERT_EQ(run().value(), true);
    EXPECT_EQ(stored().imports.size(), 2u);
    EXPECT_EQ(read_file(outside("d.txt")), "d");
    // Nothing of the failed attempt may show in the engine; the work set was dropped without a
    // commit.
    EXPECT_FALSE(engine().view().local.contains(id(4)));
    EXPECT_EQ(read_file(outside("c.txt")), "c");
    EXPECT_TRUE(m_notices.empty());

    // Once the way is free, the next cycle finishes it.
    fs::remove(drive_path("blocker"));
    ASSERT_EQ(run().value(), true);
    EXPECT_EQ(read_file(drive_path("blocker/c.txt")), "c");
    // The import below "Shared" is still waiting, because its blocking file was not removed.
    EXPECT_EQ(stored().imports.size(), 1u);
}

TEST_F(Imports, PlacingNeverFollowsALinkedSourceAndLeavesNoTemporaryFile)
{
    write_file(outside("real.txt"), "real");
    fs::create_symlink(outside("real.txt"), outside("link.txt"));
    // Called directly, without a queue. The link is refused when the source is opened, before a
    // temporary name is made, so the drive folder must still be empty.
    auto placed = place_import_file(outside("link.txt"), m_root, "t.txt", id(1));
    ASSERT_FALSE(placed.has_value());
    EXPECT_TRUE(fs::is_empty(m_root.path));

    ASSERT_TRUE(place_import_file(outside("real.txt"), m_root, "t.txt", id(1)).has_value());
    EXPECT_EQ(read_file(drive_path("t.txt")), "real");
    // The source and the target are two names of one inode. Placing does not delete the source;
    // that happens only once an import is recorded.
    EXPECT_EQ(fs::hard_link_count(drive_path("t.txt")), 2u); // linked, not copied
    EXPECT_FALSE(fs::exists(drive_path(import_temp_name(id(1)))));
}

TEST_F(Imports, PlacingCopiesWhereALinkIsImpossible)
{
    // Another file system: no hard link can reach the drive folder from there.
    fs::path shm = fs::path("/dev/shm") / (m_folder.filename().string() + "_source");
    std::error_code error;
    fs::create_directories(shm, error);
    struct stat shm_info { };
    struct stat drive_info { };
    // The test needs two devices, as a hard link cannot cross from one to another. Where the
    // folder cannot be made or lies on the same device, it is skipped.
    if (error || ::stat(shm.c_str(), &shm_info) != 0 || ::stat(m_root.path.c_str(), &drive_info) != 0
        || shm_info.st_dev == drive_info.st_dev) {
        fs::remove_all(shm, error);
        GTEST_SKIP() << "no second file system to copy from";
    }
    // Larger than three of the 65536-byte buffers in copy_into, so the copy loop has to go round
    // several times.
    write_file(shm / "far.txt", std::string(200000, 'x'));
    auto placed = place_import_file((shm / "far.txt").string(), m_root, "far.txt", id(2));
    EXPECT_TRUE(placed.has_value());
    EXPECT_EQ(read_file(drive_path("far.txt")), std::string(200000, 'x'));
    // A count of 1 shows that the target has an inode of its own and is a copy.
    EXPECT_EQ(fs::hard_link_count(drive_path("far.txt")), 1u);
    EXPECT_EQ(read_file(shm / "far.txt"), std::string(200000, 'x'));
    EXPECT_FALSE(fs::exists(drive_path(import_temp_name(id(2)))));
    // This folder lies outside the fixture's, so the test removes it. The checks above are EXPECT,
    // which lets a failed one still get here.
    fs::remove_all(shm, error);
}

TEST_F(Imports, DiscardOfACleanSubtreeForgetsItAndCancelsItsImport)
{
    add_synced(node(2, root(), "Docs"), "Docs");
    add_synced(node(9, id(2), "f.txt", NodeKind::File), "Docs/f.txt", "synced");
    write_file(outside("pending.txt"), "the user's file");
    // The import has the id of the folder that is discarded below, so the discard must cancel it.
    queue_import(2, root(), "pending.txt", outside("pending.txt"));
    // The pin is on the file inside the folder: it must go although the discard names only the
    // folder.
    ASSERT_TRUE(engine().store().apply_intent(intents::PinNode { id(9), PinKind::Cached }, now_ms()).has_value());
    queue_discard(id(2));
    // Gives the registry a paused transfer with progress for the discarded id, so the checks below
    // can tell that both were cleared.
    m_registry.pause(id(2));
    m_registry.begin(id(2), id(900), 1, 2);

    ASSERT_EQ(run().value(), true);
    EXPECT_FALSE(m_registry.is_paused(id(2)));
    EXPECT_FALSE(m_registry.progress(id(2)).has_value());
    EXPECT_FALSE(fs::exists(drive_path("Docs")));
    auto snapshot = stored();
    EXPECT_TRUE(snapshot.trees->at(size_t(Tree::Local)).empty());
    EXPECT_TRUE(snapshot.trees->at(size_t(Tree::Synced)).empty());
    // Both nodes are still in the Remote tree: the discard forgets the local copy and deletes
    // nothing on the service.
    EXPECT_EQ(snapshot.trees->at(size_t(Tree::Remote)).size(), 2u);
    EXPECT_TRUE(snapshot.index->empty());
    EXPECT_TRUE(snapshot.discards.empty());
    EXPECT_TRUE(snapshot.imports.empty());
    EXPECT_TRUE(snapshot.pins.empty());
    // The cancelled import's file never reached the drive: it stays with the user.
    EXPECT_EQ(read_file(outside("pending.txt")), "the user's file");
    EXPECT_FALSE(fs::exists(drive_path("pending.txt")));
}

TEST_F(Imports, DiscardOfUnsyncedContentWaitsUntilItIsSynced)
{
    add_synced(node(2, root(), "Docs"), "Docs");
    add_synced(node(9, id(2), "f.txt", NodeKind::File), "Docs/f.txt", "synced");
    // Two kinds of unsynced content at once: a synced file changed since, and a new file that
    // neither the trees nor the index know.
    write_file(drive_path("Docs/f.txt"), "edited here, not uploaded yet");
    write_file(drive_path("Docs/new.txt"), "never uploaded");
    queue_discard(id(2));

    ASSERT_EQ(run().value(), true);
    EXPECT_EQ(read_file(drive_path("Docs/f.txt")), "edited here, not uploaded yet");
    EXPECT_EQ(read_file(drive_path("Docs/new.txt")), "never uploaded");
    auto snapshot = stored();
    // The request is still queued, so a later pass can carry it out. The records are complete as
    // well, with both nodes in the Local tree.
    EXPECT_EQ(snapshot.discards, std::vector<Uuid> { id(2) });
    EXPECT_EQ(snapshot.trees->at(size_t(Tree::Local)).size(), 2u);
}

TEST_F(Imports, EvictionGivesUpThePinsOfTheChosenNodes)
{
    for (int n : { 9, 10 })
        ASSERT_TRUE(engine().store().apply_intent(intents::PinNode { id(n), PinKind::Cached }, now_ms()).has_value());
    // The pins were written straight to the store, so the engine takes them over before one of
    // them is evicted.
    ASSERT_TRUE(engine().refresh_pins().has_value());
    // The write set is empty: here the eviction has nothing to change but the pins of the ids it
    // is given.
    ASSERT_TRUE(engine().commit_eviction(WriteSet {}, { id(9) }).has_value());
    EXPECT_FALSE(engine().view().pins.contains(id(9)));
    EXPECT_TRUE(engine().view().pins.contains(id(10)));
    // The view checks above cover memory; this one shows that the store has lost the pin too.
    EXPECT_EQ(stored().pins.size(), 1u);
}

}
}
