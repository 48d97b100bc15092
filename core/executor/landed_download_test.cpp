#include "core/executor/landed_download.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_trees.h"

namespace drive {
namespace {

using namespace test_trees;

// A view after a scan that met a download's file at its place before its record was written.
struct Landed {
    EngineView view;

    Landed()
    {
        view.root_id = root;
        view.remote = tree({ dir(1, 0, "docs") });
        view.local = local_tree({ dir(1, 0, "docs") });
        view.synced = tree({ dir(1, 0, "docs") });
        view.index["docs"] = LocalIndexEntry { "docs", id(1), NodeKind::Folder, 0, 0, std::nullopt, std::nullopt };
    }

    void scanned(std::string const& path, NodeState const& node)
    {
        view.local[node.id] = on_disk(node);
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
    ASSERT_EQ(set->node_puts.size(), 1u);
    EXPECT_EQ(set->node_puts[0].first, Tree::Synced);
    EXPECT_EQ(set->node_puts[0].second, fetched);

    // Not in place (the old content, or an edit here), or already recorded: nothing.
    landed.scanned("docs/a.txt", file(5, 1, "a.txt", 4));
    EXPECT_FALSE(landed_download(landed.view, ops::Download { fetched }).has_value());
    landed.scanned("docs/a.txt", fetched);
    landed.view.synced[synced.id] = fetched;
    EXPECT_FALSE(landed_download(landed.view, ops::Download { fetched }).has_value());
}

TEST(LandedDownload, ANewFileInPlaceTakesTheNodesId)
{
    NodeState const fetched = file(7, 1, "new.bin", 2);
    NodeState const found = file(8, 1, "new.bin", 2); // the id the scan made up
    Landed landed;
    landed.view.remote[fetched.id] = file(7, 1, "new.bin", 3, 2);
    landed.scanned("docs/new.bin", found);

    auto set = landed_download(landed.view, ops::CreateLocal { fetched });
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->node_deletes, (std::vector<std::pair<Tree, Uuid>> { { Tree::Local, found.id } }));
    ASSERT_EQ(set->index_puts.size(), 1u);
    EXPECT_EQ(set->index_puts[0].path, "docs/new.bin");
    EXPECT_EQ(set->index_puts[0].id, fetched.id);
    EXPECT_EQ(set->node_puts,
        (std::vector<std::pair<Tree, NodeState>> { { Tree::Local, on_disk(fetched) }, { Tree::Synced, fetched } }));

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
        Landed other;
        other.scanned("docs/new.bin", found);
        c.change(other);
        EXPECT_FALSE(landed_download(other.view, ops::CreateLocal { fetched }).has_value());
    }
}

}
}
