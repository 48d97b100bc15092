/*
 * Checks the byte bookkeeping of the cache and the per-node transfer records by plain calls,
 * without files or a service. The cases lean on the edges: a limit of 0, values at the top of
 * uint64_t, removing more than is held, and calls for a node that has no entry. One test advances
 * a single entry from several threads to show that no step is lost.
 */
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/executor/cache_accounting.h"
#include "core/executor/transfer_registry.h"

namespace drive {
namespace {

Uuid const drive_a = *parse_id("00000000-0000-0000-0000-00000000000a");
Uuid const drive_b = *parse_id("00000000-0000-0000-0000-00000000000b");

TEST(CacheAccounting, RoomAgainstTheSharedLimit)
{
    // A limit of 0 means no limit, even with the count already at its maximum.
    CacheAccounting unlimited(0);
    unlimited.set_bytes(drive_a, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(unlimited.has_room(0, std::numeric_limits<uint64_t>::max()));

    CacheAccounting accounting(100);
    accounting.set_bytes(drive_a, 60);
    accounting.set_bytes(drive_b, 30);
    EXPECT_EQ(accounting.used(), 90u);
    EXPECT_TRUE(accounting.has_room(20, 25));  // 95
    EXPECT_FALSE(accounting.has_room(0, 20));  // 110
    EXPECT_TRUE(accounting.has_room(500, 100)); // more replaced than held counts as 0
    // A wrapping sum would give 90 + (2^64 - 1) = 89 and wrongly fit under 100.
    EXPECT_FALSE(accounting.has_room(0, std::numeric_limits<uint64_t>::max()));
}

TEST(CacheAccounting, ReplaceBytesAndSaturation)
{
    CacheAccounting accounting(0);
    // Nothing is held yet, so taking off 10 stops at 0 and adding 7 gives 7; the next call gives 7
    // - 5 + 20 = 22.
    accounting.replace_bytes(drive_a, 10, 7);
    EXPECT_EQ(accounting.used(), 7u);
    accounting.replace_bytes(drive_a, 5, 20);
    EXPECT_EQ(accounting.used(), 22u);
    accounting.set_bytes(drive_b, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(accounting.used(), std::numeric_limits<uint64_t>::max());
    accounting.replace_bytes(drive_b, 0, 5);
    EXPECT_EQ(accounting.used(), std::numeric_limits<uint64_t>::max());
}

TEST(CacheAccounting, ShortfallKeepsTheLargestUntilTaken)
{
    CacheAccounting accounting(10);
    accounting.note_shortfall(drive_a, 5);
    accounting.note_shortfall(drive_a, 3);
    EXPECT_EQ(accounting.take_shortfall(drive_b), 0u);
    EXPECT_EQ(accounting.take_shortfall(drive_a), 5u);
    // Taking the shortfall cleared it.
    EXPECT_EQ(accounting.take_shortfall(drive_a), 0u);
}

TEST(TransferRegistry, PausesAndProgress)
{
    TransferRegistry registry;
    auto node = new_id();
    auto op = new_id();
    EXPECT_FALSE(registry.is_paused(node));
    registry.pause(node);
    EXPECT_TRUE(registry.is_paused(node));
    registry.unpause(node);
    EXPECT_FALSE(registry.is_paused(node));

    registry.advance(node, 10);
    // advance() before begin() must not create an entry.
    EXPECT_FALSE(registry.progress(node).has_value());
    registry.begin(node, op, 2, 10);
    registry.advance(node, 5);
    EXPECT_EQ(registry.progress(node), (TransferRegistry::Progress { op, 7, 10 }));
    // Only 3 bytes are left (7 of 10), so done stops at the total instead of wrapping.
    registry.advance(node, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(registry.progress(node)->done, 10u);
    registry.finish(node);
    EXPECT_FALSE(registry.progress(node).has_value());
}

TEST(TransferRegistry, ConcurrentAdvancesAddUp)
{
    TransferRegistry registry;
    auto node = new_id();
    registry.begin(node, new_id(), 0, 1'000'000);
    std::vector<std::jthread> workers;
    for (int worker = 0; worker < 4; ++worker)
        workers.emplace_back([&] {
            for (int step = 0; step < 1000; ++step)
                registry.advance(node, 3);
        });
    // Destroying the jthreads joins them, so the count below is final: 4 * 1000 * 3 = 12000, far
    // enough under the total that the cap cannot hide an error.
    workers.clear();
    EXPECT_EQ(registry.progress(node)->done, 12000u);
}

}
}
