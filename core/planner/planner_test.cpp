#include "core/planner/planner.h"

#include <gtest/gtest.h>

#include "tests/support/test_trees.h"

namespace drive {

namespace {

using namespace test_trees;

ConflictNameContext const laptop { "Laptop", "2024-03-05" };

std::string copy_name(std::string const& name)
{
    return conflict_name(name, laptop);
}

struct Trees {
    NodeMap remote;
    NodeMap local;
    NodeMap synced;
};

std::vector<Op> run(Trees const& trees, std::set<Uuid> const* keep = nullptr, bool selective = false)
{
    return plan(laptop, PlanInput { trees.remote, trees.local, trees.synced, root, keep, selective });
}

NodeState renamed(NodeState node, std::string name)
{
    node.name = std::move(name);
    return node;
}

NodeState moved(NodeState node, int parent)
{
    node.parent_id = id(parent);
    return node;
}

NodeState edited(NodeState node, int content)
{
    node.content_hash = hash(content);
    node.revision_id = id(1000 + content);
    return node;
}

}

TEST(Plan, EmptyTreesAndUnreachableRows)
{
    EXPECT_TRUE(run({ tree({}), tree({}), tree({}) }).empty());
    EXPECT_TRUE(run({ {}, {}, {} }).empty());
    // A synced row cut off from the root on both sides is handed over as a base alone.
    Trees trees { tree({ file(5, 9, "x", 1) }), local_tree({ file(5, 9, "x", 1) }), tree({ file(5, 9, "x", 1) }) };
    EXPECT_EQ(run(trees), (std::vector<Op> { ops::ForgetSynced { id(5) } }));
}

TEST(Plan, DeletionsAndRestoresOfWholeSubtrees)
{
    NodeState const folder = dir(10, 0, "f");
    NodeState const edited_file = file(11, 10, "e", 1);
    NodeState const sibling = file(12, 10, "s", 2);
    NodeMap const base = tree({ folder, edited_file, sibling });

    // Deleted on the server, a file inside edited here: the folder comes back with its content.
    Trees restore { tree({}), local_tree({ folder, edited(edited_file, 5), sibling }), base };
    EXPECT_EQ(run(restore), (std::vector<Op> { ops::RestoreRemote { on_disk(folder) } }));

    // Deleted on the server, only renamed here: deleted here too.
    Trees renamed_only { tree({}), local_tree({ renamed(folder, "g"), edited_file, sibling }), base };
    EXPECT_EQ(run(renamed_only), (std::vector<Op> { ops::DeleteLocal { folder.id } }));

    // Deleted here, a file inside changed on the server: both come back (ascending ids), the
    // unchanged sibling is deleted on the server.
    Trees comeback { tree({ folder, edited(edited_file, 5), renamed(sibling, "s") }), local_tree({}), base };
    EXPECT_EQ(run(comeback), (std::vector<Op> { ops::CreateLocal { folder }, ops::CreateLocal { edited(edited_file, 5) },
                                 ops::DeleteRemote { sibling.id, sibling.version } }));

    // Deleted here, nothing changed on the server: one deletion for the top folder.
    Trees whole { base, local_tree({}), base };
    EXPECT_EQ(run(whole), (std::vector<Op> { ops::DeleteRemote { folder.id, folder.version } }));
}

TEST(Plan, NodesOnOneSideAndTheirTwins)
{
    NodeState const remote_file = file(20, 0, "same", 1);
    NodeState const local_file = file(21, 0, "same", 1);
    // Equal content: adopted; other content or kind: the local node steps aside.
    EXPECT_EQ(run({ tree({ remote_file }), local_tree({ local_file }), tree({}) }),
        (std::vector<Op> { ops::Adopt { on_disk(local_file), remote_file } }));
    EXPECT_EQ(run({ tree({ remote_file }), local_tree({ edited(local_file, 2) }), tree({}) }),
        (std::vector<Op> { ops::ConflictRename { local_file.id, copy_name("same"), remote_file.id, ConflictReason::Name } }));
    EXPECT_EQ(run({ tree({ remote_file }), local_tree({ dir(21, 0, "same") }), tree({}) }),
        (std::vector<Op> { ops::ConflictRename { local_file.id, copy_name("same"), remote_file.id, ConflictReason::Name } }));

    // Two remote nodes with one name: the greater id is the twin.
    NodeState const greater = file(30, 0, "same", 7);
    EXPECT_EQ(run({ tree({ remote_file, greater }), local_tree({ file(25, 0, "same", 7) }), tree({}) }),
        (std::vector<Op> { ops::Adopt { on_disk(file(25, 0, "same", 7)), greater } }));

    // Twin folders: adopted; children stay under their own parents for now.
    NodeState const remote_folder = dir(40, 0, "d");
    NodeState const local_folder = dir(41, 0, "d");
    Trees folders { tree({ remote_folder, file(42, 40, "r", 1) }), local_tree({ local_folder, file(43, 41, "l", 2) }), tree({}) };
    EXPECT_EQ(run(folders), (std::vector<Op> { ops::Adopt { on_disk(local_folder), remote_folder },
                                ops::CreateLocal { file(42, 40, "r", 1) }, ops::CreateRemote { on_disk(file(43, 41, "l", 2)) } }));
}

TEST(Plan, NewLocalNodeAtThePlaceOfAServerNode)
{
    NodeState const x = file(50, 0, "name", 1);
    NodeState const newcomer = file(60, 0, "name", 2);
    // The server node was renamed here: it leaves the place on the server first.
    EXPECT_EQ(run({ tree({ x }), local_tree({ renamed(x, "other"), newcomer }), tree({ x }) }),
        (std::vector<Op> { ops::MoveRemote { x.id, x.parent_id, "other", x.version } }));
    // The server node was deleted here and is about to be deleted there.
    EXPECT_EQ(run({ tree({ x }), local_tree({ newcomer }), tree({ x }) }),
        (std::vector<Op> { ops::DeleteRemote { x.id, x.version } }));
    // The server moved its node into the place where the new local node sits: the new local
    // node steps aside (the server's move would otherwise wait for ever).
    NodeState const base_x = renamed(x, "old");
    EXPECT_EQ(run({ tree({ x }), local_tree({ base_x, newcomer }), tree({ base_x }) }),
        (std::vector<Op> { ops::MoveLocal { x.id, x.parent_id, "name" },
            ops::ConflictRename { newcomer.id, copy_name("name"), x.id, ConflictReason::Name } }));
}

TEST(Plan, MoveRemoteOntoAnOccupiedPlace)
{
    NodeState const mover = file(70, 0, "a", 1);
    NodeState const holder = file(71, 0, "b", 2);
    // The holder exists only on the server: the mover steps aside here.
    EXPECT_EQ(run({ tree({ mover, holder }), local_tree({ renamed(mover, "b") }), tree({ mover }) }),
        (std::vector<Op> { ops::ConflictRename { mover.id, copy_name("b"), holder.id, ConflictReason::Name } }));
    // The holder moved away here: the move waits for it.
    EXPECT_EQ(run({ tree({ mover, holder }), local_tree({ renamed(mover, "b"), renamed(holder, "c") }), tree({ mover, holder }) }),
        (std::vector<Op> { ops::MoveRemote { mover.id, mover.parent_id, "b", mover.version },
            ops::MoveRemote { holder.id, holder.parent_id, "c", holder.version } }));
    // The holder is about to be deleted on the server.
    EXPECT_EQ(run({ tree({ mover, holder }), local_tree({ renamed(mover, "b") }), tree({ mover, holder }) }),
        (std::vector<Op> { ops::MoveRemote { mover.id, mover.parent_id, "b", mover.version },
            ops::DeleteRemote { holder.id, holder.version } }));
    // The server moved the holder there while this device moved the mover there: the server's
    // place wins and the mover steps aside.
    NodeState const holder_before = renamed(holder, "elsewhere");
    EXPECT_EQ(run({ tree({ mover, holder }), local_tree({ renamed(mover, "b"), holder_before }), tree({ mover, holder_before }) }),
        (std::vector<Op> { ops::ConflictRename { mover.id, copy_name("b"), holder.id, ConflictReason::Name },
            ops::MoveLocal { holder.id, holder.parent_id, "b" } }));
}

TEST(Plan, NamesSwappedOnOneSideStepAsideOnce)
{
    NodeState const a = file(80, 0, "a", 1);
    NodeState const b = file(81, 0, "b", 2);
    NodeMap const base = tree({ a, b });
    // Swapped here: the least id takes a free name on the server first; the other waits.
    EXPECT_EQ(run({ base, local_tree({ renamed(a, "b"), renamed(b, "a") }), base }),
        (std::vector<Op> { ops::MoveRemote { a.id, a.parent_id, copy_name("a"), a.version },
            ops::MoveRemote { b.id, b.parent_id, "a", b.version } }));
    // Swapped on the server: the same on disk.
    EXPECT_EQ(run({ tree({ renamed(a, "b"), renamed(b, "a") }), local_tree({ a, b }), base }),
        (std::vector<Op> { ops::MoveLocal { a.id, a.parent_id, copy_name("a") }, ops::MoveLocal { b.id, b.parent_id, "a" } }));
}

TEST(Plan, FoldersMovedIntoEachOther)
{
    NodeState const a = dir(90, 0, "a");
    NodeState const b = dir(91, 0, "b");
    NodeMap const base = tree({ a, b });
    // Here a went into b, on the server b went into a: the server's arrangement wins.
    EXPECT_EQ(run({ tree({ a, moved(b, 90) }), local_tree({ moved(a, 91), b }), base }),
        (std::vector<Op> { ops::MoveLocal { a.id, a.parent_id, "a" }, ops::MoveLocal { b.id, id(90), "b" } }));
}

TEST(Plan, MovesIntoFoldersDeletedOnTheOtherSide)
{
    NodeState const folder = dir(100, 0, "f");
    NodeState const x = file(101, 0, "x", 1);
    NodeMap const base = tree({ folder, x });
    // The server moved x into f, f was deleted here: f comes back, x follows the server.
    EXPECT_EQ(run({ tree({ folder, moved(x, 100) }), local_tree({ x }), base }),
        (std::vector<Op> { ops::CreateLocal { folder }, ops::MoveLocal { x.id, folder.id, "x" } }));
    // x was moved into f here, f was deleted on the server: f is restored there, and x follows
    // once the next pass has seen where f landed.
    EXPECT_EQ(run({ tree({ x }), local_tree({ folder, moved(x, 100) }), base }),
        (std::vector<Op> { ops::RestoreRemote { on_disk(folder) } }));
    // The server moved x out of f and deleted f: f is deleted here only once x has left it.
    NodeMap const inside_here = tree({ folder, moved(x, 100) });
    EXPECT_EQ(run({ tree({ x }), local_tree({ folder, moved(x, 100) }), inside_here }),
        (std::vector<Op> { ops::MoveLocal { x.id, root, "x" } }));
    // ...and when the server gave x the name of f, x first takes a free name beside it.
    NodeMap const named_inside = tree({ renamed(folder, "x"), moved(x, 100) });
    EXPECT_EQ(run({ tree({ x }), local_tree({ renamed(folder, "x"), moved(x, 100) }), named_inside }),
        (std::vector<Op> { ops::MoveLocal { x.id, root, copy_name("x") } }));
    // x was moved out of f here and f deleted here: f is deleted on the server only once x
    // has left it there.
    NodeMap const inside = tree({ folder, moved(x, 100) });
    EXPECT_EQ(run({ inside, local_tree({ x }), inside }), (std::vector<Op> { ops::MoveRemote { x.id, root, "x", x.version } }));
}

TEST(Plan, MovesThatWaitForTheirOwnPlace)
{
    // The server made a new folder "m" where this node sits here and moved the node into it:
    // the node steps aside here so the folder can be created.
    NodeState const y = file(150, 0, "m", 1);
    NodeState const folder = dir(151, 0, "m");
    EXPECT_EQ(run({ tree({ folder, moved(y, 151) }), local_tree({ y }), tree({ y }) }),
        (std::vector<Op> { ops::MoveLocal { y.id, root, copy_name("m") } }));
    // Here the node went into a new folder named as the node is on the server: the node takes
    // a free name on the server so the folder can be created there.
    NodeState const x = file(152, 0, "d", 2);
    NodeState const fresh = dir(153, 0, "d");
    EXPECT_EQ(run({ tree({ x }), local_tree({ fresh, moved(x, 153) }), tree({ x }) }),
        (std::vector<Op> { ops::MoveRemote { x.id, root, copy_name("d"), x.version } }));
    // Here the node left a folder that was deleted here, taking that folder's name; there the
    // folder, still holding the node, waits for the node, and the node waits for the name.
    NodeState const f = dir(154, 0, "n");
    NodeState const inside = file(155, 154, "x", 3);
    NodeMap const base = tree({ f, inside });
    EXPECT_EQ(run({ base, local_tree({ moved(renamed(inside, "n"), 0) }), base }),
        (std::vector<Op> { ops::MoveRemote { inside.id, root, copy_name("n"), inside.version } }));
}

TEST(Plan, RestoresComeBeforeDeletions)
{
    // A node edited here and trashed on the server is restored; the deletion of a folder
    // deleted here waits for the next pass (the restore may land in it).
    NodeState const f = dir(160, 0, "f");
    NodeState const edited_here = file(161, 0, "e", 1);
    EXPECT_EQ(run({ tree({ f }), local_tree({ edited(edited_here, 2) }), tree({ f, edited_here }) }),
        (std::vector<Op> { ops::RestoreRemote { on_disk(edited(edited_here, 2)) } }));
    // A folder trashed on the server holds a file new here and a node moved into it here. The
    // server restores the folder where and as it was when trashed, perhaps under an ignored
    // name: nothing goes into it before the next pass has seen where it landed.
    NodeState const g = dir(162, 0, "g");
    NodeState const fresh = file(163, 162, "n", 6);
    NodeState const y = file(164, 0, "y", 7);
    NodeMap const here = local_tree({ g, fresh, moved(y, 162) });
    EXPECT_EQ(run({ tree({ y }), here, tree({ g, y }) }), (std::vector<Op> { ops::RestoreRemote { on_disk(g) } }));
    // It landed out of sync's sight: the folder here is kept as a new node, and its contents
    // wait for it instead of following the restored folder into hiding.
    NodeState const hidden = renamed(g, "Thumbs.db");
    EXPECT_EQ(run({ tree({ hidden, y }), here, tree({ g, y }) }),
        (std::vector<Op> { ops::ConflictCopy { hidden, on_disk(g), copy_name("g") } }));
}

TEST(Plan, IgnoredNamesOnTheServerStayOutOfSync)
{
    NodeState const junk = file(110, 0, "desktop.ini", 1);
    NodeState const thumbs = file(111, 0, "Thumbs.db", 2);
    NodeState const temp_folder = dir(112, 0, ".tarvikdrive-1234.tmp");
    NodeState const inside = file(113, 112, "inside", 3);
    // Never created here; never deleted there for being absent here.
    EXPECT_TRUE(run({ tree({ junk, temp_folder, inside }), local_tree({}), tree({}) }).empty());
    EXPECT_EQ(run({ tree({ thumbs }), local_tree({}), tree({ thumbs }) }), (std::vector<Op> { ops::ForgetSynced { thumbs.id } }));
    // A node the server moved under such a name reads as gone there.
    NodeState const x = file(114, 0, "x", 4);
    EXPECT_EQ(run({ tree({ temp_folder, moved(x, 112) }), local_tree({ x }), tree({ x }) }),
        (std::vector<Op> { ops::DeleteLocal { x.id } }));
    // Nothing is moved into such a folder on the server: the folder here (renamed there to an
    // ignored name) first becomes a node of its own.
    NodeState const y = file(115, 0, "y", 5);
    NodeState const hidden_folder = dir(116, 0, "~$lock");
    NodeState const visible = renamed(hidden_folder, "visible");
    EXPECT_EQ(run({ tree({ hidden_folder, y }), local_tree({ visible, moved(y, 116) }), tree({ visible, y }) }),
        (std::vector<Op> { ops::ConflictCopy { hidden_folder, on_disk(visible), copy_name("visible") } }));
}

// A node the server still lists in a tree that does not hold together (its parent is itself,
// two folders are each other's parent, its parent is not listed) is unknown, not deleted: its
// local copy stays with everything in it, edits included, until the server's tree reaches it
// again or really removes it. A node moved under an ignored name is out of view instead (above).
TEST(Plan, NodesCutOffByAnInconsistentServerTreeStay)
{
    NodeState const folder = dir(120, 0, "f");
    NodeState const inside = file(121, 120, "in", 1);
    NodeState const other = dir(122, 0, "g");
    NodeState const loose = file(123, 0, "loose", 2);
    NodeMap const base = tree({ folder, inside, other, loose });
    struct Case {
        char const* name;
        NodeMap remote;
    };
    Case const cases[] = {
        { "its own parent", tree({ moved(folder, 120), inside, other, moved(loose, 123) }) },
        { "a cycle of two folders", tree({ moved(folder, 122), inside, moved(other, 120), moved(loose, 122) }) },
        { "a parent not listed", tree({ moved(folder, 130), inside, other, moved(loose, 131) }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run({ c.remote, local_tree({ folder, inside, other, loose }), base }), (std::vector<Op> {}));
        // Edited here meanwhile: still nothing until the tree is whole again.
        EXPECT_EQ(run({ c.remote, local_tree({ folder, edited(inside, 7), other, edited(loose, 8) }), base }), (std::vector<Op> {}));
    }
    // Healed: the node is back where it was, and the edit goes up.
    EXPECT_EQ(run({ base, local_tree({ folder, edited(inside, 7), other, loose }), base }),
        (std::vector<Op> { ops::Upload { on_disk(edited(inside, 7)), inside.revision_id } }));
    // Really removed: the local copy goes.
    EXPECT_EQ(run({ tree({ other }), local_tree({ folder, inside, other, loose }), base }),
        (std::vector<Op> { ops::DeleteLocal { folder.id }, ops::DeleteLocal { loose.id } }));
}

TEST(Plan, KeepSetEvictsCleanCopies)
{
    NodeState const kept = dir(120, 0, "kept");
    NodeState const gone = dir(121, 0, "gone");
    NodeState const clean = file(122, 121, "c", 1);
    NodeState const dirty_folder = dir(123, 0, "dirty");
    NodeState const dirty = file(124, 123, "d", 2);
    NodeMap const base = tree({ kept, gone, clean, dirty_folder, dirty });
    std::set<Uuid> const keep { kept.id };
    EXPECT_EQ(run({ base, local_tree({ kept, gone, clean, dirty_folder, edited(dirty, 9) }), base }, &keep),
        (std::vector<Op> { ops::Evict { gone.id }, ops::Upload { on_disk(edited(dirty, 9)), dirty.revision_id } }));
}

TEST(Plan, KeepSetDecidesWhatComesBack)
{
    NodeState const out = file(130, 0, "out", 1);
    NodeState const in = file(131, 0, "in", 2);
    NodeMap const base = tree({ out, in });
    std::set<Uuid> const keep { in.id };
    // Only on the server and outside the keep set: nothing.
    EXPECT_TRUE(run({ tree({ out }), local_tree({}), tree({}) }, &keep).empty());
    // Deleted here and changed on the server: forgotten outside the keep set, back inside it.
    EXPECT_EQ(run({ tree({ edited(out, 5), edited(in, 6) }), local_tree({}), base }, &keep),
        (std::vector<Op> { ops::ForgetSynced { out.id }, ops::CreateLocal { edited(in, 6) } }));
    // Deleted here and unchanged there: deleted there, in the keep set or not...
    EXPECT_EQ(run({ base, local_tree({}), base }, &keep),
        (std::vector<Op> { ops::DeleteRemote { out.id, out.version }, ops::DeleteRemote { in.id, in.version } }));
    // ...unless the keep set is the folder selection: then outside it the row is forgotten.
    EXPECT_EQ(run({ base, local_tree({}), base }, &keep, true),
        (std::vector<Op> { ops::ForgetSynced { out.id }, ops::DeleteRemote { in.id, in.version } }));
}

TEST(Plan, SelectiveSyncAndServerMovesOutOfTheSelection)
{
    NodeState const excluded = dir(140, 0, "excluded");
    NodeState const f = file(141, 0, "f", 1);
    NodeState const folder = dir(142, 0, "sub");
    NodeState const fresh = file(143, 142, "new", 3);
    NodeMap const remote = tree({ excluded, moved(f, 140), moved(folder, 140) });
    NodeMap const base = tree({ f, folder });
    std::set<Uuid> const keep { f.id, folder.id, fresh.id };
    // Unchanged here: evicted.
    EXPECT_EQ(run({ remote, local_tree({ f, folder }), base }, &keep, true),
        (std::vector<Op> { ops::Evict { f.id }, ops::Evict { folder.id } }));
    // Edited here: a conflict copy keeps the edit; a folder with new content keeps it and
    // loses only its move.
    EXPECT_EQ(run({ remote, local_tree({ edited(f, 2), folder, fresh }), base }, &keep, true),
        (std::vector<Op> { ops::ConflictCopy { moved(f, 140), on_disk(edited(f, 2)), copy_name("f") },
            ops::CreateRemote { on_disk(fresh) } }));
    // Not selective: plain moves.
    EXPECT_EQ(run({ remote, local_tree({ f, folder }), base }, nullptr, false),
        (std::vector<Op> { ops::CreateLocal { excluded }, ops::MoveLocal { f.id, excluded.id, "f" },
            ops::MoveLocal { folder.id, excluded.id, "sub" } }));
}

TEST(Plan, SameResultWhateverTheInsertionOrder)
{
    std::vector<NodeState> nodes { dir(1, 0, "a"), file(2, 1, "x", 1), file(3, 0, "x", 2), dir(4, 1, "b"), file(5, 4, "y", 3) };
    NodeMap forward = tree({});
    NodeMap backward = tree({});
    for (auto const& node : nodes)
        forward.emplace(node.id, node);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        backward.emplace(it->id, *it);
    NodeMap const local = local_tree({ dir(1, 0, "a"), file(6, 0, "x", 9) });
    EXPECT_EQ(run({ forward, local, tree({ dir(1, 0, "a") }) }), run({ backward, local, tree({ dir(1, 0, "a") }) }));
}

}
