/*
 * Checks content_manifest, the JSON form and the opening of files against fixed answers and
 * freshly computed digests. MemorySource feeds bytes in reads of chosen lengths or fails part way,
 * and manifest_of wraps it for one run, so a test can compare manifests of the same bytes read
 * differently. Input size decides which path runs: content_manifest finishes anything shorter than
 * twice the maximum block size in one buffer and sends the rest through its helper threads. The
 * file tests use TempFolder, which provides a directory for real files, links and a FIFO.
 */
#include "core/manifest/content_manifest.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn below, so that b3sum runs with this process's environment.
extern char** environ;

#include "core/manifest/local_file.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// DRIVE_SOURCE_DIR has to be a string literal, since it is joined to the rest at compile time.
std::string const data_dir = DRIVE_SOURCE_DIR "/../shared/data/fastcdc-2020";

// Hands out `bytes` in reads whose lengths come from `next_length`, optionally failing once
// `fail_after` bytes have been delivered.
class MemorySource final : public ByteSource {
public:
    // The source keeps a view, not a copy, so the bytes must outlive it.
    MemorySource(std::span<uint8_t const> bytes, std::function<size_t()> next_length = {}, size_t fail_after = SIZE_MAX)
        : m_bytes(bytes)
        , m_next_length(std::move(next_length))
        , m_fail_after(fail_after)
    {
    }

    Result<size_t> read(std::span<uint8_t> buffer) override
    {
        EXPECT_FALSE(buffer.empty());
        // Checked before delivering, so the read that crosses m_fail_after still succeeds in full
        // and the one after it fails.
        if (m_position >= m_fail_after)
            return fail(CoreError::from_errno(EIO));
        size_t length = std::min(buffer.size(), m_bytes.size() - m_position);
        // A length of 0 would signal the end of the content, so a drawn 0 (random() % 5000 can
        // give one) becomes 1. At the real end the remaining length is already 0, and the outer
        // min keeps it.
        if (m_next_length)
            length = std::min(length, std::max<size_t>(1, m_next_length()));
        // Empty content may have a null data pointer, which memcpy must not be given.
        if (length > 0)
            std::memcpy(buffer.data(), m_bytes.data() + m_position, length);
        m_position += length;
        ++reads;
        return length;
    }

    size_t reads = 0;

private:
    std::span<uint8_t const> m_bytes;
    size_t m_position = 0;
    std::function<size_t()> m_next_length;
    size_t m_fail_after;
};

std::vector<uint8_t> read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error, so the caller has to check
    // the size.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// The known-answer content: splitmix64 from seed 0x5eed, each output 8 bytes little-endian.
std::vector<uint8_t> splitmix_bytes(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint64_t state = 0x5eed;
    // Eight bytes are written per round, so `size` must be a multiple of 8; otherwise the last
    // round would write past the end.
    for (size_t i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        z ^= z >> 31;
        for (size_t j = 0; j < 8; ++j)
            bytes[i + j] = uint8_t(z >> (8 * j));
    }
    return bytes;
}

std::vector<uint64_t> lengths_of(ContentManifest const& manifest)
{
    std::vector<uint64_t> lengths;
    for (auto const& block : manifest.blocks)
        lengths.push_back(block.size);
    return lengths;
}

// Offsets follow each other, sizes add up, and every digest is BLAKE3 of the bytes it names.
void expect_consistent(ContentManifest const& manifest, std::span<uint8_t const> bytes)
{
    // A failing ASSERT leaves just this helper, and the calling test carries on after it.
    ASSERT_EQ(manifest.size, bytes.size());
    EXPECT_EQ(manifest.content_hash, blake3_of(bytes));
    uint64_t offset = 0;
    for (auto const& block : manifest.blocks) {
        ASSERT_EQ(block.offset, offset);
        ASSERT_GT(block.size, 0u);
        EXPECT_EQ(block.hash, blake3_of(bytes.subspan(offset, block.size)));
        offset += block.size;
    }
    EXPECT_EQ(offset, bytes.size());
}

