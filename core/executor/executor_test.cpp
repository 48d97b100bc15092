#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>

#include "core/executor/executor.h"
#include "tests/support/transfer_test_support.h"

namespace drive::testing {
namespace {

// Ops run against the development service and a temporary folder, with a view that the test
// keeps the way the engine would: each Applied or Completed set is applied to it.
class Executor : public TransferTest {
protected:
    void SetUp() override
    {
        TransferTest::SetUp();
        view.root_id = ns;
    }

    ExecOutcome run(Op op, std::optional<Uuid> id = std::nullopt)
    {
        PendingOp pending;
        pending.id = id.value_or(new_id());
        pending.op = std::move(op);
        auto outcome = execute_op(context(), view, pending);
        if (auto const* done = std::get_if<Applied>(&outcome))
            view_apply_write_set(view, done->write_set);
        if (auto const* done = std::get_if<Completed>(&outcome))
            view_apply_write_set(view, done->write_set);
        return outcome;
    }

    // A local file as the scanner records it: node and index entry.
    NodeState scan_file(std::string const& path, std::optional<Uuid> id = std::nullopt, std::optional<Uuid> parent = std::nullopt)
    {
        NodeState node;
        node.id = id.value_or(new_id());
        node.parent_id = parent.value_or(ns);
        node.name = path.substr(path.rfind('/') + 1);
        node.content_hash = must(hash_local_file(root(), path), "hash").content_hash;
        if (auto const* old = find(view.local, node.id)) {
            node.revision_id = old->revision_id;
            node.version = old->version;
        }
        view.local[node.id] = node;
        auto stat = must(local_metadata(root().path, path), "stat");
        view.index[path] = new_index_entry(*stat, path, node.id, node.content_hash);
        return node;
    }
    NodeState scan_folder(std::string const& path, std::optional<Uuid> parent = std::nullopt)
    {
        std::filesystem::create_directories(disk(path));
        NodeState node;
        node.id = new_id();
        node.parent_id = parent.value_or(ns);
        node.name = path.substr(path.rfind('/') + 1);
        node.kind = NodeKind::Folder;
        view.local[node.id] = node;
        view.index[path] = folder_index_entry(path, node.id);
        return node;
    }

    // A revision made by another device.
    RemoteNode remote_revision(Uuid node, Uuid parent, std::string const& name, std::string const& bytes,
        std::optional<Uuid> base)
    {
        auto& client = *device.client;
        Content content { { bytes } };
        auto plan = must(client.find_missing_blocks(ns, content.distinct(), base ? node : parent), "plan");
        for (auto const& hash : plan.missing)
            must(client.put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)), "put");
        return must(client.commit_revision(ns, content.commit(plan.upload_session_id, node, parent, name, base)), "commit");
    }
    RemoteNode service_node(Uuid id) { return must(device.client->get_node(ns, id), "get node"); }

    static NodeState const* find(NodeMap const& tree, Uuid const& id)
    {
        auto found = tree.find(id);
        return found == tree.end() ? nullptr : &found->second;
    }

    EngineView view;
};

std::string describe_outcome(ExecOutcome const& outcome)
{
    if (std::holds_alternative<Applied>(outcome))
        return "applied";
    if (std::holds_alternative<Completed>(outcome))
        return "completed";
    if (auto const* deferred = std::get_if<Deferred>(&outcome))
        return "deferred " + deferred->message + (deferred->rescan ? " rescan" : " norescan");
    return "failed " + describe(std::get<Failed>(outcome).error);
}

