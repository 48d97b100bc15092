/*
 * Tests the chunker from its tables upward: gear and mask values against text files, then the
 * sizes create() accepts and the masks it picks, then block lengths. The lengths form a chain of
 * comparisons: reference_cut() is the yardstick for cut(), and cut() is the yardstick for cut_at()
 * fed by find_candidates(). The random content and windows come from generators with fixed seeds,
 * so a failing offset comes back on the next run.
 */
#include "core/manifest/fastcdc.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <vector>

namespace drive {
namespace {

// DRIVE_SOURCE_DIR must expand to a string literal, because it is joined to the rest of the path
// at compile time.
std::string const data_dir = DRIVE_SOURCE_DIR "/../shared/data/fastcdc-2020";

// A file that cannot be opened gives an empty list, not an error, so callers check the count
// before relying on the lines.
std::vector<std::string> read_lines(std::string const& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

TEST(FastCdc, TablesAreThePublishedOnes)
{
    auto gear_lines = read_lines(data_dir + "/gear.txt");
    // Stops the test on a wrong count; the loop below would otherwise index past the end of a
    // shorter list.
    ASSERT_EQ(gear_lines.size(), 256u);
    for (size_t i = 0; i < 256; ++i)
        EXPECT_EQ(fastcdc_gear()[i], std::stoull(gear_lines[i], nullptr, 16)) << i;

    auto mask_lines = read_lines(data_dir + "/masks.txt");
    // Without this, an empty list would let the loop pass with nothing compared.
    ASSERT_FALSE(mask_lines.empty());
    for (auto const& line : mask_lines) {
        std::istringstream fields(line);
        unsigned bits;
        std::string mask;
        fields >> bits >> mask;
        EXPECT_EQ(fastcdc_mask(bits), std::stoull(mask, nullptr, 16)) << bits;
    }
    // 4 and 26 are the nearest values outside the supported 5 to 25 bits.
    EXPECT_EQ(fastcdc_mask(4), 0u);
    EXPECT_EQ(fastcdc_mask(26), 0u);
}

TEST(FastCdc, MasksFollowTheAverageSize)
{
    // The average is 2^20, so log2 gives 20 bits; the strict mask has one bit more (21) and the
    // loose mask one bit fewer (19).
    auto chunker = FastCdc::create(262144, 1048576, 4194304);
    ASSERT_TRUE(chunker.has_value());
    EXPECT_EQ(chunker->strict_mask(), fastcdc_mask(21));
    EXPECT_EQ(chunker->loose_mask(), fastcdc_mask(19));
    // log2 rounds to the nearest: 1.4 MiB is still 20 bits, 1.5 MiB is 21.
    EXPECT_EQ(FastCdc::create(262144, 1468006, 4194304)->strict_mask(), fastcdc_mask(21));
    // log2(1572864) is about 20.585, which rounds to 21 and makes the strict mask 22 bits;
    // log2(1468006) is about 20.485 and stays at 20.
    EXPECT_EQ(FastCdc::create(262144, 1572864, 4194304)->strict_mask(), fastcdc_mask(22));
}

TEST(FastCdc, RefusesSizesOutsideTheAlgorithmsLimits)
{
    struct Case {
        uint64_t min, avg, max;
    };
    // The first six cases each put one size just past one of its limits; the next two respect the
    // limits but break the order min <= avg <= max.
    for (auto c : { Case { 63, 256, 1024 }, Case { 64, 255, 1024 }, Case { 64, 256, 1023 },
             Case { 1048577, 2097152, 4194304 }, Case { 64, 4194305, 16777216 }, Case { 64, 256, 16777217 },
             Case { 8192, 4096, 65536 }, Case { 4096, 131072, 65536 }, Case { 0, 0, 0 } }) {
        auto chunker = FastCdc::create(c.min, c.avg, c.max);
        ASSERT_FALSE(chunker.has_value()) << c.min << "/" << c.avg << "/" << c.max;
        EXPECT_TRUE(chunker.error().is(CoreError::Kind::Chunking));
    }
    // The limits themselves are allowed: all three sizes at their lowest, then all three at their
    // highest.
    EXPECT_TRUE(FastCdc::create(64, 256, 1024).has_value());
    EXPECT_TRUE(FastCdc::create(1048576, 4194304, 16777216).has_value());
}

// The one-byte-per-step cut must agree with the published two-bytes-per-step loop everywhere:
// odd and even minimums, windows shorter than the minimum, than the average and than the
// maximum, and content with and without cut points.
TEST(FastCdc, CutAgreesWithThePublishedLoop)
{
    std::mt19937_64 random(20200101);
    std::vector<uint8_t> bytes(1 << 20);
    for (auto& byte : bytes)
        byte = uint8_t(random());
    struct Sizes {
        uint64_t min, avg, max;
    };
    for (auto sizes : { Sizes { 64, 256, 1024 }, Sizes { 65, 257, 1031 }, Sizes { 2048, 8192, 32768 },
             Sizes { 4095, 16384, 65535 }, Sizes { 64, 16384, 1048576 }, Sizes { 64, 256, 1048576 },
             Sizes { 262144, 1048576, 4194304 } }) {
        auto chunker = *FastCdc::create(sizes.min, sizes.avg, sizes.max);
        for (int trial = 0; trial < 150; ++trial) {
            size_t offset = random() % bytes.size();
            // For a maximum of 1024 the modulus is 1538, so lengths run from 0 to 1537 before
            // being clamped to the bytes left. That covers empty windows and windows longer than
            // the maximum, which cut() has to cap itself.
            size_t length = std::min<size_t>(bytes.size() - offset, random() % (sizes.max + sizes.max / 2 + 2));
            std::span<uint8_t const> window(bytes.data() + offset, length);
            ASSERT_EQ(chunker.cut(window), chunker.reference_cut(window))
                << sizes.min << "/" << sizes.avg << "/" << sizes.max << " at " << offset << "+" << length;
        }
    }
    // Content with no cut point: a long run of one byte value never meets a mask.
    std::vector<uint8_t> zeros(70000, 0);
    auto chunker = *FastCdc::create(4096, 16384, 65536);
    EXPECT_EQ(chunker.cut(zeros), 65536u);
    EXPECT_EQ(chunker.reference_cut(zeros), 65536u);
    // 5000 lies between the minimum 4096 and the maximum 65536, so with no cut point the block is
    // the whole window.
    EXPECT_EQ(chunker.cut(std::span(zeros).first(5000)), 5000u);
    EXPECT_EQ(chunker.cut(std::span(zeros).first(4096)), 4096u);
    EXPECT_EQ(chunker.cut(std::span(zeros).first(1)), 1u);
}


// Cut points looked up among candidates found ahead, in pieces searched apart, must be the
// ones the chunker finds byte by byte: every block of the content, with the content's runs
// without cut points and its minimum-size edges.
TEST(FastCdc, CutsFromCandidatesAgreeWithCut)
{
    std::mt19937_64 random(20200102);
    std::vector<uint8_t> bytes(1 << 20);
    for (auto& byte : bytes)
        byte = uint8_t(random());
    // The run is 120000 bytes, longer than the first four maximum sizes below, so those chunkers
    // must also cut at their maximum.
    std::fill(bytes.begin() + 300000, bytes.begin() + 420000, 0);
    struct Sizes {
        uint64_t min, avg, max;
    };
    for (auto sizes : { Sizes { 64, 256, 1024 }, Sizes { 65, 257, 1031 }, Sizes { 2048, 8192, 32768 },
             Sizes { 4095, 16384, 65535 }, Sizes { 64, 16384, 1048576 }, Sizes { 8192, 32768, 131072 } }) {
        auto chunker = *FastCdc::create(sizes.min, sizes.avg, sizes.max);
        std::vector<FastCdc::Candidate> candidates;
        size_t first_split = random() % bytes.size();
        // first_split is below bytes.size(), so the modulus cannot be zero.
        size_t second_split = first_split + random() % (bytes.size() - first_split);
        // The pieces are searched in ascending order because candidates are appended and must end
        // up in position order. Each call gets the whole content, so a position just after a split
        // still sees the bytes before it.
        chunker.find_candidates(bytes, 0, first_split, candidates);
        chunker.find_candidates(bytes, first_split, second_split, candidates);
        chunker.find_candidates(bytes, second_split, bytes.size(), candidates);
        size_t blocks = 0;
        for (size_t offset = 0; offset < bytes.size(); ++blocks) {
            size_t window = std::min<size_t>(bytes.size() - offset, sizes.max);
            size_t expected = chunker.cut(std::span<uint8_t const>(bytes).subspan(offset, window));
            ASSERT_EQ(chunker.cut_at(bytes, offset, window, candidates), expected)
                << sizes.min << "/" << sizes.avg << "/" << sizes.max << " at " << offset;
            offset += expected;
        }
        // With a maximum of 1024, blocks that all ran to the maximum would number exactly 1024; a
        // higher count shows that some were cut earlier.
        EXPECT_GT(blocks, bytes.size() / sizes.max);
    }
}

}
}
