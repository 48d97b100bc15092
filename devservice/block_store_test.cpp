/*
 * Runs a BlockStore against a temporary folder of real files, made before each test and removed
 * after it. Most checks write blocks, destroy the store by ending an inner scope, and open a
 * second store on the same folder, so that what is read back comes from the pack files and not
 * from the first store's memory. Between the two, some tests cut, extend or overwrite the files by
 * hand. The fixture's read() folds the store's three outcomes into one string, so a single
 * comparison covers content, absence and error.
 */
#include "devservice/block_store.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace drive::dev {
namespace {

class BlockStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The string is not const because mkdtemp writes the chosen name over the six X's in
        // place; m_folder is set from it only afterwards.
        auto pattern = (std::filesystem::temp_directory_path() / "block-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override
    {
        // With an error code remove_all does not throw, so a failed cleanup is no test failure.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Returns null after recording the failure, so callers assert on the pointer before they use
    // it.
    std::unique_ptr<BlockStore> open(uint64_t pack_limit = uint64_t(1) << 30)
    {
        auto store = BlockStore::open(m_folder, pack_limit);
        EXPECT_TRUE(store.has_value()) << store.error().to_string();
        return store ? std::move(*store) : nullptr;
    }

    static void put(BlockStore& store, std::string const& bytes)
    {
        auto stored = store.put(blake3_of(bytes), bytes);
        EXPECT_TRUE(stored.has_value()) << stored.error().to_string();
    }

    // The bytes stored under the hash of `bytes`, "<absent>" or "<error>".
    static std::string read(BlockStore& store, std::string const& bytes)
    {
        auto got = store.get(blake3_of(bytes));
        // Two layers: an empty Result is an error, an empty optional inside a good Result means
        // absent. Hence the double dereference below.
        if (!got)
            return "<error>";
        return *got ? **got : "<absent>";
    }

    std::filesystem::path pack(uint32_t number) const { return m_folder / BlockStore::pack_name(number); }

    // Creates the file when it is missing, but not its parent folder.
    static void append(std::filesystem::path const& path, std::string const& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << bytes;
    }

    std::filesystem::path m_folder;
};

std::string bytes_of_size(size_t size, char seed)
{
    // i * 31 alone repeats every 256 bytes, so i >> 9 adds one more every 512: with seed 'a' (97),
    // byte 0 is 97 and byte 512 is 98. Equal sizes with different seeds differ in each byte.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 31 + (i >> 9));
    return bytes;
}

TEST_F(BlockStoreTest, KeepsEveryBlockAcrossReopeningAndStoresEachHashOnce)
{
    // The empty block matters: it must come back as "", distinct from "<absent>".
    std::vector<std::string> blocks { "", "x", bytes_of_size(65536, 'a'), bytes_of_size(4 << 20, 'b') };
    {
        auto store = open();
        ASSERT_TRUE(store);
        for (auto const& block : blocks)
            put(*store, block);
        for (auto const& block : blocks)
            EXPECT_EQ(read(*store, block), block) << block.size() << " bytes";
        EXPECT_EQ(read(*store, "never stored"), "<absent>");
    }
    // Measured after the first store is gone; the second round of puts must leave this size as it
    // was.
    auto size = std::filesystem::file_size(pack(1));
    auto store = open();
    ASSERT_TRUE(store);
    for (auto const& block : blocks) {
        EXPECT_EQ(read(*store, block), block) << block.size() << " bytes";
        put(*store, block);
    }
    EXPECT_EQ(std::filesystem::file_size(pack(1)), size);
}

// A kill in the middle of an append leaves part of a record at the pack's end. Opening must drop
// it, and what is stored afterwards must not end up behind it, where the next opening would not
// find it.
TEST_F(BlockStoreTest, ATornLastRecordIsCutOffAndLaterBlocksSurvive)
{
    std::string const kept = bytes_of_size(1000, 'k');
    std::string const torn = bytes_of_size(5000, 't');
    std::string const later = bytes_of_size(3000, 'l');
    size_t const header = 48; // mark, hash, length
    struct Case {
        char const* name;
        size_t keep; // bytes of the torn record that reached the pack
    };
    // The whole record is 48 + 5000 = 5048 bytes; the cases keep 20, 2048 and 5047 of them.
    for (auto const& c : { Case { "part of the header", 20 }, Case { "the header and part of the bytes", header + 2000 },
             Case { "all but the last byte", header + torn.size() - 1 } }) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case; otherwise the pack would still hold the blocks of the case
        // before, the torn one included.
        TearDown();
        SetUp();
        {
            auto store = open();
            ASSERT_TRUE(store);
            put(*store, kept);
            put(*store, torn);
        }
        // Counted back from the end, which works because the torn block was put last.
        auto start = std::filesystem::file_size(pack(1)) - header - torn.size();
        std::filesystem::resize_file(pack(1), start + c.keep);
        {
            auto store = open();
            ASSERT_TRUE(store);
            EXPECT_EQ(read(*store, kept), kept);
            EXPECT_EQ(read(*store, torn), "<absent>");
            put(*store, later);
            put(*store, torn);
        }
        // The third opening is the real check: it finds the two new records only if they were
        // written where the torn one began.
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(read(*store, kept), kept);
        EXPECT_EQ(read(*store, later), later);
        EXPECT_EQ(read(*store, torn), torn);
    }
}

TEST_F(BlockStoreTest, GarbageAfterTheLastRecordIsCutOff)
{
    std::string const block = bytes_of_size(777, 'g');
    {
        auto store = open();
        ASSERT_TRUE(store);
        put(*store, block);
    }
    // These 31 bytes are fewer than a header's 48.
    append(pack(1), "not a record at all, just bytes");
    {
        auto store = open();
        ASSERT_TRUE(store);
        put(*store, "after");
    }
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(read(*store, block), block);
    EXPECT_EQ(read(*store, "after"), "after");
}

TEST_F(BlockStoreTest, DamagedBytesAreAnErrorNotContent)
{
    std::string const block = bytes_of_size(4096, 'd');
    auto store = open();
    ASSERT_TRUE(store);
    put(*store, block);
    {
        // The store stays open, so its index still points at the block. Byte 3996 of the block is
        // 'O' (100 + 123876 + 7, modulo 256), so writing '?' does change it.
        int fd = ::open(pack(1).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "?", 1, off_t(std::filesystem::file_size(pack(1)) - 100)), 1);
        ::close(fd);
    }
    EXPECT_EQ(read(*store, block), "<error>");
}

