#include "desktop/cloudfiles/apply.h"

#include <gtest/gtest.h>

#include "desktop/platform/cloudfiles/cf_result.h"
#include "tests/support/cloud_files_fixture.h"

// Projections carried out on the simulated platform with the real store.
namespace drive {
namespace {

namespace fs = std::filesystem;
using Call = SimCloudFiles::Call;
using test::CloudFilesFixture;

class ApplyTest : public CloudFilesFixture {
protected:
    // Where the store's changes are now.
    MirrorPosition position()
    {
        auto state = current_state(*m_store).value();
        return MirrorPosition { state.epoch, state.change };
    }
};

TEST_F(ApplyTest, ServiceChangesReachThePlaceholders)
{
    auto files = item(1, root_id(), "files");
    put({ files, file(2, id(1), "a.txt"), file(3, id(1), "gone.txt"), item(4, root_id(), "old") });
    ASSERT_TRUE(attach());
    m_content.set(id(2), "abc");
    ASSERT_TRUE(m_platform->user_read(folder() / "files/a.txt", 0, 3, m_other_process));

    // Renamed and moved, new content, removed; a new pinned file comes hydrated.
    auto renamed = file(2, id(4), "b.txt", 6);
    renamed.revision_id = revision(20);
    put({ renamed, item(4, root_id(), "new") });
    remove_rows({ id(3) });
    put({ file(5, root_id(), "pinned.txt") });
    m_content.set(id(5), "pin");
    ASSERT_TRUE(set_pinned(*m_store, id(5), true));
    project();
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    EXPECT_EQ(tree(), (std::vector<std::string> { "files/", "new/", "new/b.txt", "pinned.txt" }));
    auto b = attributes(folder() / "new/b.txt");
    EXPECT_TRUE(b.in_sync);
    EXPECT_FALSE(b.content_local);
    EXPECT_EQ(b.stamp.size, 6);
    EXPECT_EQ(identity_at(folder() / "new/b.txt"), (FileIdentity { id(2), revision(20), false }));
    EXPECT_TRUE(attributes(folder() / "pinned.txt").content_local);
    EXPECT_EQ(root()->known.find(id(2))->path, "new/b.txt");
    EXPECT_TRUE(root()->token());
}

TEST_F(ApplyTest, APinnedFileWithNewContentIsHydratedAgain)
{
    put({ file(1, root_id(), "a.txt") });
    ASSERT_TRUE(set_pinned(*m_store, id(1), true));
    m_content.set(id(1), "one");
    ASSERT_TRUE(attach());
    ASSERT_TRUE(eventually([&] { return attributes(folder() / "a.txt").content_local; }));
    auto changed = file(1, root_id(), "a.txt", 3);
    changed.revision_id = revision(9);
    put({ changed });
    m_content.set(id(1), "two");
    project();
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    EXPECT_EQ(attributes(folder() / "a.txt").pin, CfPinState::Pinned);
    EXPECT_EQ(test::file_text(folder() / "a.txt"), "two");
}

TEST_F(ApplyTest, AFailedActionResetsTheTokenAndAnUnsafeNameKeepsIt)
{
    ASSERT_TRUE(attach());
    put({ file(1, root_id(), "a:b") });
    project();
    ASSERT_TRUE(root()->token());
    EXPECT_EQ(root()->token(), current_change_token(*m_store).value());
    EXPECT_TRUE(tree().empty());

    m_platform->fail_calls(Call::CreatePlaceholders, hresult_fail);
    put({ file(2, root_id(), "ok.txt") });
    project();
    EXPECT_FALSE(root()->token());
    EXPECT_TRUE(tree().empty());

    // The next projection starts from the disk and the full listing.
    m_platform->clear_faults();
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "ok.txt" }));
    EXPECT_TRUE(root()->token());
}

