#include "core/planner/reachability.h"

#include <gtest/gtest.h>

#include "tests/support/test_trees.h"

namespace drive {

namespace {

using namespace test_trees;

std::vector<Uuid> keys(ReachMap const& reach)
{
    std::vector<Uuid> ids;
    for (auto const& [key, node] : reach) {
        EXPECT_EQ(node->id, key);
        ids.push_back(key);
    }
    return ids;
}

// A chain of `depth` folders under the root; ids ascend downwards or upwards.
NodeMap chain(int depth, bool ascending_down)
{
    NodeMap map = tree({});
    for (int level = 1; level <= depth; ++level) {
        int n = ascending_down ? level : depth + 1 - level;
        int parent = level == 1 ? 0 : (ascending_down ? level - 1 : depth + 2 - level);
        map.insert_or_assign(id(n), dir(n, parent, "d"));
    }
    return map;
}

}

TEST(ReachableIds, BrokenCircularAndRootlessChainsAreUnreachable)
{
    EXPECT_TRUE(reachable_ids(root, NodeMap {}).empty());
    NodeMap map = tree({
        dir(1, 0, "a"), file(2, 1, "x", 1), // reachable
        dir(3, 9, "b"), file(4, 3, "y", 2), // missing parent 9
        dir(5, 6, "c"), dir(6, 5, "d"), file(7, 6, "z", 3), // a cycle
    });
    map.insert_or_assign(id(8), NodeState { id(8), std::nullopt, "orphan", NodeKind::Folder, std::nullopt, std::nullopt, 1 });
    map.insert_or_assign(id(10), dir(10, 8, "under orphan"));
    EXPECT_EQ(keys(reachable_ids(root, map)), (std::vector<Uuid> { id(1), id(2) }));
}

TEST(ReachableIds, DeepChainsDependOnTheOrderOfTheWalks)
{
    // Each walk stops at its parent's known outcome.
    EXPECT_EQ(reachable_ids(root, chain(5000, true)).size(), 5000u);
    // The first walk starts at the deepest folder, records 4097 ids and gives up: depths 5000
    // down to 904 are unreachable, depths 1 to 903 reachable.
    ReachMap reach = reachable_ids(root, chain(5000, false));
    EXPECT_EQ(reach.size(), 903u);
    EXPECT_TRUE(reach.contains(id(5000)));     // depth 1
    EXPECT_TRUE(reach.contains(id(5000 - 902))); // depth 903
    EXPECT_FALSE(reach.contains(id(5000 - 903))); // depth 904
}

TEST(ReachableIds, AWalkReachingAnEarlierWalksStartStopsThereAtTheDepthLimit)
{
    // Folder 1 under the root is walked first. Below it hangs a chain of 4097 folders whose
    // deepest one is walked next: its walk has recorded 4097 ids when it arrives at folder 1,
    // and stops there with folder 1's outcome instead of giving up at the depth limit.
    NodeMap map = tree({ dir(1, 0, "top") });
    for (int depth = 1; depth <= 4097; ++depth)
        map.insert_or_assign(id(10000 - depth), dir(10000 - depth, depth == 1 ? 1 : 10000 - depth + 1, "d"));
    EXPECT_EQ(reachable_ids(root, map).size(), 4098u);
}

TEST(ReachableIds, UnreachableIdsComeOutInOrderWithoutTheRoot)
{
    NodeMap map = tree({ dir(1, 0, "a"), dir(3, 9, "b"), file(4, 3, "y", 2), file(5, 1, "x", 1) });
    std::vector<Uuid> unreachable;
    EXPECT_EQ(keys(reachable_ids(root, map, &unreachable)), (std::vector<Uuid> { id(1), id(5) }));
    EXPECT_EQ(unreachable, (std::vector<Uuid> { id(3), id(4) }));
}

TEST(ContentChangedAncestors, NewNodesAndContentChangesWithTheirAncestors)
{
    NodeMap synced = tree({ dir(1, 0, "a"), dir(2, 1, "b"), file(3, 2, "x", 1), file(4, 0, "y", 2), file(6, 0, "w", 3) });
    NodeState became_folder = dir(4, 0, "y");
    NodeState file_without_hash = file(7, 0, "v", 0);
    file_without_hash.content_hash.reset();
    synced.insert_or_assign(id(7), file_without_hash);
    NodeState was_file_now_file = file(8, 0, "u", 4);
    synced.insert_or_assign(id(8), dir(8, 0, "u")); // a folder in synced, a file now
    NodeMap local = tree({
        dir(1, 0, "renamed"), dir(2, 1, "b"), file(3, 2, "x", 9), // edited deep down
        became_folder,                                          // a file that became a folder: no change
        dir(5, 0, "new"),                                       // new
        file(6, 0, "moved and same", 3),                        // renamed only: no change
        file_without_hash,                                      // absent hash on both sides
        was_file_now_file,                                      // a file where synced has a folder
    });
    std::set<Uuid> changed = content_changed_ancestors(root, reachable_ids(root, local), synced);
    EXPECT_EQ(changed, (std::set<Uuid> { id(1), id(2), id(3), id(5), id(8) }));
}

TEST(WithinSet, MarksCoverTheirSubtrees)
{
    NodeMap map = tree({ dir(1, 0, "a"), dir(2, 1, "b"), file(3, 2, "x", 1), file(4, 0, "y", 2), dir(5, 6, "c"), dir(6, 5, "d") });
    std::set<Uuid> marks { id(2), id(42) };
    WithinSetContext context(map, marks, root);
    EXPECT_TRUE(within_set(context, id(3)));
    EXPECT_TRUE(within_set(context, id(2)));
    EXPECT_FALSE(within_set(context, id(1)));
    EXPECT_FALSE(within_set(context, id(4)));
    EXPECT_FALSE(within_set(context, id(5))); // a cycle
    EXPECT_TRUE(within_set(context, id(42))); // marked, though not in the tree
    EXPECT_FALSE(within_set(context, id(77)));

    NodeMap empty;
    std::set<Uuid> root_marked { root };
    WithinSetContext whole(map, root_marked, root);
    EXPECT_TRUE(within_set(whole, id(3)));
    WithinSetContext nothing(empty, marks, root);
    EXPECT_FALSE(within_set(nothing, id(3)));
    EXPECT_TRUE(within_set(nothing, id(2)));
}

TEST(StalePinIds, OldPinsOfVanishedNodesOfTheModesKinds)
{
    int64_t const now = 10'000'000;
    std::map<Uuid, PlanPin> pins;
    auto add = [&](int n, PlanPinKind kind, int64_t created_at) { pins[id(n)] = PlanPin { id(n), kind, created_at, created_at }; };
    add(0, PlanPinKind::Excluded, 0);              // the root: never stale
    add(1, PlanPinKind::Excluded, now - 600'001);  // stale
    add(2, PlanPinKind::Excluded, now - 600'000);  // exactly ten minutes: not yet
    add(3, PlanPinKind::Excluded, 0);              // still in the remote tree
    add(4, PlanPinKind::Excluded, 0);              // still in the local tree (unreachable there)
    add(5, PlanPinKind::Pinned, 0);
    add(6, PlanPinKind::Cached, 0);
    NodeMap remote = tree({ file(3, 0, "r", 1) });
    NodeMap local = tree({ file(4, 99, "l", 1) });
    EXPECT_EQ(stale_pin_ids(pins, false, root, remote, local, now), (std::vector<Uuid> { id(1) }));
    EXPECT_EQ(stale_pin_ids(pins, true, root, remote, local, now), (std::vector<Uuid> { id(5), id(6) }));
}

}
