/*
 * Drives the overlay through its public calls: the tests install tables, take the pending changes
 * and compare both the delivered batch and the states that can be read afterwards. Since
 * wait_changes empties what is pending, many steps call it once just to discard earlier signals
 * before the step under test. A call that finds something also sleeps for the batch pause, while
 * nothing_pending returns at once when there is nothing. The last two tests add threads.
 */
#include "core/overlay/overlay.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace drive {

namespace {

using namespace std::chrono_literals;
using State = OverlayState;

Uuid id_of(uint8_t n)
{
    Uuid id;
    id.bytes[15] = n;
    return id;
}

// Every listed path becomes known; one without a state gets no explicit one, so it reads as Synced
// unless something below it ranks higher.
PathStates table_with(std::vector<std::pair<std::string, std::optional<State>>> const& entries)
{
    PathStates table;
    for (auto const& [path, state] : entries) {
        table.known().insert_or_assign(path, KnownPath {});
        if (state)
            table.set_state(path, *state);
    }
    return table;
}

// Nothing is pending: returns at once.
bool nothing_pending(Overlay& overlay)
{
    return !overlay.wait_changes(0ms).has_value();
}

}

TEST(Overlay, NestedRootsResolveToTheInnermost)
{
    Overlay overlay;
    // The outer root sorts after the inner one, so only the folder length decides.
    overlay.add_root(id_of(2), "/home/u/Drive");
    overlay.add_root(id_of(1), "/home/u/Drive/Team");
    // The error on "Team" is stored in the outer table, where it raises the outer folder to Error
    // but stays invisible at the inner root's own path.
    overlay.apply_plan(id_of(2), table_with({ { "Team", State::Error }, { "x", std::nullopt } }));
    overlay.apply_plan(id_of(1), table_with({ { "doc", State::Syncing } }));

    struct Case {
        std::string_view path;
        std::optional<State> expected;
    };
    Case cases[] = {
        { "/home/u/Drive/Team", State::Syncing }, // the inner root's own table, not the outer "Team" error
        { "/home/u/Drive/Team/doc", State::Syncing },
        { "/home/u/Drive/Team/x", std::nullopt }, // known only in the outer root
        { "/home/u/Drive/x", State::Synced },
        { "/home/u/Drive", State::Error },
        { "/home/u/Drive/Teamwork", std::nullopt },
        { "/home/u", std::nullopt },
        { "/home/u/Drive/../Drive/x", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(overlay.state_of(c.path), c.expected) << c.path;
    EXPECT_EQ(overlay.roots(), (std::vector<std::string> { "/home/u/Drive/Team", "/home/u/Drive" }));

    // Two roots on one folder: the later namespace wins.
    overlay.add_root(id_of(3), "/home/u/Drive/Team/");
    // The new root starts with an empty table, and the older root's entry for "doc" is not
    // consulted.
    EXPECT_EQ(overlay.state_of("/home/u/Drive/Team/doc"), std::nullopt);
}

TEST(Overlay, RootChangesAreSignalledOnlyWhenSomethingChanged)
{
    Overlay overlay;
    // Removing or clearing what is not there must leave the roots flag unset.
    overlay.remove_root(id_of(1));
    overlay.clear();
    EXPECT_TRUE(nothing_pending(overlay));

    overlay.add_root(id_of(1), "/d/One");
    auto changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    EXPECT_EQ(*changes, (OverlayChanges { {}, true, false }));

    // The same folder (component-wise) keeps the table and signals nothing.
    overlay.apply_plan(id_of(1), table_with({ { "f", State::Error } }));
    // Takes the changes of the plan, so that anything pending afterwards could only come from the
    // repeated add_root.
    overlay.wait_changes(1s);
    overlay.add_root(id_of(1), "/d//One/");
    EXPECT_TRUE(nothing_pending(overlay));
    EXPECT_EQ(overlay.state_of("/d/One/f"), State::Error);

    // Another folder drops the table.
    overlay.add_root(id_of(1), "/d/Two");
    EXPECT_EQ(overlay.state_of("/d/Two/f"), std::nullopt);
    // A root folder reads as Synced even while its table is empty.
    EXPECT_EQ(overlay.state_of("/d/Two"), State::Synced);
    overlay.remove_root(id_of(1));
    EXPECT_EQ(overlay.state_of("/d/Two"), std::nullopt);
    // The replacement and the removal set the same flag, so one wait takes both and the next finds
    // nothing.
    changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    EXPECT_TRUE(changes->roots_changed);
    EXPECT_TRUE(nothing_pending(overlay));

    // Calls for a namespace without a root do nothing.
    overlay.apply_plan(id_of(9), table_with({ { "f", State::Error } }));
    overlay.record_issue(id_of(9), "f", State::Error, {});
    EXPECT_TRUE(nothing_pending(overlay));
}

TEST(Overlay, ApplyPlanQueuesChangedPathsOrAReset)
{
    Overlay overlay;
    overlay.add_root(id_of(1), "/d/Drive");
    // Only "a/b" has an explicit state. It raises "a" and the root to Syncing, and "c" becomes
    // Synced, which makes four changed paths.
    overlay.apply_plan(id_of(1), table_with({ { "a", std::nullopt }, { "a/b", State::Syncing }, { "c", std::nullopt } }));
    auto changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->changed_paths, (std::vector<std::string> { "/d/Drive", "/d/Drive/a", "/d/Drive/a/b", "/d/Drive/c" }));
    // Still set by add_root, whose signal had not been taken before the plan arrived.
    EXPECT_TRUE(changes->roots_changed);
    EXPECT_FALSE(changes->needs_reset);

    // The same plan again publishes nothing.
    overlay.apply_plan(id_of(1), table_with({ { "a", std::nullopt }, { "a/b", State::Syncing }, { "c", std::nullopt } }));
    EXPECT_TRUE(nothing_pending(overlay));

    // New excluded folders: every path may have changed.
    auto excluded = table_with({ { "a", std::nullopt }, { "a/b", State::Syncing }, { "c", std::nullopt } });
    // The known paths and states stay as they were, so the excluded folder alone causes the reset.
    excluded.excluded_folders().insert("c");
    overlay.apply_plan(id_of(1), std::move(excluded));
    changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    EXPECT_EQ(*changes, (OverlayChanges { {}, false, true }));
    EXPECT_EQ(overlay.state_of("/d/Drive/c"), State::Excluded);
}

TEST(Overlay, PendingPathsBeyond512BecomeOneReset)
{
    // Gives `count` files plus the folder "dir", so `count` + 1 known paths, and one more with
    // `extra`.
    auto plan_of = [](size_t count, bool extra = false) {
        std::vector<std::pair<std::string, std::optional<State>>> entries = { { "dir", std::nullopt } };
        for (size_t i = 0; i < count; ++i)
            entries.emplace_back("dir/f" + std::to_string(i), std::nullopt);
        if (extra)
            entries.emplace_back("dir/extra", std::nullopt);
        return table_with(entries);
    };
    Overlay overlay;
    overlay.add_root(id_of(1), "/d");
    overlay.add_root(id_of(2), "/e");
    overlay.add_root(id_of(3), "/f");
    // Takes the roots flag, which would otherwise appear in the exact comparisons below.
    overlay.wait_changes(1s);

    // 511 new files and their new folder: exactly 512 pending paths are delivered.
    overlay.apply_plan(id_of(1), plan_of(511));
    auto changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    // The root folder is not among them, as it was Synced with an empty table and remains so.
    EXPECT_EQ(changes->changed_paths.size(), 512u);
    EXPECT_EQ(changes->changed_paths.front(), "/d/dir");
    EXPECT_FALSE(changes->needs_reset);

    // 512 pending from one root, then a single new path from another: the 513th resets.
    overlay.apply_plan(id_of(2), plan_of(511));
    // Compared with the plan already in place, only "dir/extra" is new, so this adds one path to
    // the 512 waiting from "/e".
    overlay.apply_plan(id_of(1), plan_of(511, true));
    changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    EXPECT_EQ(*changes, (OverlayChanges { {}, false, true }));

    // 513 changes in one plan reset as well.
    overlay.apply_plan(id_of(3), plan_of(512));
    changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    EXPECT_EQ(*changes, (OverlayChanges { {}, false, true }));
    EXPECT_TRUE(nothing_pending(overlay));
    // Only the list of changes was given up; the table itself was installed in full.
    EXPECT_EQ(overlay.state_of("/f/dir/f511"), State::Synced);
}

TEST(Overlay, RecordIssueAppliesTheIndexChangesFirst)
{
    Overlay overlay;
    overlay.add_root(id_of(1), "/d");
    overlay.apply_plan(id_of(1), table_with({ { "a", std::nullopt }, { "a/old", State::Syncing }, { "b", std::nullopt } }));
    overlay.wait_changes(1s);

    // Clearing a path without an explicit state changes nothing.
    overlay.record_issue(id_of(1), "b", std::nullopt, {});
    EXPECT_TRUE(nothing_pending(overlay));

    // A move: the old path leaves the index, the new one arrives as a conflict copy.
    OverlayWriteSet moved;
    moved.index_deletes = { "a/old" };
    moved.index_puts = { OverlayIndexEntry { "a/new", id_of(7), NodeKind::File, id_of(8) } };
    // The call passes no state, so the conflict comes from the entry's conflict_of alone.
    overlay.record_issue(id_of(1), "a/new", std::nullopt, moved);
    EXPECT_EQ(overlay.state_of("/d/a/old"), std::nullopt);
    EXPECT_EQ(overlay.state_of("/d/a/new"), State::Conflict);
    auto changes = overlay.wait_changes(1s);
    ASSERT_TRUE(changes);
    // "a/old" loses its state and "a/new" gains one, while "a" and the root go from Syncing to
    // Conflict.
    EXPECT_EQ(changes->changed_paths, (std::vector<std::string> { "/d", "/d/a", "/d/a/new", "/d/a/old" }));

    // A notice marks an error; clearing it restores the aggregate below.
    overlay.record_issue(id_of(1), "b", State::Error, {});
    EXPECT_EQ(overlay.state_of("/d"), State::Error);
    overlay.record_issue(id_of(1), "b", std::nullopt, {});
    EXPECT_EQ(overlay.state_of("/d/b"), State::Synced);
    // Error outranks Conflict while it is set; once cleared, the conflict on "a/new" is again the
    // highest state below the root.
    EXPECT_EQ(overlay.state_of("/d"), State::Conflict);
}

TEST(Overlay, WaitChangesWakesOnAChangeFromAnotherThread)
{
    Overlay overlay;
    std::thread runner([&] {
        std::this_thread::sleep_for(20ms);
        overlay.add_root(id_of(1), "/d");
        overlay.apply_plan(id_of(1), table_with({ { "x", State::Waiting } }));
    });
    bool roots_changed = false;
    std::vector<std::string> paths;
    // The root signal and the plan's paths may arrive in one batch or in two, so the loop gathers
    // until both paths are there.
    while (paths.size() < 2) {
        auto changes = overlay.wait_changes(5s);
        ASSERT_TRUE(changes);
        roots_changed |= changes->roots_changed;
        paths.insert(paths.end(), changes->changed_paths.begin(), changes->changed_paths.end());
    }
    runner.join();
    EXPECT_TRUE(roots_changed);
    EXPECT_EQ(paths, (std::vector<std::string> { "/d", "/d/x" }));
}

}

