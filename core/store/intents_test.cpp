/*
 * Runs intents and folder selections against an open store and checks the rows they leave behind.
 * Tests write through apply_intent, apply_folder_selection or exclude_all and read back through
 * load_pins or plain SQL. Small distinct times let an expected value show which step wrote it. An
 * expected Pin lists node id, kind, created_at and used_at, in that order.
 */
#include "core/store/intents.h"

#include <chrono>
#include <thread>

#include "core/store/store.h"
#include "tests/support/store_test_support.h"

namespace drive {
namespace {

using testing::StoreFixture;

// Keeps the store in an optional so that it can be opened after the base fixture's SetUp and
// closed before its TearDown.
class IntentTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_store.emplace(open_store());
    }
    void TearDown() override
    {
        m_store.reset();
        StoreFixture::TearDown();
    }
    void intent(StoreIntent const& intent, int64_t now)
    {
        auto result = m_store->apply_intent(intent, now);
        // A failed ASSERT_TRUE returns from this helper only; the test is marked as failed but
        // runs on.
        ASSERT_TRUE(result) << result.error().to_string();
    }
    PinMap pins() { return m_store->load_pins().value(); }
    std::vector<Uuid> excluded()
    {
        std::vector<Uuid> ids;
        for (auto const& [id, pin] : pins()) {
            if (pin.kind == PinKind::Excluded)
                ids.push_back(id);
        }
        return ids;
    }
    // R, folder A under R, folder B under A, file F under A.
    void build_tree()
    {
        // The commit carries the store's current generation, so that is loaded first. The root is
        // put before the nodes that name it as parent.
        StoreCommit commit { {}, m_store->load(false).value().generation };
        commit.changes.push_back(changes::PutNode { Tree::Remote, NodeState { root(), std::nullopt, "", NodeKind::Folder, {}, {}, 1 } });
        commit.changes.push_back(changes::PutNode { Tree::Remote, node(1, root(), "A") });
        commit.changes.push_back(changes::PutNode { Tree::Remote, node(2, id(1), "B") });
        commit.changes.push_back(changes::PutNode { Tree::Remote, node(3, id(1), "F", NodeKind::File) });
        ASSERT_TRUE(m_store->apply(std::move(commit)));
    }

    std::optional<Store> m_store;
};

TEST_F(IntentTest, PinsFollowTheirKindRules)
{
    intent(intents::PinNode { id(1), PinKind::Pinned }, 10);
    intent(intents::PinNode { id(1), PinKind::Cached }, 20); // stays pinned
    EXPECT_EQ(pins().at(id(1)), (Pin { id(1), PinKind::Pinned, 10, 20 }));
    intent(intents::PinNode { id(2), PinKind::Cached }, 10);
    intent(intents::PinNode { id(2), PinKind::Pinned }, 30); // becomes pinned, keeps its creation
    EXPECT_EQ(pins().at(id(2)), (Pin { id(2), PinKind::Pinned, 10, 30 }));
    intent(intents::PinNode { id(3), PinKind::Excluded }, 10);
    intent(intents::PinNode { id(4), PinKind::Cached }, 10);
    intent(intents::TouchPin { id(3) }, 40);
    intent(intents::TouchPin { id(9) }, 40); // no pin: nothing
    EXPECT_EQ(pins().at(id(3)), (Pin { id(3), PinKind::Excluded, 10, 40 }));

    intent(intents::UnpinNode { id(4) }, 50); // cached: stays
    EXPECT_TRUE(pins().contains(id(4)));
    intent(intents::UnpinNode { id(1) }, 50);
    EXPECT_FALSE(pins().contains(id(1)));
    intent(intents::UnpinAll {}, 50);
    auto left = pins();
    // UnpinAll takes id(2), the last pinned one, which leaves the excluded id(3) and the cached
    // id(4).
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(left.contains(id(3)) && left.contains(id(4)));
    EXPECT_EQ(query_int("SELECT generation FROM store_identity"), 0);
}

TEST_F(IntentTest, IntentsNeverTouchTheGeneration)
{
    auto snapshot = m_store->load(false).value();
    intent(intents::PinNode { id(1), PinKind::Pinned }, 1);
    intent(intents::AddImport { Import { id(2), root(), "n", "/n", 1 } }, 1);
    intent(intents::SetExcluded { { id(3) } }, 1);
    intent(intents::HoldNode { id(4) }, 1);
    // An empty commit with the generation read before the intents is still accepted, which shows
    // that none of them raised it.
    EXPECT_TRUE(m_store->apply(StoreCommit { {}, snapshot.generation }));
}

TEST_F(IntentTest, DiscardsHoldsAndImports)
{
    intent(intents::DiscardNode { id(1) }, 10);
    intent(intents::DiscardNode { id(1) }, 20);
    EXPECT_EQ(query_int("SELECT created_at FROM discards"), 10);
    intent(intents::HoldNode { id(2) }, 10);
    intent(intents::HoldNode { id(2) }, 20);
    EXPECT_EQ(query_int("SELECT created_at FROM held_nodes"), 10);
    intent(intents::ReleaseNode { id(2) }, 30);
    EXPECT_EQ(query_int("SELECT count(*) FROM held_nodes"), 0);

    Import import { id(5), root(), "n", "/n", 1, {}, true, false };
    intent(intents::AddImport { import }, 99);
    // Queried while a single import is stored, so there is just one row to read.
    EXPECT_EQ(query_text("SELECT folders FROM imports"), "[]");
    // Calls apply_intent directly, because intent() would turn the expected error into a test
    // failure.
    auto twice = m_store->apply_intent(intents::AddImport { import }, 99);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(CoreError::Kind::Database));
    // The quotes inside a folder name must come back escaped. keep is false and replaces is true,
    // which gives the 01 at the end of the expected text.
    intent(intents::AddImport { Import { id(6), root(), "m", "/m", 2, { "a", "a \"b\"" }, false, true } }, 99);
    EXPECT_EQ(query_text("SELECT folders || keep || replaces FROM imports WHERE name = 'm'"), R"(["a","a \"b\""]01)");
}