TEST_F(Executor, AFileGoesUpComesDownMovesAndIsDeleted)
{
    write("a.txt", "first");
    auto node = scan_file("a.txt");
    ASSERT_EQ(describe_outcome(run(ops::CreateRemote { node })), "applied");
    auto const* remote = find(view.remote, node.id);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->content_hash, blake3_of("first"));
    EXPECT_EQ(find(view.synced, node.id)->revision_id, remote->revision_id);

    // Another device's edit comes down; the local file is replaced whole.
    auto edited = remote_revision(node.id, ns, "a.txt", "second, from elsewhere", remote->revision_id);
    ASSERT_EQ(describe_outcome(run(ops::Download { edited.node })), "applied");
    EXPECT_EQ(read("a.txt"), "second, from elsewhere");
    EXPECT_EQ(view.index.at("a.txt").content_hash, blake3_of("second, from elsewhere"));
    EXPECT_EQ(find(view.synced, node.id)->revision_id, edited.node.revision_id);
    EXPECT_EQ(find(view.local, node.id)->content_hash, blake3_of("second, from elsewhere"));
    EXPECT_EQ(top_names(), std::vector<std::string> { "a.txt" });

    // A local edit goes up as a revision named by the op; sent again after a lost answer it ends
    // the same way.
    write("a.txt", "third, from here");
    auto local = scan_file("a.txt", node.id);
    auto op = new_id();
    ops::Upload upload { local, edited.node.revision_id };
    auto saved_view = view;
    ASSERT_EQ(describe_outcome(run(upload, op)), "applied");
    EXPECT_EQ(find(view.remote, node.id)->revision_id, op);
    auto after_first = view;
    view = saved_view;
    ASSERT_EQ(describe_outcome(run(upload, op)), "applied");
    EXPECT_EQ(view.remote, after_first.remote);
    EXPECT_EQ(view.synced, after_first.synced);

    // Renamed on the service, then on this device.
    auto version = find(view.remote, node.id)->version;
    ASSERT_EQ(describe_outcome(run(ops::MoveRemote { node.id, ns, "b.txt", version })), "applied");
    EXPECT_EQ(service_node(node.id).node.name, "b.txt");
    EXPECT_EQ(find(view.synced, node.id)->name, "b.txt");
    ASSERT_EQ(describe_outcome(run(ops::MoveLocal { node.id, ns, "b.txt" })), "applied");
    EXPECT_EQ(top_names(), std::vector<std::string> { "b.txt" });
    EXPECT_EQ(view.index.count("a.txt"), 0u);
    EXPECT_EQ(view.index.at("b.txt").id, node.id);

    // Trashed on the service and brought back.
    version = find(view.remote, node.id)->version;
    ASSERT_EQ(describe_outcome(run(ops::DeleteRemote { node.id, version })), "applied");
    EXPECT_TRUE(service_node(node.id).trashed);
    EXPECT_EQ(find(view.remote, node.id), nullptr);
    EXPECT_EQ(find(view.synced, node.id), nullptr);
    ASSERT_EQ(describe_outcome(run(ops::RestoreRemote { *find(view.local, node.id) })), "applied");
    EXPECT_FALSE(service_node(node.id).trashed);
    // A node already gone from the service is trashed without complaint.
    ASSERT_EQ(describe_outcome(run(ops::DeleteRemote { new_id(), 1 })), "applied");

    // Deleted on this device.
    view.synced[node.id] = *find(view.local, node.id);
    ASSERT_EQ(describe_outcome(run(ops::DeleteLocal { node.id })), "applied");
    EXPECT_TRUE(top_names().empty());
    EXPECT_TRUE(view.index.empty());
    EXPECT_TRUE(view.local.empty());
}