namespace drive {

// Three writers, a reader and a waiting consumer use one overlay at the same time. The batches
// depend on timing, so only the final states are checked.
TEST(Overlay, RunnersRelayAndReadersShareTheModel)
{
    Overlay overlay;
    std::atomic<bool> done = false;
    std::vector<std::thread> runners;
    for (uint8_t drive = 1; drive <= 3; ++drive) {
        runners.emplace_back([&overlay, drive] {
            std::string folder = "/home/u/Drive " + std::to_string(drive);
            overlay.add_root(id_of(drive), folder);
            for (int round = 0; round < 200; ++round) {
                std::string file = "f" + std::to_string(round % 7);
                // Each plan replaces the whole table and so drops the error on "other" from the
                // round before; record_issue then sets it again in odd rounds.
                overlay.apply_plan(id_of(drive),
                    table_with({ { "dir", std::nullopt }, { "dir/" + file, State::Syncing }, { "other", std::nullopt } }));
                overlay.record_issue(id_of(drive), "other", round % 2 ? State::Error : std::optional<State>(), {});
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            overlay.state_of("/home/u/Drive 2/dir/f3");
            overlay.roots();
            std::this_thread::sleep_for(50us); // the relay asks in bursts, not in a spin
        }
    });
    std::thread relay([&] {
        while (!done)
            overlay.wait_changes(10ms);
    });
    for (auto& runner : runners)
        runner.join();
    // Set only after the writers have finished, so the reader and the relay run alongside them
    // throughout. The relay leaves its loop after its current wait.
    done = true;
    reader.join();
    relay.join();

    EXPECT_EQ(overlay.roots().size(), 3u);
    for (uint8_t drive = 1; drive <= 3; ++drive) {
        std::string folder = "/home/u/Drive " + std::to_string(drive);
        // The last round is 199, which is odd, so the error remains.
        EXPECT_EQ(overlay.state_of(folder + "/other"), State::Error);
        // 199 % 7 is 3, which makes f3 the file of the last plan.
        EXPECT_EQ(overlay.state_of(folder + "/dir/f3"), State::Syncing); // round 199 planned f3
        // The folder shows Error because it outranks the Syncing below "dir".
        EXPECT_EQ(overlay.state_of(folder), State::Error);
    }
    overlay.clear();
    EXPECT_TRUE(overlay.roots().empty());
}

}