// An item is shown only where every folder above it can be. A folder the drive cannot hold
// (a name no folder here can have, a loop of parents the service listed, a folder that is
// gone, one the mirror never got) is one problem, and what lies below it is neither shown nor
// another problem; once the folder can be shown, it comes with everything below it.
TEST_F(ApplyTest, AnItemIsShownOnlyWhereEveryFolderAboveItCanBe)
{
    put({ item(1, root_id(), "a:b"), file(2, id(1), "inside.txt"), item(3, id(1), "deeper"), file(4, id(3), "deepest.txt"),
        item(10, id(11), "X"), item(11, id(10), "Y"), file(12, id(10), "in the loop.txt"),
        item(20, root_id(), "binned"), file(21, id(20), "left behind.txt"),
        file(30, id(77), "parent never mirrored.txt"),
        item(40, root_id(), "ok"), file(41, id(40), "fine.txt") });
    remove_rows({ id(20) });
    auto problems = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        for (auto const& problem : m_store->problems().list())
            found.emplace_back(problem.path, problem.message);
        return found;
    };
    ASSERT_TRUE(attach());
    EXPECT_EQ(tree(), (std::vector<std::string> { "ok/", "ok/fine.txt" }));
    EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>> { { "X", "folder_cycle" }, { "a:b", "invalid_name" } }));
    EXPECT_EQ(m_store->shown(), position()) << "hidden items are no work left";

    // The service gives the folder a name it can have: it comes with all that lies below it,
    // although none of that changed.
    put({ item(1, root_id(), "a-b") });
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "a-b/", "a-b/deeper/", "a-b/deeper/deepest.txt", "a-b/inside.txt", "ok/", "ok/fine.txt" }));
    EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>> { { "X", "folder_cycle" } }));

    // And a shown folder that gets such a name leaves the folder with its content.
    put({ item(40, root_id(), "o|k") });
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "a-b/", "a-b/deeper/", "a-b/deeper/deepest.txt", "a-b/inside.txt" }));
    EXPECT_FALSE(root()->known.find(id(41)));
    EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>> { { "X", "folder_cycle" }, { "o|k", "invalid_name" } }));

    // A full projection finds the same.
    new_epoch();
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "a-b/", "a-b/deeper/", "a-b/deeper/deepest.txt", "a-b/inside.txt" }));
    EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>> { { "X", "folder_cycle" }, { "o|k", "invalid_name" } }));
}

// The store's shown() tells the worker how far the folder shows the mirror: it follows a
// projection whose every action succeeded, and stays behind a failed one.
TEST_F(ApplyTest, TheFolderShowsTheStoreUpToTheLastCompleteProjection)
{
    EXPECT_EQ(m_store->shown(), std::nullopt) << "no folder shows it yet";
    put({ file(1, root_id(), "a.txt") });
    ASSERT_TRUE(attach());
    auto shown = position();
    EXPECT_EQ(m_store->shown(), shown);

    m_platform->fail_calls(Call::CreatePlaceholders, hresult_fail);
    put({ file(2, root_id(), "b.txt") });
    project();
    EXPECT_EQ(m_store->shown(), shown);
    m_platform->clear_faults();
    project();
    EXPECT_EQ(m_store->shown(), position());
    // A new listing generation with no new change number is not shown yet.
    new_epoch();
    EXPECT_NE(m_store->shown(), position());
    project();
    EXPECT_EQ(m_store->shown(), position());
    ASSERT_TRUE(m_cloud->detach_sync_root(key()));
    EXPECT_EQ(m_store->shown(), std::nullopt);
}

// The creates of one folder reach the platform together; each entry still fails on its own.
TEST_F(ApplyTest, CreatesInOneFolderSucceedOrFailOneByOne)
{
    ASSERT_TRUE(attach());
    put({ file(1, root_id(), "a.txt"), file(2, root_id(), "a:b"), file(3, root_id(), "c.txt") });
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "a.txt", "c.txt" }));
    EXPECT_TRUE(root()->known.find(id(1)) && root()->known.find(id(3)));
    EXPECT_FALSE(root()->known.find(id(2)));
    EXPECT_EQ(root()->token(), current_change_token(*m_store).value()) << "an unsafe name alone keeps the token";

    // A name the user already has: that one create fails, the others of the folder are made.
    std::ofstream(folder() / "taken.txt") << "mine";
    put({ file(4, root_id(), "d.txt"), file(5, root_id(), "taken.txt"), file(6, root_id(), "f.txt") });
    project();
    EXPECT_EQ(tree(), (std::vector<std::string> { "a.txt", "c.txt", "d.txt", "f.txt", "taken.txt" }));
    EXPECT_EQ(test::file_text(folder() / "taken.txt"), "mine");
    EXPECT_TRUE(root()->known.find(id(4)) && root()->known.find(id(6)));
    EXPECT_FALSE(root()->known.find(id(5)));
    EXPECT_FALSE(root()->token()) << "a failed create starts the next projection from the disk";
}

TEST_F(ApplyTest, TheFirstProjectionKeepsPlaceholdersItFindsOnDisk)
{
    put({ item(1, root_id(), "docs"), file(2, id(1), "a.txt") });
    m_content.set(id(2), "abc");
    ASSERT_TRUE(attach());
    ASSERT_TRUE(m_platform->user_read(folder() / "docs/a.txt", 0, 3, m_other_process));
    ASSERT_TRUE(m_cloud->detach_sync_root(key()));
    ASSERT_TRUE(attach());
    EXPECT_EQ(tree(), (std::vector<std::string> { "docs/", "docs/a.txt" }));
    EXPECT_TRUE(attributes(folder() / "docs/a.txt").content_local);
    EXPECT_EQ(root()->known.size(), 2u);
}