TEST_F(BlockStoreTest, FullPacksAreFollowedByNewOnes)
{
    std::vector<std::string> blocks;
    for (char seed = 'a'; seed < 'a' + 10; ++seed)
        blocks.push_back(bytes_of_size(3000, seed));
    {
        // A record takes 3048 bytes: two make 6096, a third would make 9144. So a pack under 8000
        // holds two, and ten blocks fill five packs.
        auto store = open(8000);
        ASSERT_TRUE(store);
        for (auto const& block : blocks)
            put(*store, block);
        put(*store, bytes_of_size(20000, 'z')); // larger than a pack: a pack of its own
    }
    EXPECT_TRUE(std::filesystem::exists(pack(5)));
    EXPECT_LE(std::filesystem::file_size(pack(1)), 8000u);
    auto store = open(8000);
    ASSERT_TRUE(store);
    for (auto const& block : blocks)
        EXPECT_EQ(read(*store, block), block);
    EXPECT_EQ(read(*store, bytes_of_size(20000, 'z')), bytes_of_size(20000, 'z'));
}

// Data folders from before the packs hold one file per block, named by its hash.
TEST_F(BlockStoreTest, BlocksStoredAsFilesOfTheirOwnAreStillRead)
{
    std::string const block = bytes_of_size(2500, 'f');
    auto hex = blake3_of(block).to_hex();
    std::filesystem::create_directories(m_folder / hex.substr(0, 2));
    append(m_folder / hex.substr(0, 2) / hex, block);
    // The extra "!" makes the file's content disagree with the hash it is named by.
    std::string const damaged = bytes_of_size(100, 'h');
    auto damaged_hex = blake3_of(damaged).to_hex();
    std::filesystem::create_directories(m_folder / damaged_hex.substr(0, 2));
    append(m_folder / damaged_hex.substr(0, 2) / damaged_hex, damaged + "!");

    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(read(*store, block), block);
    EXPECT_EQ(read(*store, damaged), "<error>");
}

TEST_F(BlockStoreTest, WritersAndReadersOnSeveralThreads)
{
    // The threads write over 380,000 bytes together, so 64 KiB packs fill up and are replaced
    // while others read.
    auto store = open(64 * 1024);
    ASSERT_TRUE(store);
    std::vector<std::thread> threads;
    for (char seed = 'a'; seed < 'a' + 4; ++seed) {
        threads.emplace_back([&store, seed] {
            for (size_t i = 0; i < 50; ++i) {
                // Neighbouring threads reach the same seed at different i, hence with different
                // sizes: 'b' comes with 1037 bytes in the first thread and 1000 in the second. No
                // two blocks are equal.
                auto block = bytes_of_size(1000 + i * 37, char(seed + i));
                put(*store, block);
                EXPECT_EQ(read(*store, block), block);
            }
        });
    }
    // Joined before the store goes, since the threads hold a reference to it.
    for (auto& thread : threads)
        thread.join();
}

}
}
