#include "core/stream/stream_merge.h"

#include "core/stream/local_ops.h"
#include "core/stream/stream_status.h"
#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::StreamFixture;

// Each change of the service's feed against the mirror row and the queued writes it meets.
class StreamMergeTest : public StreamFixture {
protected:
    static RemoteChange change(ChangeOp op, int n, std::optional<Uuid> parent, std::string name, int64_t version,
        NodeKind kind = NodeKind::File, std::optional<int> revision = std::nullopt)
    {
        RemoteChange change;
        change.op = op;
        change.node.node.id = id(n);
        change.node.node.parent_id = parent;
        change.node.node.name = std::move(name);
        change.node.node.kind = kind;
        change.node.node.version = version;
        if (kind == NodeKind::File) {
            change.node.size = 9;
            change.node.node.revision_id = id(200000 + revision.value_or(n * 10 + int(version)));
        }
        change.node.trashed = op == ChangeOp::Trash;
        return change;
    }
    void merge(std::vector<RemoteChange> const& changes, int64_t cursor = 7)
    {
        auto applied = apply_change_page(store(), RemoteChangePage { changes, cursor, false });
        ASSERT_TRUE(applied) << applied.error().to_string();
    }
    std::optional<StreamItem> row(int n)
    {
        auto db = store().lock_stream_db();
        return get_item(*db, id(n)).value();
    }
    std::vector<std::string> kinds(Uuid node)
    {
        auto db = store().lock_stream_db();
        std::vector<std::string> found;
        auto queued = writes_of_node(*db, node).value();
        for (auto const& write : queued)
            found.emplace_back(write_kind_text(write.payload));
        return found;
    }
    void queue(Uuid node, Write const& write)
    {
        auto db = store().lock_stream_db();
        ASSERT_TRUE(enqueue_write(*db, node, write, 0));
    }
};

TEST_F(StreamMergeTest, APageTakesOneChangeNumberAndMovesTheCursor)
{
    merge({ change(ChangeOp::Create, 1, root(), "a", 1, NodeKind::Folder), change(ChangeOp::Create, 2, id(1), "b.txt", 1) }, 42);
    EXPECT_EQ(query_int("SELECT cursor FROM stream_state"), 42);
    EXPECT_EQ(query_int("SELECT COUNT(DISTINCT change) FROM items"), 1);
    // A page that writes no row moves the cursor and nothing else: the file manager has nothing
    // to list again, and a folder that shows every change still does.
    auto before = query_int("SELECT change FROM stream_state");
    merge({}, 43);
    EXPECT_EQ(query_int("SELECT change FROM stream_state"), before);
    EXPECT_EQ(query_int("SELECT cursor FROM stream_state"), 43);
    merge({ change(ChangeOp::Update, 1, root(), "older", 0, NodeKind::Folder) }, 44);
    EXPECT_EQ(query_int("SELECT change FROM stream_state"), before) << "an older version changes nothing";
    EXPECT_EQ(query_int("SELECT cursor FROM stream_state"), 44);
    merge({ change(ChangeOp::Update, 1, root(), "renamed", 2, NodeKind::Folder) }, 45);
    EXPECT_EQ(query_int("SELECT change FROM stream_state"), before + 1);
    EXPECT_EQ(query_int("SELECT change FROM items WHERE name = 'renamed'"), before + 1);
}

TEST_F(StreamMergeTest, TheRootAndOlderVersionsAreSkipped)
{
    auto root_change = change(ChangeOp::Update, 0, std::nullopt, "", 5, NodeKind::Folder);
    root_change.node.node.id = root();
    put({ item(1, root(), "doc.txt", NodeKind::File, 5) });
    merge({ root_change, change(ChangeOp::Update, 1, root(), "older.txt", 4) });
    EXPECT_FALSE(row(0));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM items WHERE id = '" + root().to_string() + "'"), 0);
    EXPECT_EQ(row(1)->name, "doc.txt");
    merge({ change(ChangeOp::Trash, 1, root(), "doc.txt", 4) });
    EXPECT_FALSE(row(1)->removed);

    // A removed row takes the change whatever its version.
    {
        auto db = store().lock_stream_db();
        ASSERT_TRUE(mark_item_removed(*db, id(1), next_change(*db).value()));
    }
    merge({ change(ChangeOp::Restore, 1, root(), "back.txt", 3) });
    EXPECT_FALSE(row(1)->removed);
    EXPECT_EQ(row(1)->name, "back.txt");
    EXPECT_EQ(row(1)->version, 3);
}

