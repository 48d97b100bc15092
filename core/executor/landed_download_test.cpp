/*
 * Checks the recovery of transfers whose record was lost, by building a small view by hand and
 * comparing the write set that comes back. The first three tests touch no disk: `Landed` supplies
 * the trees and index a scan would leave. The last one puts real files in a temporary folder,
 * because found_download reads and hashes them. Each test first shows a recovery that succeeds,
 * then spoils its conditions to show that nothing is returned.
 */
#include "core/executor/landed_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/util/content_hash.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_trees.h"

namespace drive {
namespace {

using namespace test_trees;

// A view after a scan that met a download's file at its place before its record was written.
struct Landed {
    EngineView view;

    // Starts with one folder, docs, under the same id in all three trees and the index, so a path
    // such as docs/a.txt can be resolved through its parent.
    Landed()
    {
        view.root_id = root;
        view.remote = tree({ dir(1, 0, "docs") });
        view.local = local_tree({ dir(1, 0, "docs") });
        view.synced = tree({ dir(1, 0, "docs") });
        view.index["docs"] = LocalIndexEntry { "docs", id(1), NodeKind::Folder, 0, 0, std::nullopt, std::nullopt };
    }

    // Fills both places a scan would: the local tree by id and the index by path. A second call
    // with the same path and id replaces the first, which the tests use to change the content in
    // place.
    void scanned(std::string const& path, NodeState const& node)
    {
        view.local[node.id] = on_disk(node);
        // 10 and 20 are fixed figures, not taken from a file, and no inode is given.
        view.index[path] = LocalIndexEntry { path, node.id, NodeKind::File, 10, 20, std::nullopt, node.content_hash };
    }
};

TEST(LandedDownload, ANewerRevisionInPlaceIsRecordedAsThatRevision)
{
    NodeState const synced = file(5, 1, "a.txt", 1);
    NodeState const fetched = file(5, 1, "a.txt", 2, 2);
    Landed landed;
    landed.view.synced[synced.id] = synced;
    landed.view.remote[synced.id] = file(5, 1, "a.txt", 3, 3); // the service moved on since
    landed.scanned("docs/a.txt", fetched);

    auto set = landed_download(landed.view, ops::Download { fetched });
    ASSERT_TRUE(set.has_value());
    // The local tree already holds the content, so a single put is enough.
    ASSERT_EQ(set->node_puts.size(), 1u);
    EXPECT_EQ(set->node_puts[0].first, Tree::Synced);
    // The remote tree already shows content 3, yet the synced node must be the revision that was
    // downloaded, with content 2; recording 3 would claim a file this drive does not have.
    EXPECT_EQ(set->node_puts[0].second, fetched);

    // Not in place (the old content, or an edit here), or already recorded: nothing.
    landed.scanned("docs/a.txt", file(5, 1, "a.txt", 4));
    EXPECT_FALSE(landed_download(landed.view, ops::Download { fetched }).has_value());
    // Puts the matching content back first, so the synced record is the sole reason for the
    // refusal below.
    landed.scanned("docs/a.txt", fetched);
    landed.view.synced[synced.id] = fetched;
    EXPECT_FALSE(landed_download(landed.view, ops::Download { fetched }).has_value());
}

TEST(LandedDownload, ANewFileInPlaceTakesTheNodesId)
{
    NodeState const fetched = file(7, 1, "new.bin", 2);
    NodeState const found = file(8, 1, "new.bin", 2); // the id the scan made up
    Landed landed;
    // The service has moved past the fetched node here too. That does not matter: the remote tree
    // is asked just whether it knows the made-up id, 8.
    landed.view.remote[fetched.id] = file(7, 1, "new.bin", 3, 2);
    landed.scanned("docs/new.bin", found);

    auto set = landed_download(landed.view, ops::CreateLocal { fetched });
    ASSERT_TRUE(set.has_value());
    // Id 8 leaves the local tree and id 7 takes its place; keeping both would give one file two
    // nodes.
    EXPECT_EQ(set->node_deletes, (std::vector<std::pair<Tree, Uuid>> { { Tree::Local, found.id } }));
    ASSERT_EQ(set->index_puts.size(), 1u);
    EXPECT_EQ(set->index_puts[0].path, "docs/new.bin");
    EXPECT_EQ(set->index_puts[0].id, fetched.id);
    // The vectors compare in order, so the local put must come before the synced one. The local
    // node has to equal on_disk(fetched), which is why the code clears its revision id and
    // version.
    EXPECT_EQ(set->node_puts,
        (std::vector<std::pair<Tree, NodeState>> { { Tree::Local, on_disk(fetched) }, { Tree::Synced, fetched } }));

    // `change` spoils a view that would otherwise be recovered; the name appears in the trace when
    // a case fails.
    struct Case {
        char const* name;
        std::function<void(Landed&)> change;
    };
    Case const cases[] = {
        { "other content", [&](Landed& l) { l.scanned("docs/new.bin", file(8, 1, "new.bin", 9)); } },
        { "a node the drive knows", [&](Landed& l) { l.view.synced[found.id] = found; } },
        { "nothing there", [&](Landed& l) { l.view.index.erase("docs/new.bin"), l.view.local.erase(found.id); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh view for each case keeps one case's change from causing the next one's refusal.
        Landed other;
        other.scanned("docs/new.bin", found);
        c.change(other);
        EXPECT_FALSE(landed_download(other.view, ops::CreateLocal { fetched }).has_value());
    }
}


// An upload's revision on the service, its record lost: the revision id is the op's own.
TEST(LandedUpload, TheServicesRevisionMadeByTheOpBecomesTheSyncedState)
{
    NodeState const synced = file(5, 1, "a.txt", 1);
    Uuid const op_id = id(77);
    NodeState sent = on_disk(file(5, 1, "a.txt", 2));
    NodeState committed = file(5, 1, "a.txt", 2, 2);
    committed.revision_id = op_id;
    // Builds the view for one case: `remote` is what the service shows and `base` the synced node,
    // if there is one. The op goes in under op_id, so the result hangs on whether `remote` carries
    // that revision id.
    auto landed_with = [&](NodeState const& remote, std::optional<NodeState> base, Op const& op) {
        Landed landed;
        if (base)
            landed.view.synced[base->id] = *base;
        landed.view.remote[remote.id] = remote;
        landed.scanned("docs/a.txt", file(5, 1, "a.txt", 3)); // edited here since
        return landed_upload(landed.view, PendingOp { op_id, op });
    };

    auto update = landed_with(committed, synced, ops::Upload { sent, synced.revision_id });
    ASSERT_TRUE(update.has_value());
    // The local tree is not in the set: the edit with content 3 stays as it is and now differs
    // from a synced base with content 2.
    EXPECT_EQ(update->node_puts, (std::vector<std::pair<Tree, NodeState>> { { Tree::Remote, committed }, { Tree::Synced, committed } }));
    // There is no synced node yet, and the index entry has no conflict marks to clear, so the puts
    // are the same as the update's.
    auto creation = landed_with(committed, std::nullopt, ops::CreateRemote { sent });
    ASSERT_TRUE(creation.has_value());
    EXPECT_EQ(creation->node_puts, (std::vector<std::pair<Tree, NodeState>> { { Tree::Remote, committed }, { Tree::Synced, committed } }));

    // Not provably this op's revision, or already recorded: nothing, so a real conflict stays one.
    NodeState someone_else = committed;
    // Same content under another revision id: content alone does not show whose upload it was.
    someone_else.revision_id = id(78);
    NodeState other_content = committed;
    // The opposite case, with the right id but content this op did not send.
    other_content.content_hash = hash(9);
    NodeState recorded = committed;
    struct Case {
        char const* name;
        NodeState remote;
        std::optional<NodeState> base;
    };
    Case const cases[] = {
        { "another revision on top", someone_else, synced },
        { "other content under the op's id", other_content, synced },
        { "already the synced state", committed, recorded },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(landed_with(c.remote, c.base, ops::Upload { sent, synced.revision_id }).has_value());
    }
    // This remote tree has no node 5, so the upload finds nothing to match. The download after it
    // is refused earlier, because it is not an op that sends a file.
    Landed gone;
    EXPECT_FALSE(landed_upload(gone.view, PendingOp { op_id, ops::Upload { sent, synced.revision_id } }).has_value());
    EXPECT_FALSE(landed_upload(gone.view, PendingOp { op_id, ops::Download { committed } }).has_value());
}

// A download killed moments after its rename, read off the disk before any scan took it in.
TEST(FoundDownload, TheFileInPlaceWithTheRevisionsContentIsThatRevision)
{
    drive::test::TemporaryFolder folder;
    LocalRoot root { folder.path().string() };
    std::filesystem::create_directory(folder.path() / "docs");
    // The stream is a temporary that closes at the end of the statement, so the bytes have left
    // its buffer before found_download reads the file.
    auto put = [&](std::string const& relative, std::string const& bytes) {
        std::ofstream(folder.path() / relative, std::ios::binary | std::ios::trunc) << bytes;
    };
    std::string const fetched_bytes = "the revision the drive fetched";
    // The numbered hashes of the other tests belong to no real bytes; here the node needs the hash
    // of what `put` writes.
    auto with_content = [&](NodeState node) {
        node.content_hash = blake3_of(std::string_view(fetched_bytes));
        return node;
    };

    // A newer revision of a synced file: the scan still records the old content.
    NodeState const synced = file(5, 1, "a.txt", 1);
    NodeState const fetched = with_content(file(5, 1, "a.txt", 2, 2));
    Landed update;
    update.view.synced[synced.id] = synced;
    // The view still has content 1, so landed_download would find nothing here; the file itself
    // has to supply the answer.
    update.scanned("docs/a.txt", synced);
    put("docs/a.txt", fetched_bytes);
    auto set = found_download(root, update.view, ops::Download { fetched });
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->index_puts.size(), 1u);
    EXPECT_EQ(set->index_puts[0].content_hash, fetched.content_hash);
    // Shows that the entry was made from the file on disk and not copied from the scan's, which
    // says 10.
    EXPECT_EQ(set->index_puts[0].size, int64_t(fetched_bytes.size()));
    EXPECT_EQ(set->node_puts,
        (std::vector<std::pair<Tree, NodeState>> { { Tree::Local, on_disk(with_content(synced)) }, { Tree::Synced, fetched } }));

    // A file new to this drive that no scan has seen yet.
    NodeState const created = with_content(file(7, 1, "new.bin", 2));
    Landed creation;
    put("docs/new.bin", fetched_bytes);
    set = found_download(root, creation.view, ops::CreateLocal { created });
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->index_puts.size(), 1u);
    EXPECT_EQ(set->index_puts[0].id, created.id);
    // docs/new.bin has no index entry, so there is no made-up node to delete.
    EXPECT_TRUE(set->node_deletes.empty());
    EXPECT_EQ(set->node_puts, (std::vector<std::pair<Tree, NodeState>> { { Tree::Local, on_disk(created) }, { Tree::Synced, created } }));

    // Other content in place (an edit here), nothing there, or a node the drive knows there: nothing.
    put("docs/a.txt", "edited here");
    EXPECT_FALSE(found_download(root, update.view, ops::Download { fetched }).has_value());
    std::filesystem::remove(folder.path() / "docs/new.bin");
    EXPECT_FALSE(found_download(root, creation.view, ops::CreateLocal { created }).has_value());
    // The right content is back in place, so the refusal below comes from id 8 being known and
    // from nothing else.
    put("docs/new.bin", fetched_bytes);
    NodeState const known = file(8, 1, "new.bin", 2);
    creation.scanned("docs/new.bin", known);
    creation.view.synced[known.id] = known;
    EXPECT_FALSE(found_download(root, creation.view, ops::CreateLocal { created }).has_value());
}

}
}
