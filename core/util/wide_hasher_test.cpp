#include "core/util/wide_hasher.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace drive {

namespace {

std::string content_of(size_t size)
{
    std::string bytes(size, '\0');
    uint64_t state = 0x9e3779b97f4a7c15;
    for (auto& byte : bytes) {
        state = state * 6364136223846793005 + 1442695040888963407;
        byte = char(state >> 56);
    }
    return bytes;
}

}

// The digest must be the library's own whatever the updates' sizes: a chunk begun by one update
// and finished by the next, a lone chunk before the first whole subtree, a tail shorter than a
// chunk, subtrees cut short by alignment, and more subtrees than one step takes.
TEST(WideBlake3Hasher, DigestIsTheLibrarysForEveryWayTheContentArrives)
{
    struct Case {
        char const* name;
        size_t size;
        std::vector<size_t> pieces; // update sizes in turn, the last repeated to the end
    };
    Case const cases[] = {
        { "empty", 0, { 1 } },
        { "one byte", 1, { 1 } },
        { "exactly one chunk", 1024, { 1024 } },
        { "one chunk and a byte", 1025, { 1025 } },
        { "just under a wide update", 64 * 1024 - 1, { 64 * 1024 - 1 } },
        { "exactly a wide update", 64 * 1024, { 64 * 1024 } },
        { "a wide update and a byte", 64 * 1024 + 1, { 64 * 1024 + 1 } },
        { "a large whole in one update", (2 << 20) + 4097, { 3 << 20 } },
        { "power of two in one update", 4 << 20, { 4 << 20 } },
        { "a chunk begun before each wide update", (2 << 20) + 333, { 1000, 300000 } },
        { "odd chunk count before each wide update", (3 << 20) + 77, { 1024, 70000, 131073 } },
        { "block-sized updates", (3 << 20) + 123, { 1 << 20 } },
        { "uneven block-sized updates", (4 << 20) + 123, { 786433, 1048575, 2097152 } },
        { "more subtrees than one step takes", (12 << 20) + 1, { 13 << 20 } },
    };
    for (size_t threads : { size_t(1), size_t(2), size_t(4) }) {
        TaskTeam team(threads, "hash-test");
        for (auto const& c : cases) {
            auto bytes = content_of(c.size);
            WideBlake3Hasher hasher(team);
            size_t at = 0;
            size_t turn = 0;
            while (at < bytes.size()) {
                size_t piece = c.pieces[std::min(turn++, c.pieces.size() - 1)];
                piece = std::min(piece, bytes.size() - at);
                hasher.update(std::string_view(bytes).substr(at, piece));
                at += piece;
            }
            EXPECT_EQ(hasher.finish(), blake3_of(bytes)) << c.name << ", " << threads << " threads";
        }
    }
}

TEST(TaskTeam, RunsEveryPartOnceInEachStep)
{
    for (size_t size : { size_t(1), size_t(3), size_t(8) }) {
        TaskTeam team(size, "team-test");
        EXPECT_EQ(team.size(), size);
        for (size_t count : { size_t(0), size_t(1), size_t(2), size_t(7), size_t(100) }) {
            for (int step = 0; step < 20; ++step) {
                std::vector<std::atomic<int>> runs(count);
                team.run(count, [&](size_t index) { runs[index].fetch_add(1); });
                for (size_t index = 0; index < count; ++index)
                    ASSERT_EQ(runs[index].load(), 1) << "part " << index << " of " << count << ", team of " << size;
            }
        }
    }
}

}
