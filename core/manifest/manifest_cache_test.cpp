/*
 * Exercises the cache through remember(), find() and forget() with made-up manifests, without
 * touching files. The helpers build a manifest and an identity of the same size, since the cache
 * refuses a pair that disagrees. Two of the tests use a minimum of 100 bytes and a budget of 10
 * blocks, so a few tiny blocks reach both limits.
 */
#include <gtest/gtest.h>

#include "core/manifest/manifest_cache.h"

namespace drive {
namespace {

// Block offsets run on from one another: three blocks of 50 start at 0, 50 and 100 and give a size
// of 150. The seed goes into the digests, so manifests of the same shape still compare unequal.
ContentManifest manifest_of(size_t blocks, uint32_t block_size, char seed)
{
    ContentManifest manifest;
    for (size_t index = 0; index < blocks; ++index) {
        manifest.blocks.push_back(BlockRef { blake3_of(std::string(1, seed) + std::to_string(index)), manifest.size, block_size });
        manifest.size += block_size;
    }
    manifest.content_hash = blake3_of(std::string(1, seed));
    return manifest;
}

// The times and inode are fixed, so manifests of equal size share one identity and only the path
// tells their entries apart.
LocalFileIdentity identity_of(ContentManifest const& manifest) { return LocalFileIdentity { manifest.size, 1000, 2000, 7 }; }

// Any one field of the identity that moved means the kept manifest may name other bytes.
TEST(ManifestCache, HandsOutOnlyForTheSameIdentity)
{
    ManifestCache cache(100);
    auto manifest = manifest_of(3, 50, 'a');
    auto identity = identity_of(manifest);
    cache.remember("docs/a.bin", identity, manifest);
    EXPECT_EQ(cache.find("docs/a.bin", identity), manifest);
    EXPECT_EQ(cache.find("docs/b.bin", identity), std::nullopt);

    struct Case {
        char const* name;
        void (*change)(LocalFileIdentity&);
    };
    Case const cases[] = {
        { "size", [](LocalFileIdentity& changed) { changed.size += 1; } },
        { "mtime", [](LocalFileIdentity& changed) { changed.mtime_ns += 1; } },
        { "ctime", [](LocalFileIdentity& changed) { changed.ctime_ns += 1; } },
        { "inode", [](LocalFileIdentity& changed) { changed.inode += 1; } },
    };
    for (auto const& entry : cases) {
        // A fresh copy each round, so exactly one field differs from the kept identity.
        auto changed = identity;
        entry.change(changed);
        EXPECT_EQ(cache.find("docs/a.bin", changed), std::nullopt) << entry.name;
    }
}

TEST(ManifestCache, KeepsOnlyWhatIsWorthKeeping)
{
    ManifestCache cache(100, 10);
    // One block of 99 bytes is a single byte short of the minimum of 100.
    auto small = manifest_of(1, 99, 's');
    cache.remember("small", identity_of(small), small);
    EXPECT_EQ(cache.find("small", identity_of(small)), std::nullopt);

    // 550 bytes pass the minimum size, but 11 blocks exceed the whole budget of 10.
    auto huge = manifest_of(11, 50, 'h');
    cache.remember("huge", identity_of(huge), huge);
    EXPECT_EQ(cache.find("huge", identity_of(huge)), std::nullopt);

    // A size other than the file's is not this file's manifest.
    auto manifest = manifest_of(3, 50, 'm');
    auto other = identity_of(manifest);
    other.size += 1;
    cache.remember("m", other, manifest);
    EXPECT_EQ(cache.find("m", other), std::nullopt);

    // A file rewritten below the minimum loses what was kept for it.
    cache.remember("m", identity_of(manifest), manifest);
    cache.remember("m", identity_of(small), small);
    EXPECT_EQ(cache.find("m", identity_of(manifest)), std::nullopt);
}

TEST(ManifestCache, TheOldestGoFirstWhenTheBudgetRunsOut)
{
    // Each manifest below has 4 blocks, so two fit (8 of 10) and a third would make 12.
    ManifestCache cache(100, 10);
    auto first = manifest_of(4, 50, '1');
    auto second = manifest_of(4, 50, '2');
    auto third = manifest_of(4, 50, '3');
    cache.remember("first", identity_of(first), first);
    cache.remember("second", identity_of(second), second);
    // Kept again: counted once, and now the newest.
    cache.remember("first", identity_of(first), first);
    // The queue now holds serials 0 (first), 1 (second) and 2 (first again). Serial 0 is stale and
    // is skipped, serial 1 evicts "second", and the total drops from 8 to 4, which leaves room for
    // the new 4.
    cache.remember("third", identity_of(third), third);
    EXPECT_EQ(cache.find("second", identity_of(second)), std::nullopt);
    EXPECT_EQ(cache.find("first", identity_of(first)), first);
    EXPECT_EQ(cache.find("third", identity_of(third)), third);

    cache.forget("first");
    EXPECT_EQ(cache.find("first", identity_of(first)), std::nullopt);
    // Many replacements of one path leave room for the others.
    for (int round = 0; round < 500; ++round)
        cache.remember("third", identity_of(third), third);
    // "third" still counts as 4 blocks after 500 replacements, so 4 more fit; had the replaced
    // blocks stayed counted, it would be evicted here.
    cache.remember("second", identity_of(second), second);
    EXPECT_EQ(cache.find("second", identity_of(second)), second);
    EXPECT_EQ(cache.find("third", identity_of(third)), third);
}

}
}
