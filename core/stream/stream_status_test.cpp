/*
 * Tests the parts of a drive's status report against a real store: rows are inserted directly into
 * the items, writes and stream_stats tables, then read back through the status functions. Direct
 * inserts allow rows the program would not normally write, such as unknown error kinds, broken
 * ids, undecodable counts and looping parents. The report tests combine such rows with problems
 * set in the store's own list and with the worker's figures. Times are passed in, so results do
 * not depend on the clock.
 */
#include "core/stream/stream_status.h"

#include "core/util/time.h"
#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::StreamFixture;

class StreamStatusTest : public StreamFixture {
protected:
    // Queues a trash write that carries an error. Neither the node nor the kind is checked, so
    // callers can name an item without a row or a kind that does not exist; `seq` decides its
    // place in the list.
    void add_problem(int node, std::string const& kind, int64_t seq)
    {
        execute("INSERT INTO writes (id, seq, node_id, payload, due_at, error, error_kind) VALUES ('" + new_id().to_string() + "', "
            + std::to_string(seq) + ", '" + id(node).to_string() + "', '{\"kind\":\"trash\",\"base_revision\":null}', 0, 'text', '" + kind + "')");
    }
};

TEST_F(StreamStatusTest, StatisticsCountTodayTheWeekFromMondayAndEverything)
{
    // 2024-03-06 was a Wednesday; its week began on Monday 2024-03-04.
    int64_t const wednesday = days_from_civil(2024, 3, 6);
    // One hour into that Wednesday, in milliseconds since the epoch.
    int64_t const now = wednesday * 86'400'000 + 3'600'000;
    auto day = [](int64_t uploads) { Counts counts; counts.upload_files = uploads; return counts; };
    store();
    struct Row {
        int64_t day;
        int64_t uploads;
    };
    // Each day has its own power of ten, so a sum shows which days went into it. The rows are
    // Wednesday, Monday, Sunday and the Thursday still to come.
    for (auto const& row : { Row { wednesday, 1 }, Row { wednesday - 2, 10 }, Row { wednesday - 3, 100 }, Row { wednesday + 1, 1000 } })
        execute("INSERT INTO stream_stats VALUES (" + std::to_string(row.day) + ", '" + serialize_counts(day(row.uploads)) + "')");
    auto stats = read_stream_stats(store(), now);
    EXPECT_EQ(stats.today.upload_files, 1);
    // Wednesday's 1 and Monday's 10. Thursday's 1000 lies after `now` and counts only in the total
    // of 1111.
    EXPECT_EQ(stats.week.upload_files, 11); // Sunday belongs to the week before
    EXPECT_EQ(stats.total.upload_files, 1111);
    EXPECT_FALSE(stats.last_full_sync);

    // One unreadable row empties the whole summary, although the four good rows are still there.
    execute("INSERT INTO stream_stats VALUES (1, 'not counts')");
    EXPECT_EQ(read_stream_stats(store(), now), StatsSummary {});
}

TEST_F(StreamStatusTest, ProblemsAreListedPerWriteUnderTheirPaths)
{
    put({ item(1, root(), "Docs"), item(2, id(1), "a.txt", NodeKind::File) });
    add_problem(2, "quota", 1);
    add_problem(2, "failed", 2); // two for one node
    add_problem(1, "offline", 3); // never listed
    add_problem(1, "infected", 4); // not a kind
    // The node id is text but does not parse, so the row is skipped by the parser and not by the
    // type check.
    execute("INSERT INTO writes (id, seq, node_id, payload, due_at, error_kind) VALUES ('w', 5, 'not a uuid', '{}', 0, 'failed')");
    add_problem(9, "read_only", 6); // no row: an empty path
    int64_t const now = 1'700'000'000'000;
    auto items = read_status_items(store(), now);
    // Of the six rows, the offline one, the unknown kind and the broken id give no item.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (StatusItem { "Docs/a.txt", "quota", format_timestamp(now) }));
    EXPECT_EQ(items[1], (StatusItem { "Docs/a.txt", "failed", format_timestamp(now) }));
    EXPECT_EQ(items[2], (StatusItem { "", "read_only", format_timestamp(now) }));

    // At most fifty rows are read.
    for (int n = 0; n < 60; ++n)
        add_problem(2, "failed", 100 + n);
    // The six rows above have the lowest seq and use up six of the fifty places, three of them
    // without an item. With 44 of the 60 new rows that makes 47.
    EXPECT_EQ(read_status_items(store(), now).size(), 50u - 3u);
}

