/*
 * Compares the remembering lookup with the plain node_path walk on the same trees, so the plain
 * walk serves as the reference. One NodePaths object answers every query for a tree, which means
 * later answers come partly from paths that earlier queries stored. Fixed expectations then pin
 * the depth limit and child_path's refusals.
 */
#include "core/overlay/node_paths.h"

#include <gtest/gtest.h>
#include <random>

#include "core/model/local_path.h"

namespace drive {

namespace {

Uuid id_of(uint32_t n)
{
    Uuid id;
    id.bytes[12] = static_cast<uint8_t>(n >> 24);
    id.bytes[13] = static_cast<uint8_t>(n >> 16);
    id.bytes[14] = static_cast<uint8_t>(n >> 8);
    id.bytes[15] = static_cast<uint8_t>(n);
    return id;
}

void put(NodeMap& tree, uint32_t id, std::optional<uint32_t> parent, std::string name)
{
    NodeState node;
    node.id = id_of(id);
    if (parent)
        node.parent_id = id_of(*parent);
    node.name = std::move(name);
    tree.insert_or_assign(node.id, node);
}

}

TEST(NodePaths, EqualsNodePathOnEveryKindOfTree)
{
    // Random trees with missing parents, loops, invalid names and a chain at the depth limit.
    for (unsigned seed : { 1u, 2u }) {
        // mt19937 yields the same sequence for a seed on every platform, so a failing tree can be
        // rebuilt from the seed in the message.
        std::mt19937 random(seed);
        NodeMap tree;
        put(tree, 0, std::nullopt, "");
        for (uint32_t id = 1; id < 150; ++id) {
            uint32_t parent = random() % 160; // some parents never exist, some come later (loops)
            std::string name = random() % 25 ? "n" + std::to_string(id) : (random() % 2 ? ".." : "a/b");
            put(tree, id, random() % 30 ? std::optional(parent) : std::nullopt, name);
        }
        for (uint32_t depth = 1; depth <= 4099; ++depth)
            put(tree, 10'000 + depth, depth == 1 ? 0 : 10'000 + depth - 1, "d");

        // Built once the tree is complete, because stored paths would not follow later changes.
        NodePaths paths(tree, id_of(0));
        // Id 500 is in no tree, and the others lie at the root or around the depth limit.
        for (uint32_t id : { 0u, 10'000u + 4096, 10'000u + 4097, 10'000u + 4098, 10'000u + 4099, 500u })
            EXPECT_EQ(paths.path_of(id_of(id)), node_path(tree, id_of(0), id_of(id))) << id;
        for (uint32_t id = 0; id < 160; ++id)
            ASSERT_EQ(paths.path_of(id_of(id)), node_path(tree, id_of(0), id_of(id))) << seed << " " << id;
        EXPECT_TRUE(paths.path_of(id_of(10'000 + 4097)).has_value());
        EXPECT_FALSE(paths.path_of(id_of(10'000 + 4098)).has_value());

        EXPECT_EQ(paths.child_path(id_of(0), "x"), "x");
        EXPECT_EQ(paths.child_path(std::nullopt, "x"), std::nullopt);
        EXPECT_EQ(paths.child_path(id_of(0), ".."), std::nullopt);
        // A child of the node at depth 4096 has 4097 names, the most allowed; one level deeper
        // gives 4098.
        EXPECT_EQ(paths.child_path(id_of(10'000 + 4096), "x").has_value(), true);
        EXPECT_EQ(paths.child_path(id_of(10'000 + 4097), "x"), std::nullopt);
    }
}

}
