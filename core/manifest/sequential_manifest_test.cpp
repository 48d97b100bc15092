/*
 * Runs sequential_content_manifest() and content_manifest() over the same bytes and expects equal
 * manifests, then checks that read failures and unusable sizes come back as errors. Content comes
 * from an in-memory source whose callback sets the length of each read, so the same bytes can
 * arrive in different slices without the result being allowed to change.
 */
#include "core/manifest/sequential_manifest.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace drive {
namespace {

// Hands out `bytes` in reads no longer than `next_length` says, failing with EIO once
// `fail_after` bytes went out.
class MemorySource final : public ByteSource {
public:
    // The span does not own the bytes, so the content must outlive the source.
    MemorySource(std::span<uint8_t const> bytes, std::function<size_t()> next_length, size_t fail_after = SIZE_MAX)
        : m_bytes(bytes)
        , m_next_length(std::move(next_length))
        , m_fail_after(fail_after)
    {
    }

    Result<size_t> read(std::span<uint8_t> buffer) override
    {
        // An empty buffer would make the read return 0, which the caller takes for the end of the
        // content.
        EXPECT_FALSE(buffer.empty());
        // Tested only when a read starts, so a read that begins below the limit is served in full
        // even if it passes it.
        if (m_position >= m_fail_after)
            return fail(CoreError::from_errno(EIO));
        // A callback length of 0 is raised to 1, so for a non-empty buffer 0 is returned only once
        // the bytes have run out.
        size_t length = std::min({ buffer.size(), m_bytes.size() - m_position, std::max<size_t>(1, m_next_length()) });
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // a length of 0.
        if (length > 0)
            std::memcpy(buffer.data(), m_bytes.data() + m_position, length);
        m_position += length;
        return length;
    }

private:
    std::span<uint8_t const> m_bytes;
    size_t m_position = 0;
    std::function<size_t()> m_next_length;
    size_t m_fail_after;
};

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed)
{
    std::mt19937_64 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = uint8_t(generator());
    return bytes;
}

std::vector<uint8_t> repeated(std::vector<uint8_t> const& unit, size_t times)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < times; ++i)
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    return bytes;
}

struct Content {
    char const* name;
    std::vector<uint8_t> bytes;
};

// `make` builds a new callback for each run, so a callback that keeps state starts from its first
// length again.
struct Reads {
    char const* name;
    std::function<std::function<size_t()>()> make;
};

// The threaded pipeline is the reference: it is checked against the published algorithm's
// known answers. Contents straddle every size the cutting treats apart, read in slices the size
// of the web client's and in odd ones that never line up with a block.
TEST(SequentialManifest, EqualsTheThreadedManifest)
{
    auto const min = chunk_min_size;
    auto const max = chunk_max_size;
    std::vector<Content> contents;
    // The sizes sit on both sides of the minimum, of the maximum and of twice the maximum, which
    // is as far as the sequential version's buffer grows; one byte more forces it to move the
    // uncut rest and read again.
    for (size_t size : { size_t(0), size_t(1), min - 1, min, min + 1, max - 1, max, max + 1, 2 * max, 2 * max + 1,
             3 * max + 12345 })
        contents.push_back({ "random", random_bytes(size, uint32_t(size)) });
    contents.push_back({ "zeros", std::vector<uint8_t>(10 << 20, 0) });
    contents.push_back({ "one block three times", repeated(random_bytes(1 << 20, 7), 3) });
    contents.push_back({ "long random", random_bytes(25 << 20, 11) });

    std::vector<Reads> reads = {
        { "whole window", [] { return [] { return size_t(SIZE_MAX); }; } },
        { "4 MiB slices", [] { return [] { return size_t(4 << 20); }; } },
        { "odd lengths", [] {
             // Cycles through the four lengths; the lambda is mutable so that `next` can advance
             // between calls.
             return [lengths = std::vector<size_t> { 7919, 1, 65537, 3 << 20 }, next = size_t(0)]() mutable {
                 return lengths[next++ % lengths.size()];
             };
         } },
    };

    for (auto const& content : contents) {
        // Reading uses a source up, so the reference and each run get their own.
        MemorySource reference_source(content.bytes, [] { return size_t(SIZE_MAX); });
        auto expected = content_manifest(reference_source, chunk_min_size, chunk_avg_size, chunk_max_size);
        ASSERT_TRUE(expected.has_value());
        for (auto const& read : reads) {
            SCOPED_TRACE(std::string(content.name) + " of " + std::to_string(content.bytes.size()) + " bytes, " + read.name);
            MemorySource source(content.bytes, read.make());
            auto manifest = sequential_content_manifest(source, chunk_min_size, chunk_avg_size, chunk_max_size);
            ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
            EXPECT_EQ(*manifest, *expected);
        }
    }
}

TEST(SequentialManifest, ReadErrorsAndBadSizesGiveNoManifest)
{
    auto bytes = random_bytes(10 << 20, 3);
    // Fails before the first byte, after 1 MiB, and with 1 MiB of the 10 still to come.
    for (size_t fail_after : { size_t(0), size_t(1 << 20), size_t(9 << 20) }) {
        MemorySource source(bytes, [] { return size_t(1 << 20); }, fail_after);
        auto manifest = sequential_content_manifest(source, chunk_min_size, chunk_avg_size, chunk_max_size);
        ASSERT_FALSE(manifest.has_value());
        EXPECT_TRUE(manifest.error().is(CoreError::Kind::Io));
    }
    MemorySource source(bytes, [] { return size_t(SIZE_MAX); });
    // Minimum and maximum are swapped, which breaks the required order. The chunker is created
    // before the first read, so the error arrives with the source untouched.
    auto manifest = sequential_content_manifest(source, chunk_max_size, chunk_avg_size, chunk_min_size);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(manifest.error().is(CoreError::Kind::Chunking));
}

}
}
