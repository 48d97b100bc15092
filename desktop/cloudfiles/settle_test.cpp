/*
 * Runs local changes through settling and compares the outcome in the store, in the placeholder's
 * attributes and identity, and in the stage folder. A test with drive content puts the items first
 * and attaches the root afterwards, then changes files below folder() as a user would. The settle
 * helper then runs settle_path, a projection and a wait for jobs, in that order, so the checks see
 * a finished state. The deferral test calls settle_path directly instead, because it watches the
 * retry job itself. The decision table needs neither fixture nor disk.
 */
#include "desktop/cloudfiles/settle.h"

#include <gtest/gtest.h>

#include "desktop/platform/cloudfiles/cf_result.h"
#include "tests/support/cloud_files_fixture.h"

// Local changes settled into the store, on the simulated platform with the real store.
namespace drive {
namespace {

namespace fs = std::filesystem;
using Call = SimCloudFiles::Call;
using test::CloudFilesFixture;

class SettleTest : public CloudFilesFixture {
protected:
    // Settles like a watch batch: the path, then a projection.
    void settle(fs::path const& path)
    {
        settle_path(*m_cloud, *root(), path);
        project();
        // Pins are carried out by jobs, so a check made before they end would race with them. A
        // failed assertion here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(m_cloud->wait_for_jobs());
    }
    void write(fs::path const& path, std::string const& bytes)
    {
        // An output stream does not create missing folders.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // Back-dated after the stream has closed, since writing renews the time. An hour is far
        // past a quiet time of seconds, so the file counts as finished.
        set_mtime(path, std::chrono::system_clock::now() - std::chrono::hours(1));
    }
    size_t staged_files()
    {
        auto stage = m_store->stage();
        // Iterating a missing folder would throw; before anything is staged the count is simply 0.
        if (!fs::exists(stage))
            return 0;
        return size_t(std::distance(fs::directory_iterator(stage), fs::directory_iterator()));
    }
};

TEST(SettleDecision, Rules)
{
    // The two identities differ only in the last flag, which marks an upload still waiting.
    FileIdentity placeholder { Uuid::nil(), std::nullopt, false };
    FileIdentity pending { Uuid::nil(), std::nullopt, true };
    struct Case {
        SettleRecord record;
        SettleKind kind;
    };
    // Flags in each row are is_dir, in_sync and changed_since_staged. The folder row skips
    // although it is not in sync, and the two pending rows differ only in the last flag, which
    // turns Skip into Update.
    Case const cases[] = {
        { { "a/desktop.ini", std::nullopt, false, false, false }, SettleKind::Skip },
        { { ".tarvikdrive-part", std::nullopt, false, false, false }, SettleKind::Skip },
        { { "a/new.txt", std::nullopt, false, false, false }, SettleKind::Create },
        { { "a/new", std::nullopt, true, false, false }, SettleKind::Create },
        { { "a/folder", placeholder, true, false, false }, SettleKind::Skip },
        { { "a/in sync", placeholder, false, true, false }, SettleKind::Skip },
        { { "a/pending", pending, false, false, false }, SettleKind::Skip },
        { { "a/pending, written since", pending, false, false, true }, SettleKind::Update },
        { { "a/edited", placeholder, false, false, false }, SettleKind::Update },
    };
    for (auto const& item : cases)
        EXPECT_EQ(settle_decision(item.record).kind, item.kind) << item.record.path;
}

TEST_F(SettleTest, ANewFolderBecomesAnItemWithEverythingInIt)
{
    ASSERT_TRUE(attach());
    write(folder() / "new/a.txt", "aaa");
    write(folder() / "new/deeper/b.txt", "bb");
    // An ignored name has to be skipped during the descent into a new folder as well, not just
    // when it is settled by itself.
    write(folder() / "new/desktop.ini", "x");
    // Only the top folder is named; both files and the deeper folder must be found from it.
    settle(folder() / "new");
    auto folder_new = live_named("new");
    auto deeper = live_named("deeper");
    auto a = live_named("a.txt");
    auto b = live_named("b.txt");
    ASSERT_TRUE(folder_new && deeper && a && b);
    EXPECT_FALSE(live_named("desktop.ini"));
    EXPECT_EQ(deeper->parent_id, folder_new->id);
    EXPECT_EQ(b->parent_id, deeper->id);
    EXPECT_EQ(a->size, 3);
    auto folder_attributes = attributes(folder() / "new");
    EXPECT_TRUE(folder_attributes.placeholder && folder_attributes.in_sync);
    auto file_attributes = attributes(folder() / "new/a.txt");
    EXPECT_TRUE(file_attributes.placeholder);
    // The file's content still waits for its upload, while the folder has no content to wait for
    // and is in sync at once.
    EXPECT_FALSE(file_attributes.in_sync);
    auto identity = identity_at(folder() / "new/a.txt").value();
    EXPECT_EQ(identity.node_id, a->id);
    EXPECT_TRUE(identity.pending);
    // The staged copies went to the store; nothing is left in the temporary folder.
    EXPECT_EQ(staged_files(), 2u);
    EXPECT_TRUE(fs::is_empty(temp_folder()));
    // Turning the file into a placeholder must keep the bytes that are on the disk.
    EXPECT_EQ(test::file_text(folder() / "new/a.txt"), "aaa");
}

TEST_F(SettleTest, PathsTheStoreCannotPlaceStayAsTheyAre)
{
    ASSERT_TRUE(attach());
    // The parent folder is never settled here, so the store has no item to put this file under.
    write(folder() / "plain folder/inside.txt", "x");
    // The target lies outside the root; following the link would copy a foreign file into the
    // drive.
    fs::create_symlink("/etc/passwd", folder() / "link");
    settle(folder() / "plain folder/inside.txt");
    settle(folder() / "link");
    // Nothing was written under this name, so the path is both ignored and absent.
    settle(folder() / "desktop.ini");
    EXPECT_TRUE(live_items().empty());
    EXPECT_FALSE(info(folder() / "plain folder/inside.txt"));
}

TEST_F(SettleTest, AnEditedPlaceholderHandsItsContentOverOnce)
{
    put({ file(1, root_id(), "a.txt") });
    ASSERT_TRUE(attach());
    ASSERT_TRUE(m_platform->user_write(folder() / "a.txt", "edited"));
    // The edit set a fresh write time, which could defer the settle.
    set_mtime(folder() / "a.txt", std::chrono::system_clock::now() - std::chrono::hours(1));
    settle(folder() / "a.txt");
    auto entry = entry_for(*m_store, id(1)).value().value();
    EXPECT_FALSE(entry.synced);
    EXPECT_EQ(entry.size, 6);
    auto identity = identity_at(folder() / "a.txt").value();
    EXPECT_TRUE(identity.pending);
    // The placeholder must name the revision the store just made for the 6 bytes of "edited".
    EXPECT_EQ(identity.revision, entry.revision_id);
    EXPECT_FALSE(attributes(folder() / "a.txt").in_sync);
    // Pending and unchanged: nothing more to hand over.
    auto staged = staged_files();
    settle(folder() / "a.txt");
    EXPECT_EQ(staged_files(), staged);
    // An equal revision shows that no second update was recorded, which the number of staged files
    // alone might not reveal.
    EXPECT_EQ(entry_for(*m_store, id(1)).value().value().revision_id, entry.revision_id);
}

// Changes only the quiet time, to 2 s, and keeps the fixture's other timings, so that a file
// written just now is deferred.
class DeferredSettles : public SettleTest {
protected:
    CloudFilesTimings timings() const override
    {
        auto timings = SettleTest::timings();
        timings.settle_quiet = std::chrono::seconds(2);
        return timings;
    }
};

TEST_F(DeferredSettles, AFileStillBeingWrittenIsSettledOnceQuiet)
{
    ASSERT_TRUE(attach());
    auto path = folder() / "copying.bin";
    std::ofstream(path) << "part";
    // Jobs are counted from here, so the check below sees only what this settle starts.
    auto retries = m_cloud->jobs().started("cloudfiles-settle");
    settle_path(*m_cloud, *root(), path);
    EXPECT_EQ(m_cloud->jobs().started("cloudfiles-settle"), retries + 1);
    EXPECT_FALSE(live_named("copying.bin"));
    // Quiet since: the retry settles it.
    set_mtime(path, std::chrono::system_clock::now() - std::chrono::seconds(10));
    // The write time now lies 10 s back, more than the 2 s of quiet. The retry runs in its own
    // job, hence the polling.
    ASSERT_TRUE(eventually([&] { return live_named("copying.bin").has_value(); }));
    // Lets the retry end before the job count is read again below.
    ASSERT_TRUE(m_cloud->wait_for_jobs());

    // A last-write time in the future does not wait.
    auto future = folder() / "future.bin";
    std::ofstream(future) << "later";
    set_mtime(future, std::chrono::system_clock::now() + std::chrono::hours(1));
    retries = m_cloud->jobs().started("cloudfiles-settle");
    // The file's age is about minus one hour, which is also less than 2 s; comparing the age alone
    // would put the file off until the clock caught up.
    settle_path(*m_cloud, *root(), future);
    EXPECT_EQ(m_cloud->jobs().started("cloudfiles-settle"), retries);
    EXPECT_TRUE(live_named("future.bin"));
}

TEST_F(SettleTest, PinningHydratesAndUnpinningFreesTheSpace)
{
    put({ file(1, root_id(), "a.txt") });
    // The content a hydration of this file is served with.
    m_content.set(id(1), "abc");
    ASSERT_TRUE(attach());
    auto path = folder() / "a.txt";
    ASSERT_TRUE(m_platform->user_pin(path, CfPinState::Pinned));
    settle(path);
    EXPECT_TRUE(is_pinned(*m_store, id(1)).value());
    EXPECT_TRUE(attributes(path).content_local);
    // Pinned already in the store: nothing more happens.
    auto hydrations = m_cloud->jobs().started("cloudfiles-hydrate");
    settle(path);
    EXPECT_EQ(m_cloud->jobs().started("cloudfiles-hydrate"), hydrations);

    ASSERT_TRUE(m_platform->user_pin(path, CfPinState::Unpinned));
    settle(path);
    EXPECT_FALSE(is_pinned(*m_store, id(1)).value());
    EXPECT_FALSE(attributes(path).content_local);
    // Unpinning dropped only the local copy; a read by another process brings the three bytes
    // back.
    EXPECT_EQ(m_platform->user_read(path, 0, 3, m_other_process).value(), "abc");
}

TEST_F(SettleTest, AFailedConvertIsFinishedAgainstTheItemAlreadyMade)
{
    ASSERT_TRUE(attach());
    write(folder() / "new.txt", "content");
    // The fault stays until clear_faults, so the item is made in the store but the file remains a
    // plain one.
    m_platform->fail_calls(Call::ConvertToPlaceholder, hresult_fail);
    settle(folder() / "new.txt");
    auto made = live_named("new.txt");
    ASSERT_TRUE(made);
    EXPECT_FALSE(info(folder() / "new.txt"));

    m_platform->clear_faults();
    // The file still has no identity and is therefore decided as Create again; the item already at
    // its path has to be taken up instead of a second one being made.
    settle(folder() / "new.txt");
    EXPECT_EQ(live_items().size(), 1u);
    auto identity = identity_at(folder() / "new.txt");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->node_id, made->id);
    EXPECT_TRUE(identity->pending);
}

TEST_F(SettleTest, ANewFileInAFolderDifferingOnlyInCaseWaitsForItsOwnFolder)
{
    put({ item(1, root_id(), "Docs") });
    ASSERT_TRUE(attach());
    write(folder() / "docs/y.txt", "y");
    // "docs" has no item yet, and "Docs" must not be taken for it although the two match when case
    // is ignored.
    settle(folder() / "docs/y.txt");
    EXPECT_FALSE(live_named("y.txt"));
    settle(folder() / "docs");
    auto docs = live_named("docs");
    auto y = live_named("y.txt");
    ASSERT_TRUE(docs && y);
    EXPECT_EQ(y->parent_id, docs->id);
    // The file sits under the lower-case folder, and "Docs" stays empty.
    EXPECT_EQ(tree(), (std::vector<std::string> { "Docs/", "docs/", "docs/y.txt" }));
}

TEST_F(SettleTest, EvictionReachesOnlyTheNodeItNames)
{
    put({ item(1, root_id(), "docs"), file(2, id(1), "a.txt"), file(3, root_id(), "b.txt") });
    m_content.set(id(2), "aaa");
    m_content.set(id(3), "bbb");
    ASSERT_TRUE(attach());
    // Reading hydrates both files, so that there is local content to evict.
    for (auto const* name : { "docs/a.txt", "b.txt" })
        ASSERT_TRUE(m_platform->user_read(folder() / name, 0, 3, m_other_process));
    // Evicting "docs" must not reach b.txt through this link.
    fs::create_symlink(folder() / "b.txt", folder() / "docs/link");

    struct Case {
        std::optional<std::string> node;
        char const* error;
    };
    // One text is no UUID; the other is well formed but names no item in the store.
    Case const refused[] = {
        { "not a uuid", "path" },
        { id(99).to_string(), "path" },
    };
    for (auto const& item : refused) {
        auto evicted = evict_subtree(*m_cloud, key(), item.node);
        ASSERT_FALSE(evicted);
        EXPECT_EQ(evicted.error().message(), item.error);
    }
    EXPECT_EQ(evict_subtree(*m_cloud, "other", std::nullopt).error().message(), "unknown_domain");
    // A refused node must not fall back to the root's folder, which would have emptied this file.
    EXPECT_TRUE(attributes(folder() / "b.txt").content_local);

    ASSERT_TRUE(evict_subtree(*m_cloud, key(), id(1).to_string()));
    EXPECT_FALSE(attributes(folder() / "docs/a.txt").content_local);
    EXPECT_TRUE(attributes(folder() / "b.txt").content_local);
    // Without a node the whole root is evicted.
    ASSERT_TRUE(evict_subtree(*m_cloud, key(), std::nullopt));
    EXPECT_FALSE(attributes(folder() / "b.txt").content_local);
    EXPECT_EQ(node_local_path(*m_cloud, key(), root_id().to_string()).value().second, folder());
}

}
}
