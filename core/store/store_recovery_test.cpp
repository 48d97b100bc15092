/*
 * Damages real database files in several ways and checks what open_drive_store makes of them.
 * Stores are filled and closed first, then the file is changed directly on disk and opened through
 * the recovery path. The second test covers the cases where nothing may be moved: a sound store,
 * another drive's store, and a damaged file that is still open.
 */
#include "core/store/store_recovery.h"

#include <fstream>
#include <functional>

#include "tests/support/store_test_support.h"

namespace drive::testing {
namespace {

class StoreRecovery : public StoreFixture {
protected:
    // A store with a few hundred nodes, closed, so that its pages are on the disk.
    void make_store_with_nodes()
    {
        auto store = open_store();
        StoreCommit commit;
        commit.generation = store.load(false).value().generation;
        // Long names and 300 nodes spread the data over many pages, so that overwriting half of
        // the file hits pages in use.
        for (int n = 1; n <= 300; ++n)
            commit.changes.push_back(changes::PutNode { Tree::Remote, node(n, root(), "folder with a long name " + std::to_string(n)) });
        ASSERT_TRUE(store.apply(std::move(commit)));
    }
    std::filesystem::path bad() const { return set_aside_path(m_path); }
};

TEST_F(StoreRecovery, ADamagedStoreIsSetAsideAndReplacedByAnEmptyOne)
{
    struct Case {
        char const* name;
        std::function<void(std::filesystem::path const&)> damage;
    } const cases[] = {
        { "not a database", [](std::filesystem::path const& path) {
             // Opened for reading and writing so that the file is not cut off. The 100 bytes cover
             // the SQLite file header.
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             file << std::string(100, 'x');
         } },
        { "an empty file", [](std::filesystem::path const& path) { std::filesystem::resize_file(path, 0); } },
        { "damaged pages", [](std::filesystem::path const& path) {
             auto const size = std::filesystem::file_size(path);
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(std::streamoff(size / 2));
             // `size - size / 2` also fits an odd size: of 5 bytes, 2 are kept and 3 overwritten,
             // so the length does not change.
             file << std::string(size - size / 2, '\x55');
         } },
    };
    for (auto const& [name, damage] : cases) {
        SCOPED_TRACE(name);
        // Clears away the new store of the round before. The ".bad" file stays, so later rounds
        // also show that an older one is replaced.
        std::filesystem::remove(m_path);
        make_store_with_nodes();
        damage(m_path);
        // Taken after the damage and before the recovery, to compare with the file set aside.
        auto const damaged_size = std::filesystem::file_size(m_path);

        auto store = open_drive_store(m_path, identity());
        ASSERT_TRUE(store) << store.error().to_string();
        ASSERT_TRUE(store->rebuilt_note().has_value());
        EXPECT_NE(store->rebuilt_note()->find("set aside as " + bad().filename().string()), std::string::npos) << *store->rebuilt_note();
        // The damaged bytes are kept as they were; the new store is empty and claimed.
        EXPECT_EQ(std::filesystem::file_size(bad()), damaged_size);
        auto snapshot = store->load(true);
        ASSERT_TRUE(snapshot) << snapshot.error().to_string();
        EXPECT_TRUE(snapshot->trees->at(size_t(Tree::Remote)).empty());
        EXPECT_EQ(snapshot->cursor, 0);
        EXPECT_FALSE(store->check_integrity().value().has_value());
    }

    // Reported once: the next open finds a sound store and keeps it.
    auto again = open_drive_store(m_path, identity());
    // This opens the store that the last round of the loop left behind.
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_FALSE(again->rebuilt_note().has_value());
}

TEST_F(StoreRecovery, ASoundStoreIsKeptAndOtherErrorsStay)
{
    make_store_with_nodes();
    {
        auto store = open_drive_store(m_path, identity());
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_FALSE(store->rebuilt_note().has_value());
        EXPECT_EQ(store->load(true).value().trees->at(size_t(Tree::Remote)).size(), 300u);
    }
    EXPECT_FALSE(std::filesystem::exists(bad()));

    // Another drive's file is refused, never set aside.
    auto other = identity();
    // The file itself is sound; only the identity asked for differs, and that does not count as
    // damage.
    other.server = "https://other.example.test";
    auto refused = open_drive_store(m_path, other);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::IdentityMismatch));
    EXPECT_FALSE(std::filesystem::exists(bad()));

    // A damaged file still open elsewhere in this process is left alone.
    auto held = open_store();
    // Emptied under the open handle. The size check sees the damage, but the registered handle
    // stops the move.
    std::filesystem::resize_file(m_path, 0);
    auto busy = open_drive_store(m_path, identity());
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is(CoreError::Kind::Io)) << busy.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(bad()));
}

}
}