TEST_F(StreamMergeTest, RemovalsKeepQueuedUploadsAndDropEverythingElse)
{
    put({ item(1, root(), "draft.txt", NodeKind::File), item(2, root(), "old", NodeKind::Folder), item(3, id(2), "inner.txt", NodeKind::File) });
    queue(id(1), writes::Upload { id(100001), 3, std::nullopt, std::nullopt });
    queue(id(2), writes::Update { "new", std::nullopt, "old", root() });
    execute("INSERT INTO pins VALUES ('" + id(2).to_string() + "', 1)");

    merge({ change(ChangeOp::Trash, 1, root(), "draft.txt", 2), change(ChangeOp::Trash, 2, root(), "old", 2, NodeKind::Folder),
        change(ChangeOp::Purge, 3, id(2), "inner.txt", 3) });
    // The file and its upload stay: the local edit is not lost.
    EXPECT_FALSE(row(1)->removed);
    EXPECT_EQ(kinds(id(1)), std::vector<std::string> { "upload" });
    // The folder goes with its rename and its pin.
    EXPECT_TRUE(row(2)->removed);
    EXPECT_TRUE(kinds(id(2)).empty());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pins"), 0);
    EXPECT_TRUE(row(3)->removed);
}

TEST_F(StreamMergeTest, LiveChangesMeetQueuedWritesByTheirRules)
{
    auto local = item(1, root(), "local.txt", NodeKind::File);
    local.size = 77;
    local.revision_id = id(900);
    local.content_hash = blake3_of(std::string("local"));
    put({ local, item(2, root(), "mine", NodeKind::Folder), item(3, root(), "theirs", NodeKind::Folder),
        item(4, root(), "gone-same.txt", NodeKind::File), item(5, root(), "gone-other.txt", NodeKind::File) });
    queue(id(1), writes::Upload { id(100001), 77, std::nullopt, std::nullopt });
    // Renamed here from the names the service still shows, and from names it no longer shows.
    put({ item(2, root(), "mine renamed", NodeKind::Folder) });
    queue(id(2), writes::Update { "mine renamed", std::nullopt, "mine", root() });
    queue(id(3), writes::Update { "theirs renamed", std::nullopt, "theirs", root() });
    // Deleted here, based on the revision the service still has, and on an older one.
    queue(id(4), writes::Trash { id(200000 + 99) });
    queue(id(5), writes::Trash { id(100005) });
    {
        auto db = store().lock_stream_db();
        auto change = next_change(*db).value();
        ASSERT_TRUE(mark_item_removed(*db, id(4), change));
        ASSERT_TRUE(mark_item_removed(*db, id(5), change));
    }

    merge({
        change(ChangeOp::Update, 1, root(), "server name.txt", 2),
        change(ChangeOp::Update, 2, root(), "mine", 2, NodeKind::Folder),
        change(ChangeOp::Move, 3, id(2), "theirs moved", 2, NodeKind::Folder),
        change(ChangeOp::Move, 4, id(2), "gone-same.txt", 2, NodeKind::File, 99),
        change(ChangeOp::Update, 5, root(), "gone-other.txt", 2, NodeKind::File, 98),
    });

    // Upload queued: the local content stays, the rest is the service's.
    EXPECT_EQ(row(1)->name, "server name.txt");
    EXPECT_EQ(row(1)->size, 77);
    EXPECT_EQ(row(1)->revision_id, id(900));
    EXPECT_EQ(row(1)->content_hash, blake3_of(std::string("local")));
    EXPECT_EQ(row(1)->version, 2);
    // The rename still starts from the service's name: it stays, and so does the local name.
    EXPECT_EQ(row(2)->name, "mine renamed");
    EXPECT_EQ(kinds(id(2)), std::vector<std::string> { "update" });
    // Renamed and moved on the service too: the service wins, the local rename is dropped.
    EXPECT_EQ(row(3)->name, "theirs moved");
    EXPECT_EQ(row(3)->parent_id, id(2));
    EXPECT_TRUE(kinds(id(3)).empty());
    // A trash based on the current revision stays and keeps the item removed.
    EXPECT_TRUE(row(4)->removed);
    EXPECT_EQ(row(4)->parent_id, id(2));
    EXPECT_EQ(kinds(id(4)), std::vector<std::string> { "trash" });
    // A new revision drops a trash based on an older one; the item is back with it.
    EXPECT_FALSE(row(5)->removed);
    EXPECT_EQ(row(5)->revision_id, id(200098));
    EXPECT_TRUE(kinds(id(5)).empty());
}

