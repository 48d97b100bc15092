/*
 * Checks PathStates through its public methods, partly with lists of cases that each fill a fresh
 * table and compare state_of with the expected answers. recount is a second, slower way to get the
 * folder counters, and both the step-by-step and the bulk updates are held against it, also after
 * long random sequences. The last test builds pairs of tables, the second a copy of the first with
 * a few edits, and checks which paths diff lists.
 */
#include "core/overlay/path_states.h"

#include <gtest/gtest.h>
#include <random>

namespace drive {

namespace {

using State = OverlayState;
using Expected = std::optional<OverlayState>;

void know(PathStates& table, std::initializer_list<std::string_view> paths)
{
    // The default KnownPath is enough, because state_of only asks whether a path is known.
    for (auto path : paths)
        table.known().insert_or_assign(path, KnownPath {});
}

// The counters a recount of the explicit states gives.
PathMap<StateCounters> recount(PathStates const& table)
{
    PathMap<StateCounters> counts;
    for (auto const& [path, state] : table.explicit_states()) {
        if (!is_counted_state(state))
            continue;
        for_each_ancestor(path, [&](std::string_view ancestor) {
            // The 2 is the numeric value of Syncing, written out apart from counter_index, so it
            // must follow if OverlayState is renumbered. A new map entry starts with five zeros,
            // and a folder gets one only when something is counted in it, so the result has no
            // all-zero entries.
            counts[std::string(ancestor)][static_cast<size_t>(state) - 2]++;
        });
    }
    return counts;
}

}

TEST(PathStates, Ancestors)
{
    struct Case {
        std::string_view path;
        std::vector<std::string_view> ancestors;
    };
    Case cases[] = {
        { "", {} },
        { "a", { "" } },
        { "a/b/c", { "a/b", "a", "" } },
        { "/a", { "" } }, // a malformed leading "/" still ends once at the root
    };
    for (auto const& c : cases) {
        std::vector<std::string_view> seen;
        for_each_ancestor(c.path, [&](std::string_view ancestor) { seen.push_back(ancestor); });
        // Comparing vectors checks the order as well: nearest ancestor first, the root last.
        EXPECT_EQ(seen, c.ancestors) << c.path;
    }
}

TEST(PathStates, AggregatesUpTheTree)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, State>> explicit_states;
        std::vector<std::pair<std::string, Expected>> queries;
    };
    Case cases[] = {
        { "an error three levels down reaches the root",
            { { "a/b/c.txt", State::Error } },
            { { "", State::Error }, { "a", State::Error }, { "a/b", State::Error }, { "a/b/c.txt", State::Error },
                { "a/other", State::Synced }, { "z", State::Synced } } },
        { "the most urgent state below wins",
            { { "a/x", State::Syncing }, { "a/y", State::ReadOnly }, { "a/b/z", State::Waiting } },
            { { "", State::ReadOnly }, { "a", State::ReadOnly }, { "a/b", State::Waiting }, { "a/x", State::Syncing } } },
        { "a folder's own higher state stays",
            { { "a", State::Conflict }, { "a/x", State::Syncing } },
            { { "a", State::Conflict }, { "", State::Conflict }, { "a/x", State::Syncing } } },
        { "a folder's own lower state is raised",
            { { "a", State::Syncing }, { "a/x", State::Error } },
            { { "a", State::Error }, { "", State::Error } } },
        { "synced and excluded are stored but not counted",
            { { "a/x", State::Synced }, { "b/y", State::Excluded } },
            { { "a", State::Synced }, { "b", State::Synced }, { "b/y", State::Excluded }, { "", State::Synced } } },
        { "unknown paths have no state unless they hold one",
            { { "ghost/file", State::Waiting } },
            { { "nowhere", std::nullopt }, { "ghost", std::nullopt }, { "ghost/file", State::Waiting },
                { "", State::Waiting } } },
        { "a sibling with a common prefix is not an ancestor",
            { { "ab/x", State::Error } },
            { { "a", State::Synced }, { "ab", State::Error } } },
    };
    for (auto const& c : cases) {
        PathStates table;
        know(table, { "a", "a/b", "a/b/c.txt", "a/other", "a/x", "a/y", "a/b/z", "b", "b/y", "z", "ab", "ab/x" });
        for (auto const& [path, state] : c.explicit_states)
            table.set_state(path, state);
        for (auto const& [path, expected] : c.queries)
            EXPECT_EQ(table.state_of(path), expected) << c.name << ": " << path;
        // Fails on a leftover all-zero entry too, since the maps are compared entry by entry.
        EXPECT_EQ(table.folder_counts(), recount(table)) << c.name;
    }
}