// An empty `next_length` lets a read fill whatever buffer it is given. The source lives for this
// call alone, and the manifest holds no view of the bytes.
Result<ContentManifest> manifest_of(std::span<uint8_t const> bytes, uint64_t min, uint64_t avg, uint64_t max,
    std::function<size_t()> next_length = {})
{
    MemorySource source(bytes, std::move(next_length));
    return content_manifest(source, min, avg, max);
}

// Even the smallest maximum gives a buffer of 2 * 65535 = 131070 bytes, more than the image's
// 109466, so these cases run without the helper threads.
TEST(ContentManifest, KnownAnswersOfThePublishedAlgorithm)
{
    auto image = read_file(data_dir + "/SekienAkashita.jpg");
    ASSERT_EQ(image.size(), 109466u);
    struct Case {
        uint64_t min, avg, max;
        std::vector<uint64_t> lengths;
    };
    // The lengths of a case add up to 109466. In the last one no cut is found and the image is
    // below the maximum, so it stays one block.
    Case cases[] = {
        { 4096, 16384, 65535, { 21325, 17140, 28084, 18217, 24700 } },
        { 8192, 32768, 131072, { 66549, 42917 } },
        { 16384, 65536, 262144, { 109466 } },
    };
    // A fixed seed repeats the same read lengths on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (auto const& c : cases) {
        auto whole = manifest_of(image, c.min, c.avg, c.max);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(lengths_of(*whole), c.lengths) << c.min;
        expect_consistent(*whole, image);
        // One byte per read, then short reads of random lengths: the same manifest.
        EXPECT_EQ(*manifest_of(image, c.min, c.avg, c.max, [] { return 1; }), *whole);
        EXPECT_EQ(*manifest_of(image, c.min, c.avg, c.max, [&] { return random() % 5000; }), *whole);
    }
    // The whole-content digest does not depend on the block sizes, so checking it for one case is
    // enough.
    EXPECT_EQ(manifest_of(image, 4096, 16384, 65535)->content_hash.to_hex(),
        "dba425aa7292ef1209841ab3855a93d4dfa6855658a347f85c502f2c2208cf0f");
}

TEST(ContentManifest, KnownAnswersAtTheSystemsSizes)
{
    // 24 MiB is three times the 8 MiB buffer, so this content takes the threaded path and bytes
    // left uncut are carried from buffer to buffer.
    auto bytes = splitmix_bytes(25165824);
    // Checks the generator first, so that a mistake there is not taken for wrong cut points.
    ASSERT_EQ(bytes[0], 0xb4);
    ASSERT_EQ(bytes[7], 0x09);
    std::vector<uint64_t> expected = { 1754219, 1510107, 1836314, 475466, 1769952, 273737, 1903869, 1404237,
        1061126, 1446696, 908875, 1158820, 2076828, 1478763, 348901, 1057770, 1177973, 1126992, 474131, 1134537,
        303490, 483021 };
    auto whole = manifest_of(bytes, chunk_min_size, chunk_avg_size, chunk_max_size);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(lengths_of(*whole), expected);
    expect_consistent(*whole, bytes);
    // b3sum's digest of the same content.
    EXPECT_EQ(whole->content_hash.to_hex(), "dc866c6a0e4f9701c3f2e1a3142fc3d80fa7dc52c1890d8087c8b67b7889824a");

    std::mt19937 random(11);
    auto shorter = manifest_of(bytes, chunk_min_size, chunk_avg_size, chunk_max_size, [&] { return random() % 9000; });
    EXPECT_EQ(*shorter, *whole);
    // About half the reads are under 64 bytes; the others ask for 3 MiB or more. On the threaded
    // path a read is offered at most 1 MiB, so there the large ones fill all the space offered.
    auto mixed = manifest_of(bytes, chunk_min_size, chunk_avg_size, chunk_max_size,
        [&] { return random() % 2 ? random() % 64 : 3 * 1048576 + random() % 1048576; });
    EXPECT_EQ(*mixed, *whole);

    // Zeros offer no cut point, so the maximum size decides. The first 8 MiB buffer gives two
    // blocks of 4 MiB and leaves nothing over; the second holds the last 2 MiB, which become a
    // shorter final block.
    auto zeros = std::vector<uint8_t>(10485760, 0);
    auto zero_manifest = manifest_of(zeros, chunk_min_size, chunk_avg_size, chunk_max_size);
    EXPECT_EQ(lengths_of(*zero_manifest), (std::vector<uint64_t> { 4194304, 4194304, 2097152 }));
    expect_consistent(*zero_manifest, zeros);
    EXPECT_EQ(zero_manifest->content_hash.to_hex(), "75e674ae3dd00cf6d8ac6273a2c784304cda304ac0c7af595a007dc9500bde6d");
}

