/*
 * Checks the planner on hand-written desired entries and known maps, and the builder against the
 * fixture's store. The plan tests compare whole action vectors, so the order of the actions counts
 * as much as their content. The build tests put rows into the store, build, and may pass the first
 * build's token into the next; building carries nothing out, so they set m_known by hand to what
 * the disk would hold by then. The helpers keep both sides in step: with default arguments, the
 * same number means the same item at the same revision.
 */
#include "desktop/cloudfiles/projection.h"

#include <gtest/gtest.h>

#include "desktop/cloudfiles/store_paths.h"
#include "tests/support/cloud_files_fixture.h"

namespace drive {
namespace {

using test::CloudFilesFixture;

// Only the last byte comes from n, so numbers 256 apart give the same id.
Uuid id(int n)
{
    Uuid value;
    value.bytes[0] = 0x20;
    value.bytes[15] = uint8_t(n);
    return value;
}
// Revisions lie 100 above the ids: rev(1) is id(101), which no item numbered below 100 shares.
Uuid rev(int n) { return id(100 + n); }

// A file without a given revision gets rev(n), as in knew, so the pair needs no content update. A
// folder gets none, even when one is passed.
DesiredEntry want(int n, std::string path, NodeKind kind = NodeKind::File, std::optional<Uuid> revision = std::nullopt)
{
    StreamEntry entry;
    entry.id = id(n);
    // The last part of the path: "b/n/y" gives "y". Without a slash rfind returns npos, and adding
    // 1 wraps to 0, so the whole path is the name.
    entry.name = std::string(path.substr(path.rfind('/') + 1));
    entry.kind = kind;
    entry.revision_id = kind == NodeKind::File ? revision.value_or(rev(n)) : std::optional<Uuid>();
    return DesiredEntry { entry, std::move(path) };
}

// The default is a file in sync at rev(n) with no upload pending; tests name only what differs
// from that.
KnownEntry knew(std::string path, int n, bool is_dir = false, bool in_sync = true, std::optional<Uuid> revision = std::nullopt,
    bool pending = false)
{
    return KnownEntry { std::move(path), FileIdentity { id(n), is_dir ? std::nullopt : std::optional(revision.value_or(rev(n))), pending },
        is_dir, in_sync, std::nullopt };
}

TEST(PlanProjection, FolderMovesCarryTheirContentAndNewFoldersComeFirst)
{
    // The folder "a" became "b" on the service; "a/x" is unchanged inside it, "a/y" moved into a
    // new folder "b/n".
    std::vector<DesiredEntry> desired { want(1, "b", NodeKind::Folder), want(2, "b/x"), want(4, "b/n", NodeKind::Folder),
        want(3, "b/n/y") };
    KnownMap known { { id(1), knew("a", 1, true) }, { id(2), knew("a/x", 2) }, { id(3), knew("a/y", 3) } };
    auto actions = plan_projection(desired, {}, known);
    // "a/x" needs no action: the folder's move already puts it at "b/x". For the same reason "a/y"
    // is at "b/y" when its own move runs, and that move must wait until "b/n" exists.
    std::vector<ProjectionAction> expected { actions::Move { "a", "b" }, actions::Create { want(4, "b/n", NodeKind::Folder) },
        actions::Move { "b/y", "b/n/y" } };
    EXPECT_EQ(actions, expected);
}

TEST(PlanProjection, RemovalsOnlyInSyncDeepestFirst)
{
    KnownMap known { { id(1), knew("f", 1, true) }, { id(2), knew("f/x", 2) }, { id(3), knew("edited", 3, false, false) } };
    // id(9) is not known, so there is nothing to remove for it. "edited" is out of sync and stays,
    // since removing it would lose local work.
    auto actions = plan_projection({}, { id(1), id(2), id(3), id(9) }, known);
    std::vector<ProjectionAction> expected { actions::Remove { "f/x" }, actions::Remove { "f" } };
    EXPECT_EQ(actions, expected);
}

// One file stays at its path, so only the content rules decide. The known revision is rev(1) in
// each case; `agree` chooses whether the store has that one too or rev(50).
TEST(PlanProjection, ContentRows)
{
    struct Case {
        char const* name;
        bool in_sync;
        bool pending;
        bool synced;
        bool error;
        bool agree;
        bool pinned;
        std::optional<ProjectionAction> action; // filled below
    };
    // Builds both the planner's input and the entry inside the expected action, since actions
    // compare the whole entry.
    auto entry_for = [](Case const& c) {
        auto desired = want(1, "f", NodeKind::File, c.agree ? rev(1) : rev(50));
        desired.entry.synced = c.synced;
        desired.entry.pinned = c.pinned;
        if (c.error)
            desired.entry.error = ErrorKind::Failed;
        return desired;
    };
    std::vector<Case> cases {
        { "in sync, same revision", true, false, true, false, true, false, {} },
        { "in sync, new revision", true, false, true, false, false, false, {} },
        { "in sync, new revision, pinned", true, false, true, false, false, true, {} },
        { "edited locally", false, false, true, false, false, false, {} },
        { "pending, write queued", false, true, false, false, true, false, {} },
        { "pending, write failed", false, true, true, true, true, false, {} },
        { "pending, uploaded as this revision", false, true, true, false, true, false, {} },
        { "pending, uploaded as another revision", false, true, true, false, false, true, {} },
    };
    // The actions are filled in by row index, so adding or moving a row above means adjusting
    // these. Rows left without one expect an empty plan. Row 7 is pinned like row 2 but expects no
    // repin, because its known state is pending and not in sync.
    cases[1].action = actions::Update { entry_for(cases[1]), false };
    cases[2].action = actions::Update { entry_for(cases[2]), true };
    cases[6].action = actions::MarkInSync { entry_for(cases[6]) };
    cases[7].action = actions::Update { entry_for(cases[7]), false };
    for (auto const& c : cases) {
        KnownMap known { { id(1), knew("f", 1, false, c.in_sync, rev(1), c.pending) } };
        auto actions = plan_projection({ entry_for(c) }, {}, known);
        std::vector<ProjectionAction> expected;
        if (c.action)
            expected.push_back(*c.action);
        EXPECT_EQ(actions, expected) << c.name;
    }
}

TEST(PlanProjection, RenamesWithNewContentAndCaseOnlyRenames)
{
    auto renamed = want(1, "new name.txt", NodeKind::File, rev(7));
    KnownMap known { { id(1), knew("old.txt", 1) }, { id(2), knew("readme", 2) }, { id(3), knew("local", 3, false, false) } };
    // "local" is out of sync and still moves: local edits hold back removals and content updates,
    // not moves. At equal depth the first bytes decide: "R" is 0x52, "m" 0x6D and "n" 0x6E.
    auto actions = plan_projection({ renamed, want(2, "README"), want(3, "moved") }, {}, known);
    // Placements by depth, then by the new path's bytes.
    std::vector<ProjectionAction> expected { actions::Move { "readme", "README" }, actions::Move { "local", "moved" },
        actions::Move { "old.txt", "new name.txt" }, actions::Update { renamed, false } };
    EXPECT_EQ(actions, expected);
}

class BuildProjection : public CloudFilesFixture {
protected:
    KnownEntries m_known;