TEST(PathStates, ExcludedFoldersShowOnlyConflictsAndErrorsFromBelow)
{
    struct Case {
        char const* name;
        std::vector<std::string> excluded;
        std::vector<std::pair<std::string, State>> explicit_states;
        std::vector<std::pair<std::string, Expected>> queries;
    };
    Case cases[] = {
        { "a known file below an excluded folder is excluded",
            { "ex" }, {},
            { { "ex", State::Excluded }, { "ex/sub/f", State::Excluded }, { "", State::Synced },
                { "exe", State::Synced } } },
        { "a syncing file shows syncing, its excluded folder stays excluded",
            { "ex" }, { { "ex/sub/f", State::Syncing } },
            { { "ex/sub/f", State::Syncing }, { "ex/sub", State::Excluded }, { "ex", State::Excluded },
                { "", State::Syncing } } },
        { "waiting and read-only do not surface either",
            { "ex" }, { { "ex/sub/f", State::Waiting }, { "ex/g", State::ReadOnly } },
            { { "ex", State::Excluded }, { "ex/sub", State::Excluded } } },
        { "a conflict surfaces through the excluded folder",
            { "ex" }, { { "ex/sub/f", State::Conflict } },
            { { "ex/sub", State::Conflict }, { "ex", State::Conflict }, { "", State::Conflict } } },
        { "an error surfaces through the excluded folder",
            { "ex" }, { { "ex/sub/f", State::Error }, { "ex/g", State::Syncing } },
            { { "ex", State::Error }, { "ex/sub", State::Error } } },
        { "an explicit state of the excluded folder itself wins over excluded",
            { "ex" }, { { "ex", State::Syncing } },
            { { "ex", State::Syncing }, { "ex/sub", State::Excluded } } },
        { "nested excluded folders",
            { "ex", "ex/sub" }, {},
            { { "ex/sub", State::Excluded }, { "ex/sub/f", State::Excluded } } },
        { "an excluded drive root covers every path",
            { "" }, { { "ex/g", State::Syncing } },
            { { "", State::Excluded }, { "exe", State::Excluded }, { "ex/sub/f", State::Excluded },
                { "ex/g", State::Syncing } } },
    };
    for (auto const& c : cases) {
        PathStates table;
        // exe starts with the same letters as ex but is no descendant, so it stays Synced when ex
        // is excluded; excluding the root does cover it.
        know(table, { "ex", "ex/sub", "ex/sub/f", "ex/g", "exe" });
        for (auto const& folder : c.excluded)
            table.excluded_folders().insert(folder);
        for (auto const& [path, state] : c.explicit_states)
            table.set_state(path, state);
        // An excluded folder hides a Syncing below it only for itself: the counters still reach
        // the root, so ex shows Excluded while the root shows Syncing.
        for (auto const& [path, expected] : c.queries)
            EXPECT_EQ(table.state_of(path), expected) << c.name << ": " << path;
    }
}

