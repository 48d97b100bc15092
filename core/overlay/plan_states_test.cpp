/*
 * Runs plan_states over a small fixed drive and checks which state each path ends up with. Each
 * plan_states test builds a Drive, changes its trees, operations or context, and then calls
 * plan(), which passes the current fields on with a fixed time. The first test tries single
 * operations under different holds, and the second lets several sources claim the same paths. The
 * last two cover exclusion pins without a local path and the helpers that pick out unreadable
 * problems a scan does not list.
 */
#include "core/overlay/plan_states.h"

#include <gtest/gtest.h>

namespace drive {

namespace {

using State = OverlayState;

Uuid id_of(uint8_t n)
{
    Uuid id;
    id.bytes[15] = n;
    return id;
}

NodeState node(uint8_t id, std::optional<uint8_t> parent, std::string name, NodeKind kind)
{
    NodeState state;
    state.id = id_of(id);
    if (parent)
        state.parent_id = id_of(*parent);
    state.name = std::move(name);
    state.kind = kind;
    return state;
}

constexpr uint8_t root = 100;
constexpr uint8_t docs = 1, a_txt = 2, ex = 3, in_txt = 4, top_txt = 5, gone_txt = 6, new_txt = 7, sub = 8;
// A fixed time in milliseconds, handed to plan_states in place of the real clock, so the limit on
// next_attempt_at can be tested to the millisecond.
constexpr int64_t now = 1'700'000'000'000;

// The default attempt time equals now, which makes an operation due at once. The queue id is new
// for each entry and unrelated to the node id inside the operation, so two operations may concern
// one node.
PendingOp pending(Op op, OpState state = OpState::Pending, int64_t next_attempt_at = now)
{
    PendingOp queued;
    queued.id = new_id();
    queued.op = std::move(op);
    queued.state = state;
    queued.next_attempt_at = next_attempt_at;
    return queued;
}

// A drive with docs/a.txt, an excluded folder ex/in.txt and ex/sub, top.txt; gone.txt is deleted
// on this computer and only in the synced tree; "docs" is named "Papers" on the server.
struct Drive {
    NodeMap local;
    NodeMap synced;
    OverlayIndex index;
    std::vector<Uuid> excluded = { id_of(ex) };
    std::vector<PendingOp> operations;
    PlanContext context;

    Drive()
    {
        for (auto const& n : { node(root, std::nullopt, "", NodeKind::Folder), node(docs, root, "docs", NodeKind::Folder),
                 node(a_txt, docs, "a.txt", NodeKind::File), node(ex, root, "ex", NodeKind::Folder),
                 node(in_txt, ex, "in.txt", NodeKind::File), node(sub, ex, "sub", NodeKind::Folder),
                 node(top_txt, root, "top.txt", NodeKind::File) }) {
            local.emplace(n.id, n);
            synced.emplace(n.id, n);
        }
        // Held by the synced tree alone and absent from the index, so a path for this id can only
        // be built from the synced tree.
        synced.emplace(id_of(gone_txt), node(gone_txt, root, "gone.txt", NodeKind::File));
        // The index has an entry for each local node except the root, whose path would be empty.
        // The last field is empty because none of these files is a conflict copy.
        for (auto const& [path, id, kind] : { std::tuple { "docs", docs, NodeKind::Folder },
                 { "docs/a.txt", a_txt, NodeKind::File }, { "ex", ex, NodeKind::Folder },
                 { "ex/in.txt", in_txt, NodeKind::File }, { "ex/sub", sub, NodeKind::Folder },
                 { "top.txt", top_txt, NodeKind::File } })
            index.emplace(path, OverlayIndexEntry { path, id_of(id), kind, std::nullopt });
    }