TEST_F(Executor, FoldersAndFilesArriveFromTheService)
{
    auto folder = make_folder(*device.client, ns, ns, "docs");
    auto file = remote_revision(new_id(), folder.node.id, "r.txt", "remote text", std::nullopt);
    view.remote[folder.node.id] = folder.node;
    view.remote[file.node.id] = file.node;

    // The folder must be on disk first.
    EXPECT_EQ(describe_outcome(run(ops::CreateLocal { file.node })), "deferred waiting for the folder on disk norescan");
    ASSERT_EQ(describe_outcome(run(ops::CreateLocal { folder.node })), "applied");
    auto op = new_id();
    ASSERT_EQ(describe_outcome(run(ops::CreateLocal { file.node }, op)), "applied");
    EXPECT_EQ(read("docs/r.txt"), "remote text");
    EXPECT_EQ(view.index.at("docs/r.txt").content_hash, file.node.content_hash);
    EXPECT_EQ(find(view.local, file.node.id)->revision_id, std::nullopt);
    EXPECT_EQ(find(view.synced, file.node.id)->revision_id, file.node.revision_id);

    // Restarted after the rename but before the result was recorded: the target is taken, and
    // the op waits for a scan (which finds the finished file) instead of writing again.
    view.local.erase(file.node.id);
    view.index.erase("docs/r.txt");
    EXPECT_EQ(describe_outcome(run(ops::CreateLocal { file.node }, op)), "deferred something already exists at that path rescan");
    EXPECT_EQ(read("docs/r.txt"), "remote text");

    // A new local folder goes up; its parent must be on the service first.
    auto sub = scan_folder("docs/sub", folder.node.id);
    auto deeper = scan_folder("docs/sub/deeper", sub.id);
    EXPECT_EQ(describe_outcome(run(ops::CreateRemote { deeper })), "deferred waiting for the folder to reach the server norescan");
    ASSERT_EQ(describe_outcome(run(ops::CreateRemote { sub })), "applied");
    ASSERT_EQ(describe_outcome(run(ops::CreateRemote { deeper })), "applied");
    EXPECT_EQ(service_node(deeper.id).node.parent_id, sub.id);
}