// Items the drive cannot place or show are reported after the writes' problems and counted as
// blocked; a hostile listing's thousands of them are counted, not all listed.
TEST_F(StreamStatusTest, ItemsTheDriveCannotShowAreBlockedProblems)
{
    put({ item(1, root(), "big.bin", NodeKind::File) });
    add_problem(1, "failed", 1);
    StreamStatusLabels labels { root().to_string(), "org", "Org", "team", "/home/me/Drive", "Team" };
    StreamStatusFigures figures { SyncState::UpToDate, SyncReason::None, std::nullopt, 0, std::nullopt };
    int64_t const now = 1'700'000'000'000;
    auto at = format_timestamp(now);
    // The projection's problem is set first but expected last, so the list does not follow the
    // order in which problems were set.
    store().problems().set(ProblemSource::Projection, StreamProblem { id(7), "a:b", std::string(problem_invalid_name) });
    store().problems().set(ProblemSource::Merge, StreamProblem { id(8), "Loop", std::string(problem_folder_cycle) });
    auto status = build_stream_status(store(), labels, figures, now);
    EXPECT_EQ(status.errors, (std::vector<StatusItem> { { "big.bin", "failed", at }, { "Loop", "folder_cycle", at }, { "a:b", "invalid_name", at } }));
    // Only the store's two problems count as blocked; the failed write is listed but not counted
    // here.
    EXPECT_EQ(status.blocked, 2u);
    EXPECT_EQ(status.state, SyncState::UpToDate);

    std::vector<StreamProblem> many;
    for (int n = 0; n < 5000; ++n)
        many.push_back({ id(1000 + n), "x" + std::to_string(n), std::string(problem_invalid_name) });
    // Replaces all problems of this source, "a:b" included, and leaves the one from the merge:
    // 5000 and 1 make the 5001 below.
    store().problems().replace(ProblemSource::Projection, many);
    status = build_stream_status(store(), labels, figures, now);
    EXPECT_EQ(status.blocked, 5001u);
    // One write problem and the first fifty of the store's; the limit applies to each group
    // separately.
    EXPECT_EQ(status.errors.size(), 1u + size_t(max_status_items));
    // The result tells whether anything changed: the first call removes the problem, the second
    // finds nothing left to remove.
    EXPECT_TRUE(store().problems().clear(ProblemSource::Merge, id(8)));
    EXPECT_FALSE(store().problems().clear(ProblemSource::Merge, id(8)));
    EXPECT_FALSE(store().problems().replace(ProblemSource::Projection, many)) << "the same problems change nothing";
    EXPECT_TRUE(store().problems().replace(ProblemSource::Projection, {}));
    // The failed write is still queued, which shows again that it has no part in this count.
    EXPECT_EQ(build_stream_status(store(), labels, figures, now).blocked, 0u);
}

