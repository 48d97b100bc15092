#include "core/runner/cache_eviction.h"

#include <gtest/gtest.h>

#include "tests/support/test_trees.h"

namespace drive::testing {
namespace {

using namespace drive::test_trees;

// A drive where every node is on the service, on disk and synced alike, and indexed.
class EvictionCandidates : public ::testing::Test {
protected:
    void add(NodeState const& node, std::string const& path, int64_t size = 0)
    {
        m_view.remote.insert_or_assign(node.id, node);
        m_view.synced.insert_or_assign(node.id, node);
        m_view.local.insert_or_assign(node.id, on_disk(node));
        LocalIndexEntry entry;
        entry.path = path;
        entry.id = node.id;
        entry.kind = node.kind;
        entry.size = size;
        entry.content_hash = node.content_hash;
        m_view.index.insert_or_assign(path, entry);
    }
    void pin(int n, PinKind kind, int64_t used_at) { m_view.pins[id(n)] = Pin { id(n), kind, used_at, used_at }; }

    void SetUp() override
    {
        m_view.root_id = root;
        m_view.remote = m_view.local = m_view.synced = tree({});
        // Folder 1 holds files 11 and 12; 2 holds 21; files 3 to 6 lie at the top.
        add(dir(1, 0, "pinned"), "pinned");
        add(file(11, 1, "a", 11), "pinned/a", 100);
        add(file(12, 1, "b", 12), "pinned/b", 100);
        add(dir(2, 0, "other"), "other");
        add(file(21, 2, "c", 21), "other/c", 40);
        add(file(3, 0, "d", 3), "d", 30);
        add(file(4, 0, "e", 4), "e", 20);
        add(file(5, 0, "f", 5), "f", 10);
        add(file(6, 0, "g", 6), "g", 50);
    }

    EngineView m_view;
};

TEST_F(EvictionCandidates, LeastRecentlyUsedFirstUntilTheExcessIsCovered)
{
    pin(1, PinKind::Pinned, 1);
    pin(11, PinKind::Cached, 1); // inside the pinned folder: never a candidate
    pin(21, PinKind::Cached, 500);
    pin(3, PinKind::Cached, 300);
    pin(4, PinKind::Cached, 100);
    pin(5, PinKind::Cached, 100); // same time as 4: the lower id goes first
    pin(6, PinKind::Cached, 900);

    // Sizes in order 4 (20), 5 (10), 3 (30), 21 (40), 6 (50).
    struct Case {
        uint64_t excess;
        std::vector<Uuid> taken;
    };
    for (auto const& [excess, taken] : std::vector<Case> {
             { 1, { id(4) } },
             { 20, { id(4) } },
             { 21, { id(4), id(5) } },
             { 60, { id(4), id(5), id(3) } },
             { 61, { id(4), id(5), id(3), id(21) } },
             { 10'000, { id(4), id(5), id(3), id(21), id(6) } },
         })
        EXPECT_EQ(eviction_candidates(m_view, excess), taken) << "excess " << excess;
}

TEST_F(EvictionCandidates, OnlyCleanCachedFilesOutsidePinnedSubtrees)
{
    pin(2, PinKind::Pinned, 1);       // keeps 21
    pin(21, PinKind::Cached, 1);
    pin(1, PinKind::Cached, 2);       // a folder is no candidate
    pin(3, PinKind::Excluded, 3);
    pin(4, PinKind::Cached, 4);       // changed on disk since it was synced
    m_view.index["e"].content_hash = hash(99);
    pin(5, PinKind::Cached, 5);       // never synced
    m_view.synced.erase(id(5));
    pin(6, PinKind::Cached, 6);       // not on disk any more
    m_view.index.erase("g");
    pin(77, PinKind::Cached, 7);      // in neither tree
    pin(12, PinKind::Cached, 8);      // the one candidate
    EXPECT_EQ(eviction_candidates(m_view, 10'000), std::vector<Uuid> { id(12) });
    EXPECT_TRUE(eviction_candidates(m_view, 0).empty());
}

}
}