TEST_F(Executor, StaleOpsAreDeferredAndTouchNothing)
{
    write("a.txt", "synced");
    auto node = scan_file("a.txt");
    ASSERT_EQ(describe_outcome(run(ops::CreateRemote { node })), "applied");
    auto remote = *find(view.remote, node.id);
    write("a.txt", "edited after the scan");
    auto before = view;
    counting->requests = 0;

    struct Case {
        Op op;
        std::string expected;
    };
    auto orphan = node;
    orphan.id = new_id();
    orphan.parent_id.reset();
    auto lost = node;
    lost.id = new_id();
    lost.parent_id = new_id();
    Case const cases[] = {
        { ops::Download { remote }, "deferred file changed on this device rescan" },
        { ops::Upload { node, remote.revision_id }, "deferred file changed after it was scanned rescan" },
        { ops::Upload { orphan, std::nullopt }, "deferred file is not on the server norescan" },
        { ops::Download { lost }, "deferred file moved before download rescan" },
        { ops::MoveLocal { node.id, ns, "b.txt" }, "deferred file changed on this device rescan" },
        { ops::MoveLocal { lost.id, ns, "b.txt" }, "deferred item is gone rescan" },
        { ops::MoveLocal { node.id, new_id(), "b.txt" }, "deferred waiting for the folder on disk norescan" },
        { ops::DeleteLocal { node.id }, "deferred changed on this device since the delete was planned rescan" },
        { ops::Evict { node.id }, "deferred changed on this device since it was planned rescan" },
        { ops::ConflictCopy { remote, lost, "a (conflict).txt" }, "deferred conflicting file is gone rescan" },
        { ops::Adopt { lost, remote }, "deferred adopted item moved rescan" },
        { ops::ConflictRename { lost.id, "x.txt", remote.id, ConflictReason::Name }, "deferred renamed item is gone rescan" },
        { ops::CreateRemote { lost }, "deferred waiting for the folder to reach the server norescan" },
        { ops::MoveRemote { node.id, lost.parent_id, "b.txt", remote.version }, "deferred waiting for the folder to reach the server norescan" },
        { ops::CreateRemote { orphan }, "failed InvalidValue item without parent" },
        { ops::MoveRemote { node.id, std::nullopt, "b.txt", remote.version }, "failed InvalidValue item without parent" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(describe_outcome(run(entry.op)), entry.expected) << op_tag(entry.op);
    EXPECT_EQ(counting->requests.load(), 0);
    EXPECT_EQ(read("a.txt"), "edited after the scan");
    EXPECT_EQ(top_names(), std::vector<std::string> { "a.txt" });
    EXPECT_EQ(view.remote, before.remote);
    EXPECT_EQ(view.local, before.local);
    EXPECT_EQ(view.synced, before.synced);

    // The file is gone from the tree the op was planned against.
    view.local.erase(node.id);
    EXPECT_EQ(describe_outcome(run(ops::Download { remote })), "deferred file moved before download rescan");
}

TEST_F(Executor, LocalMovesCheckTheirTargets)
{
    auto a = scan_folder("a");
    write("a/f.txt", "inside");
    scan_file("a/f.txt", std::nullopt, a.id);
    write("other", "taken");
    scan_file("other");

    EXPECT_EQ(describe_outcome(run(ops::MoveLocal { a.id, a.id, "b" })), "failed InvalidValue cannot move a folder into itself");
    EXPECT_EQ(describe_outcome(run(ops::MoveLocal { a.id, ns, "other" })), "deferred something already exists at the new path rescan");
    // A change of letter case alone renames.
    ASSERT_EQ(describe_outcome(run(ops::MoveLocal { a.id, ns, "A" })), "applied");
    ASSERT_EQ(describe_outcome(run(ops::MoveLocal { a.id, ns, "ab" })), "applied");
    EXPECT_EQ(read("ab/f.txt"), "inside");
    EXPECT_EQ(view.index.count("a/f.txt"), 0u);
    EXPECT_EQ(view.index.at("ab/f.txt").path, "ab/f.txt");
    EXPECT_EQ(view.index.at("ab").id, a.id);
}

TEST_F(Executor, ConflictsStepAside)
{
    write("a.txt", "mine");
    auto local = scan_file("a.txt");
    auto remote = local;
    remote.id = new_id();
    write("a (conflict).txt", "an older copy");
    scan_file("a (conflict).txt");

    ASSERT_EQ(describe_outcome(run(ops::ConflictCopy { remote, local, "a (conflict).txt" })), "applied");
    EXPECT_EQ(read("a (conflict) 2.txt"), "mine");
    auto const& entry = view.index.at("a (conflict) 2.txt");
    EXPECT_EQ(entry.conflict_of, remote.id);
    EXPECT_EQ(entry.conflict_reason, "edit");
    EXPECT_EQ(find(view.local, local.id), nullptr);
    auto const* copy = find(view.local, entry.id);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name, "a (conflict) 2.txt");

    // The copy goes up marked as a conflict of the original, and the mark is cleared.
    ASSERT_EQ(describe_outcome(run(ops::CreateRemote { *copy })), "applied");
    EXPECT_EQ(view.index.at("a (conflict) 2.txt").conflict_of, std::nullopt);

    write("n.txt", "named");
    auto named = scan_file("n.txt");
    ASSERT_EQ(describe_outcome(run(ops::ConflictRename { named.id, "n (name).txt", remote.id, ConflictReason::Name })), "applied");
    EXPECT_EQ(read("n (name).txt"), "named");
    EXPECT_EQ(view.index.at("n (name).txt").conflict_reason, "name");
    EXPECT_EQ(find(view.local, named.id)->name, "n (name).txt");
}

// A folder set aside as a conflicted copy takes everything in it along as new items: the old
// ids belong to what the service still holds elsewhere, which it refuses to take again.
TEST_F(Executor, AFolderCopiedAsideGivesItsContentsNewIds)
{
    auto folder = scan_folder("f");
    write("f/a.txt", "a");
    auto a = scan_file("f/a.txt", std::nullopt, folder.id);
    auto sub = scan_folder("f/sub", folder.id);
    write("f/sub/b.txt", "b");
    auto b = scan_file("f/sub/b.txt", std::nullopt, sub.id);
    auto remote = folder;
    remote.name = "elsewhere";

    ASSERT_EQ(describe_outcome(run(ops::ConflictCopy { remote, folder, "f (copy)" })), "applied");
    EXPECT_EQ(read("f (copy)/sub/b.txt"), "b");
    std::set<Uuid> const old_ids { folder.id, a.id, sub.id, b.id };
    for (auto const& [id, node] : view.local)
        EXPECT_FALSE(old_ids.contains(id)) << node.name;
    std::vector<std::string> paths;
    for (auto const& [path, entry] : view.index) {
        paths.push_back(path);
        EXPECT_FALSE(old_ids.contains(entry.id)) << path;
        EXPECT_EQ(local_node_path(view, entry.id), path);
        EXPECT_EQ(entry.conflict_of.has_value(), path == "f (copy)") << path;
    }
    EXPECT_EQ(paths, (std::vector<std::string> { "f (copy)", "f (copy)/a.txt", "f (copy)/sub", "f (copy)/sub/b.txt" }));
}

// A download that can never land while the item stands as it is: a problem to show, not a wait
// to repeat. A plain file in the way is a change the next scan picks up instead.
TEST_F(Executor, DownloadsThatCanNeverLandAreStuck)
{
    std::string const bad_name = "the name cannot be used on this computer";
    std::string const in_the_way = "a link or special file is in the way";
    struct Case {
        std::string name;
        std::function<void(std::filesystem::path const&)> occupy;
        std::string outcome;
    };
    Case const cases[] = {
        { "..", nullptr, "stuck " + bad_name },
        { "a/b", nullptr, "stuck " + bad_name },
        { "", nullptr, "stuck " + bad_name },
        { std::string(256, 'x'), nullptr, "stuck " + bad_name },
        { "back\\slash", nullptr, "stuck " + bad_name },
        { "a:b", nullptr, "stuck " + bad_name },
        { "link", [](auto const& path) { std::filesystem::create_symlink("/nowhere", path); }, "stuck " + in_the_way },
        { "fifo", [](auto const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "stuck " + in_the_way },
        { "plain", [this](auto const&) { write("plain", "mine"); }, "deferred something already exists at that path rescan" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.occupy)
            c.occupy(disk(c.name));
        NodeState node { new_id(), ns, c.name, NodeKind::File, blake3_of("remote"), new_id(), 1 };
        auto outcome = run(ops::CreateLocal { node });
        auto const* deferred = std::get_if<Deferred>(&outcome);
        ASSERT_NE(deferred, nullptr) << describe_outcome(outcome);
        EXPECT_EQ(deferred->stuck ? "stuck " + deferred->message : describe_outcome(outcome), c.outcome);
    }
}

TEST_F(Executor, AdoptEvictAndTheSyncedTree)
{
    auto folder = scan_folder("f");
    write("f/x.txt", "x");
    auto child = scan_file("f/x.txt", std::nullopt, folder.id);
    auto service_folder = folder;
    service_folder.id = new_id();
    ASSERT_EQ(describe_outcome(run(ops::Adopt { folder, service_folder })), "applied");
    EXPECT_EQ(find(view.local, folder.id), nullptr);
    EXPECT_EQ(view.index.at("f").id, service_folder.id);
    EXPECT_EQ(find(view.local, child.id)->parent_id, service_folder.id);
    EXPECT_EQ(find(view.synced, service_folder.id)->name, "f");

    ASSERT_EQ(describe_outcome(run(ops::MarkSynced { child })), "applied");
    ASSERT_EQ(describe_outcome(run(ops::ForgetSynced { child.id })), "applied");
    EXPECT_EQ(find(view.synced, child.id), nullptr);

    view.synced[child.id] = *find(view.local, child.id);
    ASSERT_EQ(describe_outcome(run(ops::Evict { service_folder.id })), "applied");
    EXPECT_TRUE(top_names().empty());
    EXPECT_TRUE(view.local.empty());
    EXPECT_TRUE(view.synced.empty());
    EXPECT_TRUE(view.index.empty());

    // Nothing on disk: only the trees change.
    view.local[child.id] = child;
    ASSERT_EQ(describe_outcome(run(ops::DeleteLocal { child.id })), "applied");
    EXPECT_TRUE(view.local.empty());
}

TEST_F(Executor, AFolderRenamedHereKeepsItsContentsOnTheService)
{
    // Synced: folder "old" holding x.txt. Renamed on this device, the scan sees a new folder
    // "new" holding the same file.
    auto old_folder = make_folder(*device.client, ns, ns, "old");
    auto file = remote_revision(new_id(), old_folder.node.id, "x.txt", "kept", std::nullopt);
    view.remote[old_folder.node.id] = old_folder.node;
    view.remote[file.node.id] = file.node;
    view.synced = view.remote;
    auto renamed = scan_folder("new");
    write("new/x.txt", "kept");
    scan_file("new/x.txt", file.node.id, renamed.id);

    EXPECT_EQ(describe_outcome(run(ops::DeleteRemote { old_folder.node.id, old_folder.node.version })),
        "deferred waiting for its contents to move out norescan");
    EXPECT_FALSE(service_node(old_folder.node.id).trashed);

    ASSERT_EQ(describe_outcome(run(ops::CreateRemote { renamed })), "applied");
    ASSERT_EQ(describe_outcome(run(ops::MoveRemote { file.node.id, renamed.id, "x.txt", file.node.version })), "applied");
    ASSERT_EQ(describe_outcome(run(ops::DeleteRemote { old_folder.node.id, old_folder.node.version })), "applied");
    EXPECT_TRUE(service_node(old_folder.node.id).trashed);
    auto kept = service_node(file.node.id);
    EXPECT_FALSE(kept.trashed);
    EXPECT_EQ(kept.node.parent_id, renamed.id);
}

TEST_F(Executor, DeletesKeepTheSyncedRowsOfWhatMovedOutOnTheOtherSide)
{
    // On the service: folder "gone" was emptied (its file moved to the root), then the folder
    // was deleted on this device. The file's synced row still names the folder.
    auto gone = make_folder(*device.client, ns, ns, "gone");
    auto moved = remote_revision(new_id(), ns, "moved.txt", "still here", std::nullopt);
    view.remote[gone.node.id] = gone.node;
    view.remote[moved.node.id] = moved.node;
    view.synced = view.remote;
    view.synced[moved.node.id].parent_id = gone.node.id;
    ASSERT_EQ(describe_outcome(run(ops::DeleteRemote { gone.node.id, gone.node.version })), "applied");
    EXPECT_FALSE(view.synced.contains(gone.node.id));
    EXPECT_TRUE(view.synced.contains(moved.node.id));

    // On this device: folder "left" emptied by a local move of its file, then deleted on the
    // service, so the planner removes the folder here.
    auto left = scan_folder("left");
    write("out.txt", "moved here");
    auto out = scan_file("out.txt");
    view.synced[left.id] = left;
    view.synced[out.id] = out;
    view.synced[out.id].parent_id = left.id;
    ASSERT_EQ(describe_outcome(run(ops::DeleteLocal { left.id })), "applied");
    EXPECT_FALSE(std::filesystem::exists(disk("left")));
    EXPECT_FALSE(view.synced.contains(left.id));
    EXPECT_TRUE(view.synced.contains(out.id));
    EXPECT_TRUE(std::filesystem::exists(disk("out.txt")));
}

TEST_F(Executor, RefusalsRefreshTheNodeOnceThenBackOff)
{
    auto taken = make_folder(*device.client, ns, ns, "taken");
    auto mine = scan_folder("taken");
    view.local.erase(mine.id);
    mine.name = "taken";
    view.local[mine.id] = mine;

    // The first refusal teaches the view the node that holds the name.
    auto first = run(ops::CreateRemote { mine });
    ASSERT_EQ(describe_outcome(first), "completed");
    EXPECT_EQ(find(view.remote, taken.node.id)->name, "taken");
    // The same refusal again changes nothing: the op fails (and is backed off) instead of
    // completing and being planned again at once.
    EXPECT_EQ(describe_outcome(run(ops::CreateRemote { mine })), "failed Http 409 name_taken");

    // A stale version refreshes the node; a node the service lacks leaves the remote tree.
    auto moved = run(ops::MoveRemote { taken.node.id, ns, "renamed", taken.node.version + 5 });
    EXPECT_EQ(describe_outcome(moved), "failed Http 412 version_mismatch");
    // With an older copy in the view the refresh brings news: the op completes.
    view.remote[taken.node.id].version -= 1;
    EXPECT_EQ(describe_outcome(run(ops::MoveRemote { taken.node.id, ns, "renamed", taken.node.version + 5 })), "completed");
    EXPECT_EQ(find(view.remote, taken.node.id)->version, taken.node.version);
    auto ghost = new_id();
    view.remote[ghost] = NodeState { ghost, ns, "ghost", NodeKind::Folder, std::nullopt, std::nullopt, 1 };
    EXPECT_EQ(describe_outcome(run(ops::MoveRemote { ghost, ns, "renamed", 1 })), "completed");
    EXPECT_EQ(find(view.remote, ghost), nullptr);
    EXPECT_EQ(describe_outcome(refresh_remote_node(context(), ghost)), "completed");
}

}
}