// A name the service should never send is not mirrored: it would be joined into paths.
TEST_F(StreamMergeTest, NamesThatCannotBePathsAreNotMirrored)
{
    put({ item(1, root(), "fine.txt", NodeKind::File) });
    merge({ change(ChangeOp::Update, 1, root(), "../escape", 2), change(ChangeOp::Create, 2, root(), "a/b", 1),
        change(ChangeOp::Create, 3, root(), "..", 1, NodeKind::Folder), change(ChangeOp::Create, 4, root(), "ok", 1, NodeKind::Folder) });
    EXPECT_TRUE(row(1)->removed);
    EXPECT_FALSE(row(2));
    EXPECT_FALSE(row(3));
    EXPECT_FALSE(row(4)->removed);
}

}
}

namespace drive {
namespace {

// A node of the service as its answers carry it.
std::string node_json(Uuid id, std::optional<Uuid> parent, std::string const& name, bool folder, bool trashed = false)
{
    std::string json = "{\"id\":\"" + id.to_string() + "\",\"parentId\":" + (parent ? "\"" + parent->to_string() + "\"" : "null")
        + ",\"kind\":\"" + (folder ? "folder" : "file") + "\",\"name\":\"" + name + "\",\"version\":3";
    if (!folder)
        json += ",\"revision\":{\"id\":\"" + id.to_string() + "\",\"size\":5,\"contentHash\":\"" + blake3_of(name).to_hex()
            + "\",\"mimeType\":\"text/plain\"}";
    json += std::string(",\"trashedAt\":") + (trashed ? "\"2024-01-01T00:00:00Z\"" : "null") + ",\"updatedAt\":null}";
    return json;
}

using BootstrapTest = testing::StreamFixture;

TEST_F(BootstrapTest, TheSnapshotReplacesEverythingButRowsWithQueuedWrites)
{
    bool second_fails = false;
    auto& scripted = scripted_store([&](ApiRequest const& request) {
        if (request.url.find("/snapshot?limit=1000") == std::string::npos)
            return ApiResponse { 500, "{}" };
        if (second_fails && request.url.find("pageToken=second") != std::string::npos)
            return ApiResponse { 503, "{\"code\":\"unavailable\"}" };
        if (request.url.find("pageToken=second") == std::string::npos)
            return ApiResponse { 200, "{\"items\":[" + node_json(root(), std::nullopt, "", true) + "," + node_json(id(1), root(), "Docs", true)
                    + "," + node_json(id(2), id(1), "a\\\\b", false) + "," + node_json(id(3), root(), "binned.txt", false, true) + ","
                    + node_json(id(4), id(1), "kept.txt", false) + "," + node_json(id(6), root(), "service name", true)
                    + "],\"cursor\":5,\"nextPageToken\":\"second\"}" };
        return ApiResponse { 200, "{\"items\":[" + node_json(id(7), root(), "last.txt", false) + "],\"cursor\":9,\"nextPageToken\":null}" };
    });
    put({ item(5, root(), "stale.txt", NodeKind::File), item(6, root(), "local name") });
    {
        auto db = scripted.lock_stream_db();
        ASSERT_TRUE(enqueue_write(*db, id(6), writes::Update { "local name", std::nullopt, "service name", root() }, 0));
        ASSERT_TRUE(enqueue_write(*db, id(8), writes::CreateFolder { root(), "made here" }, 0));
    }
    execute("INSERT INTO materialized VALUES ('" + id(5).to_string() + "', 1), ('" + id(4).to_string() + "', 1)");
    auto before = query_int("SELECT change FROM stream_state");
    scripted.problems().set(ProblemSource::Merge, StreamProblem { id(5), "stale.txt", std::string(problem_folder_cycle) });
    scripted.problems().set(ProblemSource::Projection, StreamProblem { id(9), "shown:here", std::string(problem_invalid_name) });

    ASSERT_TRUE(bootstrap_stream(scripted));
    auto state = current_state(scripted).value();
    EXPECT_EQ(state.cursor, 5); // the first page's
    EXPECT_EQ(state.epoch, 2);
    EXPECT_TRUE(state.bootstrapped);
    auto listed = [&](int n) { return query_int("SELECT COUNT(*) FROM items WHERE id = '" + id(n).to_string() + "'"); };
    EXPECT_EQ(listed(1), 1);
    EXPECT_EQ(listed(2), 0); // a name that cannot be a path
    // It is the drive's problem now, under its folder; what the feed found before is gone with
    // the mirror it was about, and the folder's own problems are the projection's to renew.
    EXPECT_EQ(scripted.problems().list(), (std::vector<StreamProblem> { { id(2), "Docs/a\\b", std::string(problem_invalid_name) },
                                              { id(9), "shown:here", std::string(problem_invalid_name) } }));
    EXPECT_EQ(listed(3), 0); // in the trash
    EXPECT_EQ(listed(4), 1);
    EXPECT_EQ(listed(5), 0); // gone from the service
    EXPECT_EQ(listed(7), 1);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM items WHERE id = '" + root().to_string() + "'"), 0);
    // The row with a queued rename stays as it was.
    EXPECT_EQ(query_text("SELECT name FROM items WHERE id = '" + id(6).to_string() + "'"), "local name");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM materialized"), 1);
    EXPECT_EQ(query_int("SELECT COUNT(DISTINCT change) FROM items WHERE id <> '" + id(6).to_string() + "'"), 1);
    EXPECT_GT(query_int("SELECT change FROM items WHERE id = '" + id(4).to_string() + "'"), before);
    // The listing reads like any other: the indexes are back.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('items_children', 'items_change', 'stream_bootstrap')"), 2);
    EXPECT_EQ(list_page(scripted, std::nullopt, 1000).value().entries.size(), 4u);

    // A re-listing that fails on a later page leaves the mirror as it was.
    second_fails = true;
    auto items = query_text("SELECT group_concat(id || name || change, ',') FROM (SELECT * FROM items ORDER BY id)");
    auto failed = bootstrap_stream(scripted);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().http_error()->status, 503);
    EXPECT_EQ(current_state(scripted).value().epoch, 2);
    EXPECT_EQ(query_text("SELECT group_concat(id || name || change, ',') FROM (SELECT * FROM items ORDER BY id)"), items);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'stream_bootstrap'"), 0);
}

// A service that moves a folder into its own subtree (or makes a node its own parent) would
// leave the mirror a loop of folders with no path at all: the move is refused, the node stays
// where it was and the drive has one problem for it, until the service moves it somewhere sound.
TEST_F(StreamMergeTest, AMoveThatPutsAFolderInsideItselfIsRefused)
{
    put({ item(1, root(), "A"), item(2, id(1), "B"), item(3, id(2), "c.txt", NodeKind::File), item(4, root(), "D"),
        item(6, id(5), "orphan below a node not yet mirrored") });
    auto problems = [&] { return store().problems().list(); };
    struct Case {
        char const* what;
        RemoteChange change;
        std::optional<Uuid> parent; // where the node is after the page; none: not mirrored
        char const* name;
        char const* problem_path; // none: no problem after the page
    };
    Case const cases[] = {
        { "into its child", change(ChangeOp::Move, 1, id(2), "A moved", 2, NodeKind::Folder), root(), "A", "A" },
        { "under a file of its subtree", change(ChangeOp::Move, 1, id(3), "A", 3, NodeKind::Folder), root(), "A", "A" },
        { "into itself", change(ChangeOp::Move, 1, id(1), "A", 4, NodeKind::Folder), root(), "A", "A" },
        { "a sound move after all", change(ChangeOp::Move, 1, id(4), "A2", 5, NodeKind::Folder), id(4), "A2", nullptr },
        { "a new node above what hangs below it", change(ChangeOp::Create, 5, id(6), "loop", 1, NodeKind::Folder), std::nullopt,
            nullptr, "loop" },
        { "a node that is its own parent", change(ChangeOp::Create, 7, id(7), "self", 1, NodeKind::Folder), std::nullopt, nullptr,
            "self" },
    };
    for (auto const& [what, remote, parent, name, problem_path] : cases) {
        SCOPED_TRACE(what);
        auto node = remote.node.node.id;
        merge({ remote });
        auto mirrored = [&] { auto db = store().lock_stream_db(); return get_item(*db, node).value(); }();
        if (!parent) {
            EXPECT_FALSE(mirrored);
        } else {
            ASSERT_TRUE(mirrored);
            EXPECT_EQ(mirrored->parent_id, parent);
            EXPECT_EQ(mirrored->name, name);
        }
        auto found = problems();
        auto mine = std::find_if(found.begin(), found.end(), [&](StreamProblem const& problem) { return problem.node == node; });
        if (!problem_path) {
            EXPECT_EQ(mine, found.end());
            continue;
        }
        ASSERT_NE(mine, found.end());
        EXPECT_EQ(mine->path, problem_path);
        EXPECT_EQ(mine->message, problem_folder_cycle);
    }
    // Every node still has a path: none of them was cut.
    EXPECT_EQ(stream_node_path(store(), id(3)).value(), "D/A2/B/c.txt");
    EXPECT_EQ(row(1)->version, 5);
}

// A name no path can hold is not mirrored, and the drive tells which node it is and where the
// user would look for it; a later sound name takes the problem away.
TEST_F(StreamMergeTest, NamesThatCannotBePathsAreTheDrivesProblems)
{
    put({ item(1, root(), "Docs"), item(2, id(1), "report.txt", NodeKind::File) });
    merge({ change(ChangeOp::Create, 3, id(1), "back\\slash", 1, NodeKind::Folder), change(ChangeOp::Update, 2, id(1), "a/b.txt", 2),
        change(ChangeOp::Create, 4, root(), "..", 1) });
    auto found = store().problems().list();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (StreamProblem { id(4), "..", std::string(problem_invalid_name) }));
    EXPECT_EQ(found[1], (StreamProblem { id(2), "Docs/a/b.txt", std::string(problem_invalid_name) }));
    EXPECT_EQ(found[2], (StreamProblem { id(3), "Docs/back\\slash", std::string(problem_invalid_name) }));
    EXPECT_TRUE(row(2)->removed);

    merge({ change(ChangeOp::Update, 2, id(1), "report.txt", 3), change(ChangeOp::Trash, 4, root(), "..", 2) });
    found = store().problems().list();
    ASSERT_EQ(found.size(), 1u) << "a sound name and the trash end theirs";
    EXPECT_EQ(found[0].node, id(3));
    EXPECT_FALSE(row(2)->removed);
}

}
}
