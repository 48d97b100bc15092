/*
 * Checks the path table against a std::map that receives the same changes, first through single
 * insertions and removals, then through the builder. A last test compares two small tables whose
 * entry orders differ. The random generators have fixed seeds, so a failure can be repeated.
 */
#include "core/overlay/known_paths.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace drive {

namespace {

// The number lands in the id and its parity picks the kind, so different numbers give unequal
// values.
KnownPath value_of(uint8_t n)
{
    KnownPath value;
    value.id.bytes[15] = n;
    value.kind = n % 2 ? NodeKind::File : NodeKind::Folder;
    return value;
}

}

TEST(KnownPaths, BehavesLikeAMapThroughGrowthAndRemovals)
{
    for (unsigned seed : { 7u, 8u, 9u }) {
        std::mt19937 random(seed);
        KnownPaths table;
        std::map<std::string, KnownPath> reference;
        // There are only 50 * 40 = 2000 possible paths for 20000 steps, and about a third of the
        // steps remove.
        for (int step = 0; step < 20000; ++step) {
            // A small key space so that removals, re-insertions and tombstones pile up.
            std::string path = "dir" + std::to_string(random() % 50) + "/file" + std::to_string(random() % 40);
            if (random() % 3 == 0) {
                ASSERT_EQ(table.erase(path), reference.erase(path) == 1) << path;
            } else {
                auto value = value_of(static_cast<uint8_t>(random()));
                // Has to be read before the reference is updated, or it would always be false.
                bool added = !reference.contains(path);
                reference[path] = value;
                ASSERT_EQ(table.insert_or_assign(path, value), added) << path;
            }
            ASSERT_EQ(table.size(), reference.size());
        }
        // Dead entries are dropped as the table is rebuilt, so churn does not pile them up.
        EXPECT_LT(table.entry_count(), 4 * reference.size() + 64);
        std::map<std::string, KnownPath> visited;
        table.for_each([&](std::string_view path, KnownPath const& value) {
            // emplace reports false for a path already seen, so this catches an entry visited
            // twice.
            EXPECT_TRUE(visited.emplace(std::string(path), value).second) << path;
        });
        EXPECT_EQ(visited, reference);
        for (int i = 0; i < 50; ++i) {
            std::string path = "dir" + std::to_string(i) + "/file0";
            auto const* found = table.find(path);
            ASSERT_EQ(found != nullptr, reference.contains(path));
            if (found) {
                EXPECT_EQ(*found, reference.at(path));
            }
        }
    }
}

TEST(KnownPaths, BuilderKeepsTheFirstPositionAndTheLastValue)
{
    std::mt19937 random(11);
    // Far fewer than the 5000 additions below: the expected count only reserves memory and is no
    // limit.
    KnownPathsBuilder builder(100);
    std::map<std::string, KnownPath> reference;
    std::vector<std::string> first_order;
    for (int i = 0; i < 5000; ++i) {
        // 5000 additions over 3000 possible names guarantee duplicates. The names end at
        // folder/2999, so folder/3000 is surely absent later.
        std::string path = "folder/" + std::to_string(random() % 3000);
        auto value = value_of(static_cast<uint8_t>(i));
        if (!reference.contains(path))
            first_order.push_back(path);
        reference[path] = value;
        builder.add(path, value);
    }
    KnownPaths table = std::move(builder).finish();
    ASSERT_EQ(table.size(), reference.size());
    std::vector<std::string> order;
    table.for_each([&](std::string_view path, KnownPath const& value) {
        order.emplace_back(path);
        EXPECT_EQ(value, reference.at(std::string(path))) << path;
    });
    EXPECT_EQ(order, first_order);
    for (auto const& [path, value] : reference)
        ASSERT_TRUE(table.contains(path)) << path;
    EXPECT_FALSE(table.contains("folder/3000"));

    // A built table takes single changes like any other.
    EXPECT_TRUE(table.erase(first_order[0]));
    // Returns true because the path was erased just before. With one removal and two additions the
    // size ends up one above the reference.
    EXPECT_TRUE(table.insert_or_assign(first_order[0], value_of(1)));
    EXPECT_TRUE(table.insert_or_assign("elsewhere", value_of(2)));
    EXPECT_EQ(table.size(), reference.size() + 1);
    EXPECT_TRUE(std::move(KnownPathsBuilder(0)).finish().empty());
}

TEST(KnownPaths, MissingFromAnotherTable)
{
    KnownPaths old_table;
    KnownPaths new_table;
    for (auto path : { "", "a", "a/b", "c" })
        old_table.insert_or_assign(path, value_of(1));
    for (auto path : { "a", "a/b", "a/c", "d", "c" })
        new_table.insert_or_assign(path, value_of(2));
    new_table.erase("c");
    // Leaves a dead entry in the old table, so a/b must be reported although its text is still
    // stored there.
    old_table.erase("a/b");
    std::vector<std::string_view> missing;
    // At "a" the cursor stands on the empty path, so a probe finds "a" at index 1 and moves the
    // cursor to 2. That entry is the dead a/b, so a/b is probed and reported, as are a/c and d;
    // the erased c is skipped.
    new_table.for_each_missing_from(old_table, [&](std::string_view path) { missing.push_back(path); });
    EXPECT_EQ(missing, (std::vector<std::string_view> { "a/b", "a/c", "d" }));

    // A table that never had an insertion has no slot array, yet lookups and removals must still
    // answer.
    KnownPaths empty;
    EXPECT_FALSE(empty.contains(""));
    EXPECT_FALSE(empty.erase("x"));
    EXPECT_TRUE(empty.empty());
}

}