// Removals delete only what the service's copy was: placeholders in sync. A file edited here,
// a link (and what it points at) and the user's own files stay, and so do their folders.
TEST_F(ApplyTest, RemovalsSpareEditsLinksAndPlainFiles)
{
    put({ item(1, root_id(), "f"), file(2, id(1), "a.txt"), file(3, id(1), "edited.txt"), item(4, id(1), "sub"),
        file(5, id(4), "c.txt"), item(6, root_id(), "g"), file(7, id(6), "d.txt") });
    ASSERT_TRUE(attach());
    auto before = m_cloud->counters();
    ASSERT_TRUE(m_platform->user_write(folder() / "f/edited.txt", "mine"));
    ASSERT_TRUE(batch_done(before.batches));
    fs::create_directories(m_data / "outside");
    std::ofstream(m_data / "outside/keep.txt") << "keep";
    fs::create_symlink(m_data / "outside", folder() / "g/link");
    std::ofstream(folder() / "g/plain.txt") << "plain";
    remove_rows({ id(1), id(2), id(3), id(4), id(5), id(6), id(7) });
    auto projection = build_projection(*m_store, root()->token(), root()->known);
    ASSERT_TRUE(projection);
    for (auto const& action : projection->actions)
        (void)apply_action(*m_cloud, *root(), action);
    EXPECT_EQ(tree(), (std::vector<std::string> { "f/", "f/edited.txt", "g/", "g/link", "g/plain.txt" }));
    EXPECT_EQ(test::file_text(folder() / "f/edited.txt"), "mine");
    EXPECT_EQ(test::file_text(m_data / "outside/keep.txt"), "keep");
}

TEST_F(ApplyTest, AMoveNeverReplacesAnotherFile)
{
    put({ file(1, root_id(), "a.txt") });
    ASSERT_TRUE(attach());
    std::ofstream(folder() / "b.txt") << "the user's";
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    put({ file(1, root_id(), "b.txt") });
    auto done = apply_action(*m_cloud, *root(), actions::Move { "a.txt", "b.txt" });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "move");
    EXPECT_EQ(test::file_text(folder() / "b.txt"), "the user's");
    EXPECT_TRUE(fs::exists(folder() / "a.txt"));
    EXPECT_EQ(root()->known.find(id(1))->path, "a.txt");
}

// A pending file written again after its content was handed to the store: the projection must
// neither mark it in sync nor drop its content; its next settle hands the new content over.
TEST_F(ApplyTest, ContentWrittenAfterStagingIsNeverLost)
{
    put({ file(1, root_id(), "a.txt") });
    ASSERT_TRUE(attach());
    ASSERT_TRUE(m_platform->user_write(folder() / "a.txt", "first edit"));
    ASSERT_TRUE(eventually([&] {
        auto identity = identity_at(folder() / "a.txt");
        return identity && identity->pending;
    }));
    ASSERT_TRUE(m_cloud->wait_for_jobs());
    // Written again; the watcher has not reported it yet.
    std::ofstream(folder() / "a.txt", std::ios::trunc) << "second edit, longer";
    auto pending = identity_at(folder() / "a.txt").value();

    // The upload of the first edit finished.
    finish_writes(id(1), pending.revision);
    auto marked = apply_action(*m_cloud, *root(), actions::MarkInSync { DesiredEntry { entry_for(*m_store, id(1)).value().value(), "a.txt" } });
    EXPECT_FALSE(marked);
    finish_writes(id(1), revision(77));
    auto updated = apply_action(*m_cloud, *root(), actions::Update { DesiredEntry { entry_for(*m_store, id(1)).value().value(), "a.txt" }, false });
    EXPECT_FALSE(updated);
    EXPECT_EQ(test::file_text(folder() / "a.txt"), "second edit, longer");
    EXPECT_FALSE(attributes(folder() / "a.txt").in_sync);

    auto before = m_cloud->counters();
    m_platform->report({ folder() / "a.txt" });
    ASSERT_TRUE(batch_done(before.batches));
    auto entry = entry_for(*m_store, id(1)).value().value();
    EXPECT_FALSE(entry.synced);
    EXPECT_EQ(entry.size, int64_t(std::string("second edit, longer").size()));
    EXPECT_EQ(test::file_text(folder() / "a.txt"), "second edit, longer");
}

}
}