namespace drive::testing {
namespace {

TEST_F(Executor, TheTargetChangingDuringADownloadKeepsTheTemporaryFileAway)
{
    auto file = remote_revision(new_id(), ns, "r.txt", "remote text", std::nullopt);
    view.remote[file.node.id] = file.node;

    // Something appears at the target while the content is fetched.
    counting->after_block_get = [this] { write("r.txt", "made here meanwhile"); };
    EXPECT_EQ(describe_outcome(run(ops::CreateLocal { file.node })), "deferred a file appeared at that path rescan");
    counting->after_block_get = nullptr;
    EXPECT_EQ(read("r.txt"), "made here meanwhile");
    EXPECT_EQ(top_names(), std::vector<std::string> { "r.txt" });

    // The synced copy is edited while the new content is fetched.
    write("r.txt", "synced text");
    auto local = scan_file("r.txt", file.node.id);
    view.synced[file.node.id] = local;
    auto edited = remote_revision(file.node.id, ns, "r.txt", "newer remote text", file.node.revision_id);
    counting->after_block_get = [this] { write("r.txt", "edited here meanwhile"); };
    EXPECT_EQ(describe_outcome(run(ops::Download { edited.node })), "deferred file changed on this device rescan");
    counting->after_block_get = nullptr;
    EXPECT_EQ(read("r.txt"), "edited here meanwhile");
    EXPECT_EQ(top_names(), std::vector<std::string> { "r.txt" });
}

TEST_F(Executor, ADownloadRestartedAfterItsRenameFindsTheNewContent)
{
    write("r.txt", "synced text");
    auto file = remote_revision(new_id(), ns, "r.txt", "synced text", std::nullopt);
    scan_file("r.txt", file.node.id);
    view.remote[file.node.id] = file.node;
    view.synced[file.node.id] = file.node;
    auto edited = remote_revision(file.node.id, ns, "r.txt", "newer remote text", file.node.revision_id);

    auto before = view;
    auto op = new_id();
    ASSERT_EQ(describe_outcome(run(ops::Download { edited.node }, op)), "applied");
    // The process died before the result was recorded: the op runs again on the old view. The
    // real path holds the whole new content, never a part of it, and the op asks for the scan
    // that records it.
    view = before;
    EXPECT_EQ(describe_outcome(run(ops::Download { edited.node }, op)), "deferred file changed on this device rescan");
    EXPECT_EQ(read("r.txt"), "newer remote text");
    EXPECT_EQ(top_names(), std::vector<std::string> { "r.txt" });
}

}
}