TEST(ContentManifest, SmallContents)
{
    // Empty content has no blocks at all, not one of size 0, yet it still has a digest.
    auto empty = manifest_of({}, chunk_min_size, chunk_avg_size, chunk_max_size);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->blocks.empty());
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->content_hash.to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

    auto bytes = splitmix_bytes(chunk_min_size + 8);
    // Content no longer than the minimum is not cut, so its one block covers everything and both
    // digests must agree.
    for (size_t size : { size_t(1), size_t(8191), size_t(chunk_min_size) }) {
        auto manifest = manifest_of(std::span(bytes).first(size), chunk_min_size, chunk_avg_size, chunk_max_size);
        ASSERT_EQ(manifest->blocks.size(), 1u) << size;
        EXPECT_EQ(manifest->blocks[0].size, size);
        EXPECT_EQ(manifest->blocks[0].hash, manifest->content_hash);
    }
}

TEST(ContentManifest, ReadErrorsAndBadSizesGiveNoManifest)
{
    // 6 MiB fits the first 8 MiB buffer, so this failure comes from the initial fill, before any
    // helper thread starts.
    auto bytes = splitmix_bytes(6 << 20);
    MemorySource source(bytes, [] { return 100000; }, 5 << 20);
    auto manifest = content_manifest(source, chunk_min_size, chunk_avg_size, chunk_max_size);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(manifest.error().is(CoreError::Kind::Io));
    EXPECT_EQ(manifest.error().io_code(), std::errc::io_error);

    // A failure once longer content is being digested on the helper threads.
    auto longer = splitmix_bytes(20 << 20);
    // The first 8 MiB arrive intact and go to the digest lanes; the error past 15 MiB comes while
    // a later buffer is filled. content_manifest must then wait for both lanes, whose tasks still
    // use its buffers.
    MemorySource failing(longer, [] { return 1 << 20; }, 15 << 20);
    auto broken = content_manifest(failing, chunk_min_size, chunk_avg_size, chunk_max_size);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().io_code(), std::errc::io_error);

    // The sizes are refused before the source is read.
    auto bad = manifest_of(bytes, 0, 0, 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is(CoreError::Kind::Chunking));
}

TEST(ContentManifest, JsonForm)
{
    auto bytes = splitmix_bytes(300000);
    auto manifest = *manifest_of(bytes, 4096, 16384, 65536);
    // The tampering below needs a second block.
    ASSERT_GT(manifest.blocks.size(), 2u);
    auto json = manifest_to_json(manifest);
    auto text = write_json(json);
    // Comparing the text, not the parsed value, also pins the key order and the absence of spaces.
    EXPECT_TRUE(text.starts_with("{\"contentHash\":\"" + manifest.content_hash.to_hex() + "\",\"size\":300000,\"blocks\":[{\"hash\":\""
        + manifest.blocks[0].hash.to_hex() + "\",\"offset\":0,\"size\":" + std::to_string(manifest.blocks[0].size) + "}"));
    auto parsed = manifest_from_json(*parse_json(text));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, manifest);

    auto broken = json;
    // The first block is at least 4096 bytes long, so the second cannot start at 1. Each broken
    // variant starts from a fresh copy and so has a single fault.
    broken["blocks"][1]["offset"] = 1;
    EXPECT_FALSE(manifest_from_json(*parse_json(write_json(broken))).has_value());
    broken = json;
    // One less than the blocks add up to, which the check after the last block catches.
    broken["size"] = 299999;
    EXPECT_FALSE(manifest_from_json(*parse_json(write_json(broken))).has_value());
    broken = json;
    broken["contentHash"] = "ABC";
    EXPECT_FALSE(manifest_from_json(*parse_json(write_json(broken))).has_value());
}