TEST_F(StreamStatusTest, AQuotaProblemTurnsAQuietReportIntoPausedQuota)
{
    put({ item(1, root(), "big.bin", NodeKind::File) });
    add_problem(1, "quota", 1);
    StreamStatusLabels labels { root().to_string(), "org", "Org", "team", "/home/me/Drive", "Team" };
    struct Case {
        SyncState state;
        SyncReason reason;
        SyncState reported;
        SyncReason reported_reason;
    };
    // The first two rows are quiet states that the quota problem overrides. In the other two the
    // drive is offline or paused by the user, and that must stay visible.
    Case const cases[] = {
        { SyncState::UpToDate, SyncReason::None, SyncState::Paused, SyncReason::QuotaExceeded },
        { SyncState::Syncing, SyncReason::None, SyncState::Paused, SyncReason::QuotaExceeded },
        { SyncState::Offline, SyncReason::None, SyncState::Offline, SyncReason::None },
        { SyncState::Paused, SyncReason::User, SyncState::Paused, SyncReason::User },
    };
    for (auto const& c : cases) {
        auto status = build_stream_status(store(), labels, StreamStatusFigures { c.state, c.reason, std::nullopt, 3, "then" }, 0);
        EXPECT_EQ(status.state, c.reported);
        EXPECT_EQ(status.reason, c.reported_reason);
        // The queued trash write is pending but is no upload, so the two counts differ.
        EXPECT_EQ(status.pending, 1u);
        EXPECT_EQ(status.uploads, 0u);
        // Conflicts and the last sync time come from the figures and the name and folder from the
        // labels; the switch to paused must leave them alone.
        EXPECT_EQ(status.conflicts, 3u);
        EXPECT_EQ(status.last_synced_at, "then");
        EXPECT_EQ(status.drive_name, "Team");
        EXPECT_EQ(status.folder, "/home/me/Drive");
        EXPECT_EQ(status.blocked, 0u);
        EXPECT_FALSE(status.removing);
    }
}

TEST_F(StreamStatusTest, APathWalkStopsAtTheRootOrAMissingRowAndNeverCutsAPath)
{
    // The parent id(77) has no row, so the walk from "orphan" ends there with the one name it has.
    put({ item(1, root(), "top"), item(2, id(1), "middle"), item(3, id(2), "leaf.txt", NodeKind::File), item(4, id(77), "orphan") });
    EXPECT_EQ(stream_node_path(store(), id(3)).value(), "top/middle/leaf.txt");
    EXPECT_EQ(stream_node_path(store(), id(4)).value(), "orphan");
    // The walk does not start at the root, so there are no names to join.
    EXPECT_EQ(stream_node_path(store(), root()).value(), "");

    // A chain of parents that comes back to itself, or one deeper than the limit, has no path:
    // a path cut anywhere would name another place.
    std::vector<StreamItem> chain;
    // Makes 4097 nested folders, where folder n has a path of n + 1 names: n = 4095 reaches the
    // limit exactly and n = 4096 is one name over it.
    for (int n = 0; n <= int(max_path_names); ++n)
        chain.push_back(item(1000 + n, n == 0 ? root() : id(1000 + n - 1), "d"));
    put(chain);
    // Items 10 and 11 are each other's parent, 12 hangs below that ring without being part of it,
    // and 13 is its own parent. The walk must end for all of them.
    put({ item(10, id(11), "a"), item(11, id(10), "b"), item(12, id(11), "below.txt", NodeKind::File), item(13, id(13), "self") });
    struct Case {
        Uuid node;
        char const* error; // none: a path
        size_t names = 0;
    };
    for (auto const& [node, error, names] : { Case { id(10), "folder cycle" }, Case { id(12), "folder cycle" },
             Case { id(13), "folder cycle" }, Case { id(1000 + int(max_path_names) - 1), nullptr, max_path_names },
             Case { id(1000 + int(max_path_names)), "path too deep" } }) {
        auto path = stream_node_path(store(), node);
        if (!error) {
            ASSERT_TRUE(path) << path.error().to_string();
            // Names are joined by single slashes, so 4096 names have 4095 of them.
            EXPECT_EQ(size_t(std::count(path->begin(), path->end(), '/')) + 1, names);
            continue;
        }
        ASSERT_FALSE(path) << node.to_string() << " gave " << path->size() << " bytes";
        EXPECT_TRUE(path.error().is(CoreError::Kind::InvalidValue));
        EXPECT_NE(path.error().to_string().find(error), std::string::npos) << path.error().to_string();
    }
}

}
}