    PathStates plan() const { return plan_states(id_of(root), local, synced, index, excluded, operations, context, now); }
};

// The node inside has no parent and an empty name. A result on docs/a.txt therefore shows that the
// path was looked up by id and not taken from the operation.
Op upload_of(uint8_t id) { return ops::Upload { node(id, std::nullopt, "", NodeKind::File), std::nullopt }; }
Op create_remote_of(uint8_t id, NodeKind kind) { return ops::CreateRemote { node(id, std::nullopt, "", kind) }; }

}

TEST(PlanStates, PrecedenceOfOperationStates)
{
    struct Case {
        char const* name;
        PendingOp operation;
        bool blocked, uploads_paused, read_only_block;
        std::optional<State> expected; // of the operation's path
        char const* path;
    };
    // The rows fix which reason wins. For a write to the server the read-only block beats the
    // general block, and the general block holds even an operation in flight. Without a block, an
    // attempt at now + 1000 still counts as syncing while now + 1001 waits, and an operation in
    // flight ignores its attempt time, even one 60 seconds ahead. Paused uploads hold only what
    // sends file content, so creating a folder or deleting on the server goes on.
    Case cases[] = {
        { "due", pending(upload_of(a_txt)), false, false, false, State::Syncing, "docs/a.txt" },
        { "next attempt exactly 1000 ms ahead", pending(upload_of(a_txt), OpState::Pending, now + 1000), false, false,
            false, State::Syncing, "docs/a.txt" },
        { "next attempt 1001 ms ahead", pending(upload_of(a_txt), OpState::Pending, now + 1001), false, false, false,
            State::Waiting, "docs/a.txt" },
        { "in flight with a late attempt time", pending(upload_of(a_txt), OpState::InFlight, now + 60'000), false, false,
            false, State::Syncing, "docs/a.txt" },
        { "unresolved and due", pending(upload_of(a_txt), OpState::Unresolved), false, false, false, State::Syncing,
            "docs/a.txt" },
        { "blocked holds every operation", pending(ops::Download { node(a_txt, docs, "a.txt", NodeKind::File) }), true,
            false, false, State::Waiting, "docs/a.txt" },
        { "blocked holds in-flight ones too", pending(upload_of(a_txt), OpState::InFlight), true, false, false,
            State::Waiting, "docs/a.txt" },
        { "read-only beats blocked for a remote write", pending(upload_of(a_txt)), true, false, true, State::ReadOnly,
            "docs/a.txt" },
        { "read-only leaves a local write alone", pending(ops::DeleteLocal { id_of(a_txt) }), false, false, true,
            State::Syncing, "docs/a.txt" },
        { "read-only marks a remote move", pending(ops::MoveRemote { id_of(a_txt), id_of(root), "b.txt", 1 }), false,
            false, true, State::ReadOnly, "docs/a.txt" },
        { "uploads paused holds an upload", pending(upload_of(a_txt)), false, true, false, State::Waiting,
            "docs/a.txt" },
        { "uploads paused holds creating a file", pending(create_remote_of(top_txt, NodeKind::File)), false, true,
            false, State::Waiting, "top.txt" },
        { "uploads paused lets a folder be created", pending(create_remote_of(docs, NodeKind::Folder)), false, true,
            false, State::Syncing, "docs" },
        { "uploads paused holds restoring a file",
            pending(ops::RestoreRemote { node(top_txt, root, "top.txt", NodeKind::File) }), false, true, false,
            State::Waiting, "top.txt" },
        { "uploads paused lets a remote delete run", pending(ops::DeleteRemote { id_of(top_txt), 3 }), false, true,
            false, State::Syncing, "top.txt" },
        { "evict never shows", pending(ops::Evict { id_of(a_txt) }), false, false, false, State::Synced, "docs/a.txt" },
        { "a remote delete of a file gone here takes the synced path", pending(ops::DeleteRemote { id_of(gone_txt), 1 }),
            false, false, false, State::Syncing, "gone.txt" },
        { "a download of a file gone everywhere here is skipped",
            pending(ops::Download { node(99, root, "x", NodeKind::File) }), false, false, false, State::Synced, "" },
        { "a new remote file lands under its local parent's name",
            pending(ops::CreateLocal { node(new_txt, docs, "new.txt", NodeKind::File) }), false, false, false,
            State::Syncing, "docs/new.txt" },
        { "inside an excluded folder a local operation does not show",
            pending(ops::Download { node(in_txt, ex, "in.txt", NodeKind::File) }), false, false, false, State::Excluded,
            "ex/in.txt" },
        { "inside an excluded folder a remote write shows", pending(ops::DeleteRemote { id_of(in_txt), 2 }), false,
            false, false, State::Syncing, "ex/in.txt" },
        { "the excluded folder itself counts as inside", pending(ops::MoveLocal { id_of(ex), id_of(root), "ex2" }),
            false, false, false, State::Excluded, "ex" },
    };
    for (auto const& c : cases) {
        Drive drive;
        drive.operations = { c.operation };
        drive.context.blocked = c.blocked;
        drive.context.uploads_paused = c.uploads_paused;
        drive.context.read_only_block = c.read_only_block;
        auto table = drive.plan();
        EXPECT_EQ(table.state_of(c.path), c.expected) << c.name;
        // One operation may mark its own path and no other. The excluded folder ex is present in
        // each row too, so the limit of one also shows that exclusion is kept apart from the
        // explicit states.
        EXPECT_LE(table.explicit_states().size(), 1u) << c.name;
    }
}

TEST(PlanStates, ProposalsKeepTheHighestState)
{
    Drive drive;
    std::string copy = "docs/a (conflicted copy, Laptop, 2024-03-05).txt";
    // The last field names a.txt as the file this entry is a conflicted copy of, and that is what
    // makes its path a conflict.
    drive.index.emplace(copy, OverlayIndexEntry { copy, id_of(50), NodeKind::File, id_of(a_txt) });
    drive.operations = {
        pending(upload_of(50)), // the conflict copy's upload: still "conflict"
        pending(upload_of(a_txt)),
        pending(ops::Download { node(a_txt, docs, "a.txt", NodeKind::File) }, OpState::Pending, now + 5000),
        pending(upload_of(top_txt)),
    };
    // Without a local node for id 50 the copy's upload would have no path, and the test would not
    // show that conflict beats syncing.
    drive.local.emplace(id_of(50), node(50, docs, "a (conflicted copy, Laptop, 2024-03-05).txt", NodeKind::File));
    drive.context.problem_paths = { "top.txt" };
    // Only docs gets a mark from these ids. The root has no entry in the index and 77 is in no
    // tree.
    drive.context.conflict_ids = { id_of(root), id_of(docs), id_of(77) };

    auto table = drive.plan();
    EXPECT_EQ(table.state_of(copy), State::Conflict);
    EXPECT_EQ(table.state_of("docs/a.txt"), State::Waiting); // one due and one held operation
    EXPECT_EQ(table.state_of("top.txt"), State::Error);      // a problem beats its upload
    EXPECT_EQ(table.state_of("docs"), State::Conflict);      // reported by the service
    EXPECT_EQ(table.explicit_states().count(""), 0u);        // a conflict on the drive root marks nothing
    // The root has no state of its own, so this one is summed up from what lies below, where the
    // error on top.txt outranks the conflicts.
    EXPECT_EQ(table.state_of(""), State::Error);
    EXPECT_EQ(table.explicit_states().size(), 4u);           // the unknown conflict id 77 marks nothing

    // The table knows every index entry, and only the pinned folder is excluded.
    EXPECT_EQ(table.known().size(), drive.index.size());
    ASSERT_TRUE(table.known().contains("ex/sub"));
    EXPECT_EQ(*table.known().find("ex/sub"), (KnownPath { id_of(sub), NodeKind::Folder }));
    EXPECT_EQ(table.excluded_folders(), (std::set<std::string, std::less<>> { "ex" }));
    // ex/sub is not listed in excluded_folders and still reads as excluded, through its parent.
    EXPECT_EQ(table.state_of("ex/sub"), State::Excluded);
}

TEST(PlanStates, ExcludedPinsWithoutALocalPathAreSkipped)
{
    Drive drive;
    drive.excluded = { id_of(ex), id_of(gone_txt), id_of(99) };
    EXPECT_EQ(drive.plan().excluded_folders(), (std::set<std::string, std::less<>> { "ex" }));
}

TEST(PlanStates, ResolvedUnreadablePaths)
{
    struct Problem {
        std::string message;
    };
    std::map<std::string, Problem> problems = {
        { "a.txt", { "unreadable" } },
        { "b.txt", { "unreadable" } },
        { "c.txt", { "quota_exceeded" } },
        { "d.txt", { "unreadable" } },
    };
    std::vector<std::string> scan = { "b.txt", "c.txt" };
    // a.txt and d.txt are recorded as unreadable and missing from the scan's list, so they are the
    // ones returned, in the order of the map. b.txt is still listed and stays a problem.
    EXPECT_EQ(resolved_unreadable_paths(problems, scan), (std::vector<std::string> { "a.txt", "d.txt" }));
    EXPECT_EQ(stale_unreadable_paths(problems, scan), (std::vector<std::string> { "a.txt", "d.txt" }));
    EXPECT_TRUE(resolved_unreadable_paths(std::map<std::string, Problem> {}, scan).empty());
}

}
