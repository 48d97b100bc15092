#include "core/store/side_reads.h"

#include <gtest/gtest.h>
#include <thread>

namespace drive {
namespace {

Uuid id(int n)
{
    Uuid value;
    value.bytes[0] = uint8_t(n >> 8);
    value.bytes[1] = uint8_t(n);
    return value;
}

// Hands over `count` rows, ids counting down so that the map has to sort them, each named after
// its number; the name of every third row is longer than a short string holds in place.
Result<void> hand_over_rows(SideReads& reads, Tree tree, int count)
{
    SideRowWriter writer(reads, tree);
    for (int n = count; n > 0; --n) {
        auto* node = writer.start_row();
        if (!node)
            return fail(CoreError::invalid_value("gave up"));
        node->id = id(n);
        node->version = n;
        writer.end_row((n % 3 == 0 ? "a name longer than fits in place " : "n") + std::to_string(n));
    }
    writer.flush();
    return {};
}

// What the loading thread does: takes every batch, then each tree.
std::array<std::optional<NodeMap>, 3> take_all(SideReads& reads)
{
    while (auto taken = reads.next_batch()) {
        add_rows(reads.build(taken->first), *taken->second);
        reads.give_back(taken->first, taken->second);
    }
    std::array<std::optional<NodeMap>, 3> trees;
    for (auto tree : { Tree::Remote, Tree::Local, Tree::Synced })
        trees[size_t(tree)] = reads.take_tree(tree);
    return trees;
}

// Trees of many batches, of a part of one, and one whose read fails after it handed rows over;
// a tree with no side thread gives nothing.
TEST(SideReadsTest, EachReadTreeArrivesWholeAndSortedAndAFailedOneNotAtAll)
{
    int const many = int(SideReads::batch_rows * SideReads::batches_per_tree * 2 + 5);
    SideReads reads;
    std::array<std::optional<NodeMap>, 3> trees;
    {
        SideThreads threads(reads);
        reads.start(Tree::Remote, true);
        threads.threads().emplace_back([&] { reads.finish(Tree::Remote, hand_over_rows(reads, Tree::Remote, many)); });
        reads.start(Tree::Local, true);
        threads.threads().emplace_back([&] {
            auto handed = hand_over_rows(reads, Tree::Local, many);
            reads.finish(Tree::Local, handed ? Result<void>(fail(CoreError::invalid_value("bad row"))) : handed);
        });
        trees = take_all(reads);
    }
    ASSERT_TRUE(trees[size_t(Tree::Remote)]);
    auto const& remote = *trees[size_t(Tree::Remote)];
    ASSERT_EQ(remote.size(), size_t(many));
    int expected = 1;
    for (auto const& [key, node] : remote) {
        ASSERT_EQ(key, id(expected));
        EXPECT_EQ(node.id, id(expected));
        EXPECT_EQ(node.version, expected);
        EXPECT_EQ(node.name, (expected % 3 == 0 ? "a name longer than fits in place " : "n") + std::to_string(expected));
        ++expected;
    }
    EXPECT_FALSE(trees[size_t(Tree::Local)]);
    EXPECT_FALSE(trees[size_t(Tree::Synced)]);
}

// A loading thread that leaves without taking the batches must not leave a side thread waiting
// for a free batch, nor one waiting for its tree to be taken.
TEST(SideReadsTest, GivingUpReleasesEverySideThread)
{
    SideReads reads;
    Result<void> blocked_outcome;
    {
        SideThreads threads(reads);
        reads.start(Tree::Remote, true);
        threads.threads().emplace_back([&] {
            blocked_outcome = hand_over_rows(reads, Tree::Remote, int(SideReads::batch_rows * (SideReads::batches_per_tree + 1)));
            reads.finish(Tree::Remote, blocked_outcome);
        });
        reads.start(Tree::Local, true);
        threads.threads().emplace_back([&] { reads.finish(Tree::Local, hand_over_rows(reads, Tree::Local, 1)); });
    }
    EXPECT_FALSE(blocked_outcome);
}

}
}