TEST(PathStates, CountersMatchARecountAfterAnySequence)
{
    // The list mixes the root, folders that hold states of their own, such as a/b above a/b/c, a
    // folder that is only an ancestor (f/g), and ab, which shares a prefix with a.
    std::vector<std::string> paths = { "", "a", "a/b", "a/b/c", "a/b/d", "a/e", "f", "f/g/h", "ab", "ab/c" };
    for (unsigned seed : { 1u, 2u, 3u, 4u }) {
        // A fixed seed gives the same sequence on each run, so a reported seed and step can be
        // replayed.
        std::mt19937 random(seed);
        PathStates table;
        for (int step = 0; step < 2000; ++step) {
            auto const& path = paths[random() % paths.size()];
            unsigned pick = random() % 8;
            // 0 to 6 become states and 7 removes the state. 0 and 1 lie below Syncing and are not
            // counted, so steps also move paths in and out of the counters. With 2000 steps over
            // ten paths, each is hit about 200 times.
            table.set_state(path, pick == 7 ? std::nullopt : std::optional(static_cast<OverlayState>(pick)));
            ASSERT_EQ(table.folder_counts(), recount(table)) << "seed " << seed << " step " << step;
        }
        // Assigning all explicit states at once gives the same table.
        PathStates bulk;
        // The argument is copied, so `table` keeps its own states for the checks below.
        bulk.assign_explicit(table.explicit_states());
        EXPECT_EQ(bulk.folder_counts(), table.folder_counts());
        // A second assignment on a filled table shows that the old states and counters are
        // dropped; only x and the root may have an entry.
        bulk.assign_explicit({ { "x/y", State::Error } });
        EXPECT_EQ(bulk.folder_counts(), recount(bulk));
        EXPECT_EQ(bulk.state_of(""), State::Error);
        // Taking back every state must bring each counter to zero and remove its entry; paths that
        // hold none return early in set_state.
        for (auto const& path : paths)
            table.set_state(path, std::nullopt);
        EXPECT_TRUE(table.folder_counts().empty());
        EXPECT_TRUE(table.explicit_states().empty());
    }
}

TEST(PathStates, DiffListsOnlyVisibleChanges)
{
    PathStates old_table;
    know(old_table, { "a", "a/b", "a/b/c", "a/d", "e" });
    old_table.set_state("a/b/c", State::Syncing);
    // The root now shows Error because of e, while a and a/b show Syncing from a/b/c.
    old_table.set_state("e", State::Error);

    // Identical tables: nothing changed.
    EXPECT_EQ(PathStates::diff(old_table, old_table), std::vector<std::string> {});

    PathStates new_table = old_table;
    new_table.set_state("a/b/c", State::Waiting); // visible up to the root
    new_table.set_state("e", std::nullopt);       // error gone: e and the root
    new_table.known().insert_or_assign("a/new", KnownPath {}); // appears alone
    new_table.known().erase("a/d"); // gone from disk: not listed
    // The root goes from Error to Waiting; a, a/b and a/b/c from Syncing to Waiting; a/new from
    // nothing to Synced; and e, still known, from Error to Synced. The list is sorted, so the
    // empty path comes first.
    EXPECT_EQ(PathStates::diff(old_table, new_table),
        (std::vector<std::string> { "", "a", "a/b", "a/b/c", "a/new", "e" }));

    // A state change hidden by a higher state below does not reach the folder.
    PathStates hidden_old;
    know(hidden_old, { "a", "a/x", "a/y" });
    hidden_old.set_state("a/x", State::Error);
    PathStates hidden_new = hidden_old;
    hidden_new.set_state("a/y", State::Syncing);
    // diff also looks at a and the root, but a/x keeps both at Error in either table.
    EXPECT_EQ(PathStates::diff(hidden_old, hidden_new), (std::vector<std::string> { "a/y" }));

    // More changes than the limit, or other excluded folders: reset instead of a list.
    EXPECT_EQ(PathStates::diff(old_table, new_table, 5), std::nullopt);
    // Exactly six paths changed, so 6 is the smallest limit that still gives a list.
    EXPECT_TRUE(PathStates::diff(old_table, new_table, 6).has_value());
    PathStates excluded = old_table;
    // No path of the table lies in zzz, yet diff gives nothing: it compares the sets of folders,
    // not their effect.
    excluded.excluded_folders().insert("zzz");
    EXPECT_EQ(PathStates::diff(old_table, excluded), std::nullopt);
}

}