// GoogleTest builds a new fixture object for each test, so tests do not share a folder.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/manifest-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_path = pattern;
    }
    void TearDown() override { fs::remove_all(m_path); }

    // `name` may contain a folder, which must already exist. The stream closes on return, so the
    // caller finds the content written out.
    std::string write(std::string const& name, std::span<uint8_t const> bytes)
    {
        auto path = m_path + "/" + name;
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    std::string m_path;
};

using ChunkAndHashFile = TempFolder;

TEST_F(ChunkAndHashFile, HashesRegularFilesLikeB3sum)
{
    // 9 MiB exceeds one 8 MiB buffer, so the file goes through the helper threads too.
    auto bytes = splitmix_bytes(9 << 20);
    auto path = write("content.bin", bytes);
    auto manifest = chunk_and_hash_file(path);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(*manifest, *manifest_of(bytes, chunk_min_size, chunk_avg_size, chunk_max_size));

    // Where b3sum is not installed, this comparison is skipped and the test can still pass.
    if (access("/usr/bin/b3sum", X_OK) == 0) {
        // Run without a shell, its output going to a file.
        auto output = m_path + "/b3sum.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char const* argv[] = { "/usr/bin/b3sum", "--no-names", path.c_str(), nullptr };
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // Waiting for the exit comes before reading the output, which could otherwise be
        // incomplete.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string digest;
        std::ifstream(output) >> digest;
        ASSERT_EQ(digest.size(), 64u);
        EXPECT_EQ(manifest->content_hash.to_hex(), digest);
    }
}

TEST_F(ChunkAndHashFile, NeverOpensAnythingButARegularFile)
{
    // The link's target is a readable regular file, so the refusal must come from the link itself.
    auto target = write("target", splitmix_bytes(16));
    ASSERT_EQ(symlink(target.c_str(), (m_path + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((m_path + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((m_path + "/folder").c_str(), 0700), 0);
    // Opening a FIFO for reading would block until a writer came; it must fail at once.
    for (auto const* name : { "link", "fifo", "folder" }) {
        auto manifest = chunk_and_hash_file(m_path + "/" + name);
        ASSERT_FALSE(manifest.has_value()) << name;
        EXPECT_TRUE(manifest.error().is(CoreError::Kind::Io)) << name;
        EXPECT_EQ(manifest.error().to_string(), "io: not a regular file") << name;
        EXPECT_TRUE(is_not_regular_file(manifest.error())) << name;
    }
    // An absent file gives a different error from a special entry, so callers can tell the two
    // apart.
    auto missing = chunk_and_hash_file(m_path + "/missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is_not_found_io());
}

TEST_F(ChunkAndHashFile, OpensOnlyBeneathTheRootWithoutFollowingLinks)
{
    ASSERT_EQ(mkdir((m_path + "/inside").c_str(), 0700), 0);
    write("inside/file", splitmix_bytes(64));
    ASSERT_EQ(mkdir((m_path + "/elsewhere").c_str(), 0700), 0);
    write("elsewhere/file", splitmix_bytes(64));
    ASSERT_EQ(symlink((m_path + "/elsewhere").c_str(), (m_path + "/inside/linked").c_str()), 0);

    // Shows that plain paths below the root do open, so the refusals that follow are due to their
    // paths.
    EXPECT_TRUE(open_file_beneath(m_path, "inside/file").has_value());
    // The file exists behind the link, so what fails here is following a link in the middle of the
    // path.
    auto through_link = open_file_beneath(m_path, "inside/linked/file");
    ASSERT_FALSE(through_link.has_value());
    EXPECT_TRUE(through_link.error().is(CoreError::Kind::Io));
    // This would resolve to an existing file still under m_path; the ".." alone makes it an
    // InvalidValue, not an Io failure.
    auto unsafe = open_file_beneath(m_path, "inside/../elsewhere/file");
    ASSERT_FALSE(unsafe.has_value());
    EXPECT_TRUE(unsafe.error().is(CoreError::Kind::InvalidValue));
    EXPECT_TRUE(open_file_beneath(m_path, "inside/missing").error().is_not_found_io());
}

}
}