    // A failed build is reported and gives an empty projection, so the test goes on to its own
    // checks.
    Projection build(std::optional<std::string> const& since)
    {
        auto built = build_projection(*m_store, since, m_known);
        EXPECT_TRUE(built) << built.error().to_string();
        return built.value_or(Projection {});
    }
    // Keeps the order of the actions, so comparing the result also checks that folders come before
    // their content.
    static std::vector<std::string> creations(Projection const& projection)
    {
        std::vector<std::string> paths;
        for (auto const& action : projection.actions) {
            if (auto const* create = std::get_if<actions::Create>(&action))
                paths.push_back(create->entry.path);
        }
        return paths;
    }
};

TEST_F(BuildProjection, WithoutAUsableTokenEverythingIsListed)
{
    put({ item(1, root_id(), "docs"), file(2, id(1), "a.txt"), file(3, root_id(), "b.txt") });
    // Item 9 has no row in the store, so a full listing has to treat it as removed. Item 3 matches
    // its row and must cause no action.
    m_known.replace({ { id(9), KnownEntry { "gone", FileIdentity { id(9), std::nullopt, false }, false, true, std::nullopt } },
        { id(3), KnownEntry { "b.txt", FileIdentity { id(3), revision(3), false }, false, true, std::nullopt } } });
    auto first = build(std::nullopt);
    EXPECT_TRUE(first.full);
    EXPECT_EQ(creations(first), (std::vector<std::string> { "docs", "docs/a.txt" }));
    ASSERT_EQ(first.actions.size(), 3u);
    EXPECT_EQ(first.actions[0], ProjectionAction(actions::Remove { "gone" }));

    // Another listing generation: the same as no token at all.
    new_epoch();
    // m_known was not changed after the first build, so the same creations are due again.
    auto other_epoch = build(first.token);
    EXPECT_TRUE(other_epoch.full);
    EXPECT_EQ(creations(other_epoch), creations(first));
}

TEST_F(BuildProjection, ChangesOnceEachWithTheirLatestStateAndPathsFromTheStore)
{
    put({ item(1, root_id(), "docs"), file(2, id(1), "a.txt") });
    auto first = build(std::nullopt);
    m_known.replace({ { id(1), KnownEntry { "docs", FileIdentity { id(1), std::nullopt, false }, true, true, std::nullopt } },
        { id(2), KnownEntry { "docs/a.txt", FileIdentity { id(2), revision(2), false }, false, true, std::nullopt } } });
    // Two changes to one item since the token must give a single move to the latest name; "b.txt"
    // may not appear in the plan.
    put({ file(2, id(1), "b.txt") });
    put({ file(2, id(1), "c.txt") });
    // A row whose parent is missing has no place in the folder (and not the top of it).
    put({ file(3, id(77), "orphan.txt") });
    auto next = build(first.token);
    EXPECT_FALSE(next.full);
    std::vector<ProjectionAction> expected { actions::Move { "docs/a.txt", "docs/c.txt" } };
    EXPECT_EQ(next.actions, expected);
    EXPECT_EQ(stream_node_path(*m_store, id(2)).value(), "docs/c.txt");
    // An empty path is the answer both for the root and for an id the store lacks, so callers must
    // check for the root themselves.
    EXPECT_EQ(stream_node_path(*m_store, root_id()).value(), "");
    EXPECT_EQ(stream_node_path(*m_store, id(99)).value(), "");
}

TEST_F(BuildProjection, DeepChainsStopAtTheLimitAndAreNeverCut)
{
    std::vector<StreamItem> chain;
    Uuid parent = root_id();
    // Each folder is the parent of the next, so item n has a path of n names.
    for (int n = 1; n <= 4100; ++n) {
        chain.push_back(item(n, parent, "d"));
        parent = id(n);
    }
    put(chain);
    auto projection = build(std::nullopt);
    auto paths = creations(projection);
    ASSERT_EQ(paths.size(), 4096u);
    EXPECT_EQ(paths.back(), stream_node_path(*m_store, id(4096)).value());
    // path_depth counts the separators: 4096 names have 4095 between them.
    EXPECT_EQ(path_depth(paths.back()), 4095u);
    // The first item past the limit is the one problem; what lies below it is hidden with it.
    EXPECT_FALSE(stream_node_path(*m_store, id(4097)));
    auto problems = m_store->problems().list();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].node, id(4097));
    EXPECT_EQ(problems[0].message, problem_path_too_long);
    EXPECT_EQ(path_depth(problems[0].path), 4096u);
}

}
}