TEST_F(IntentTest, SetExcludedWritesOnlyWhatChanges)
{
    intent(intents::SetExcluded { { id(1) } }, 10);
    intent(intents::PinNode { id(2), PinKind::Pinned }, 20);
    intent(intents::TouchPin { id(2) }, 50);
    intent(intents::PinNode { id(3), PinKind::Cached }, 20);

    // id(1) is already excluded, so its times stay 10. id(2) was pinned at 20 and used at 50;
    // turning it at 100 changes its kind and created_at but not used_at, and listing it twice
    // makes no difference.
    intent(intents::SetExcluded { { id(1), id(2), id(2) } }, 100);
    auto now = pins();
    EXPECT_EQ(now.at(id(1)), (Pin { id(1), PinKind::Excluded, 10, 10 })); // untouched
    EXPECT_EQ(now.at(id(2)), (Pin { id(2), PinKind::Excluded, 100, 50 })); // turned, keeps its use
    EXPECT_EQ(now.at(id(3)).kind, PinKind::Cached);

    // An empty list clears the exclusions of id(1) and id(2) and leaves the cached pin of id(3)
    // alone.
    intent(intents::SetExcluded { {} }, 200);
    auto after = pins();
    EXPECT_EQ(after.size(), 1u);
    EXPECT_EQ(after.at(id(3)).kind, PinKind::Cached);
}

// The user's change must not fail because the runner commits while it is being written.
TEST_F(IntentTest, SetExcludedWaitsForAConcurrentCommit)
{
    intent(intents::SetExcluded { { id(1) } }, 10);
    auto writer = raw();
    // Takes the write lock, so set_excluded has to wait at its own BEGIN IMMEDIATE until the
    // COMMIT below.
    ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(writer.exec("UPDATE store_identity SET generation = generation + 1"));
    Result<void> result;
    std::thread user([&] { result = m_store->apply_intent(intents::SetExcluded { { id(2) } }, 20); });
    // Gives the thread time to reach the lock. Should it start later than this, the test still
    // passes but does not exercise the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(writer.exec("COMMIT"));
    // The thread writes result, so it may be read only after the join.
    user.join();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(excluded(), std::vector<Uuid> { id(2) });
}

TEST_F(IntentTest, FolderSelectionKeepsTheTopmostFolders)
{
    build_tree();
    // Folder B lies under A, F is a file, the root is skipped and A is listed twice, so A alone
    // remains.
    std::vector<Uuid> chosen = { id(2), id(1), id(3), root(), id(1) };
    EXPECT_EQ(m_store->apply_folder_selection(chosen, 10).value(), std::vector<Uuid> { id(1) });
    EXPECT_EQ(excluded(), std::vector<Uuid> { id(1) });

    // Folders the remote tree does not hold are kept, in id order.
    std::vector<Uuid> unknown = { id(50), id(2) };
    // B is kept this time because A is not among the chosen, and the exclusion of A left by the
    // first call is removed.
    EXPECT_EQ(m_store->apply_folder_selection(unknown, 20).value(), (std::vector<Uuid> { id(2), id(50) }));
    EXPECT_EQ(excluded(), (std::vector<Uuid> { id(2), id(50) }));
}

TEST_F(IntentTest, FolderSelectionLeavesTheRootsExclusion)
{
    build_tree();
    ASSERT_TRUE(m_store->exclude_all(5));
    std::vector<Uuid> chosen = { id(2), id(1) };
    // The root comes last because it is appended after the sorted folders, although it was not
    // chosen here.
    EXPECT_EQ(m_store->apply_folder_selection(chosen, 10).value(), (std::vector<Uuid> { id(1), root() }));
    EXPECT_EQ(m_store->apply_folder_selection({}, 20).value(), std::vector<Uuid> { root() });
    auto all = pins();
    EXPECT_EQ(all.size(), 1u);
    // Both times are still 5, since the root's row was kept through both selections and not
    // deleted and written again.
    EXPECT_EQ(all.at(root()), (Pin { root(), PinKind::Excluded, 5, 5 }));
}

TEST_F(IntentTest, ExcludeAllAddsTheRootOnce)
{
    build_tree();
    intent(intents::SetExcluded { { id(1), id(2) } }, 10);
    // Gives the root a cached pin used at 3, which the first exclude_all turns into an exclusion
    // while keeping that used_at.
    intent(intents::PinNode { root(), PinKind::Cached }, 3);
    ASSERT_TRUE(m_store->exclude_all(20));
    // Finds the root already excluded and changes nothing, so created_at stays 20 and does not
    // become 30.
    ASSERT_TRUE(m_store->exclude_all(30));
    auto all = pins();
    EXPECT_EQ(all.at(root()), (Pin { root(), PinKind::Excluded, 20, 3 }));
    EXPECT_EQ(all.at(id(1)), (Pin { id(1), PinKind::Excluded, 10, 10 }));
    EXPECT_EQ(all.at(id(2)), (Pin { id(2), PinKind::Excluded, 10, 10 }));
}

}
}
