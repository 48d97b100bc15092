// The random trees and changes of the convergence test, and one complete run with its checks.

#include "tests/support/convergence_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "core/planner/planner.h"
#include "core/model/local_path.h"

namespace drive::sim {

namespace {

std::string join_child(std::string const& parent, std::string const& name)
{
    return parent.empty() ? name : parent + "/" + name;
}

}

// ---- Random trees and changes ----

namespace {

// The pool is small and holds names that differ only in case, such as "docs" and "Docs", so taken
// names and case clashes come up often.
constexpr std::string_view plain_names[] = { "a", "b", "c", "A", "B", "notes", "x.txt", "y.txt", "X.txt", "a.b.txt",
    ".hidden", "Docs", "docs" };
constexpr std::string_view ignored_names[] = { "desktop.ini", "Thumbs.db", "~$x.docx", ".tarvikdrive-0.tmp" };

std::string random_name(Source& source, unsigned ignored_percent)
{
    if (source.chance(ignored_percent))
        return std::string(ignored_names[source.below(std::size(ignored_names))]);
    return std::string(plain_names[source.below(std::size(plain_names))]);
}

// Flips the letter case of the first letter; none when the name has no letter.
std::optional<std::string> case_flipped(std::string name)
{
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
            return name;
        }
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
            return name;
        }
    }
    return std::nullopt;
}

// The list must not be empty. Lists of folders made with the root have at least one entry; for the
// other lists the callers check first.
template<typename T>
T const& pick(Source& source, std::vector<T> const& items)
{
    return items[source.below(items.size())];
}

std::vector<Uuid> server_nodes(ModelServer const& server, bool folders_only, bool with_root)
{
    std::vector<Uuid> ids;
    for (auto const& [id, node] : server.tree()) {
        if ((!with_root && id == server.root_id()) || (folders_only && node.kind != NodeKind::Folder))
            continue;
        ids.push_back(id);
    }
    return ids;
}

// Unlike a scan this also lists items under ignored names, so those get changed as well. items()
// does not hold the root, hence the separate push.
std::vector<Uuid> disk_items(ModelDisk const& disk, bool folders_only, bool with_root)
{
    std::vector<Uuid> ids;
    if (with_root)
        ids.push_back(disk.root_id());
    for (auto const& [id, item] : disk.items()) {
        if (!folders_only || item.kind == NodeKind::Folder)
            ids.push_back(id);
    }
    return ids;
}

// Another client of the service changes the drive.
void change_remote(Source& source, ModelServer& server)
{
    // Most answers are not looked at: a change the server refuses, such as a taken name, just does
    // not happen, and the run goes on with fewer changes. out is there for the calls and is not
    // read.
    NodeState out;
    auto nodes = server_nodes(server, false, false);
    auto folders = server_nodes(server, true, true);
    // Reads the version at the time of the call, so these updates do not fail on an outdated one.
    auto version_of = [&](Uuid const& id) { return server.get(id)->node.version; };
    switch (source.below(8)) {
    case 0:
    case 1: {
        Uuid parent = pick(source, folders);
        std::string name = random_name(source, 8);
        if (source.chance(35))
            server.create_folder(source.next_id(), parent, name, &out);
        else
            server.commit_revision(source.next_id(), source.next_id(), parent, name, std::nullopt, source.next_content(), &out);
        break;
    }
    case 2: {
        std::vector<Uuid> files;
        for (auto const& id : nodes) {
            if (server.get(id)->node.kind == NodeKind::File)
                files.push_back(id);
        }
        if (!files.empty()) {
            auto entry = server.get(pick(source, files));
            server.commit_revision(source.next_id(), entry->node.id, *entry->node.parent_id, entry->node.name,
                entry->node.revision_id, source.next_content(), &out);
        }
        break;
    }
    case 3:
        if (!nodes.empty()) {
            Uuid id = pick(source, nodes);
            server.trash_node(id, version_of(id));
        }
        break;
    case 4:
    case 5:
        if (!nodes.empty()) {
            Uuid id = pick(source, nodes);
            Uuid parent = pick(source, folders);
            // Half of the moves keep the name. The target may lie inside the moved folder, which
            // the server refuses.
            std::string name = source.chance(50) ? server.get(id)->node.name : random_name(source, 4);
            server.update_node(id, version_of(id), name, parent, &out);
        }
        break;
    case 6:
        if (!nodes.empty()) {
            Uuid id = pick(source, nodes);
            if (auto flipped = case_flipped(server.get(id)->node.name))
                server.update_node(id, version_of(id), *flipped, std::nullopt, &out);
        }
        break;
    case 7:
        // Two nodes of one folder swap their names through a third name.
        if (nodes.size() >= 2) {
            Uuid first = pick(source, nodes);
            Uuid second = pick(source, nodes);
            auto a = server.get(first)->node;
            auto b = server.get(second)->node;
            // The first node steps aside to "swap-tmp" because the server allows no name twice in
            // a folder. For "a" and "b" the steps are a to swap-tmp, b to a, swap-tmp to b. The
            // version of the second node is still the one read above, while that of the first
            // changed with its rename and is read again.
            if (first != second && a.parent_id == b.parent_id
                && server.update_node(first, a.version, "swap-tmp", std::nullopt, &out) == Answer::Ok) {
                server.update_node(second, b.version, a.name, std::nullopt, &out);
                server.update_node(first, version_of(first), b.name, std::nullopt, &out);
            }
        }
        break;
    }
}

// The user changes the drive's folder.
void change_local(Source& source, ModelDisk& disk)
{
    auto items = disk_items(disk, false, false);
    auto folders = disk_items(disk, true, true);
    // Gives a copy, since the pointer from item would not outlive a remove of that item.
    auto item_of = [&](Uuid const& id) { return *disk.item(id); };
    switch (source.below(9)) {
    case 0:
    case 1: {
        bool folder = source.chance(35);
        disk.put(ModelDisk::Item { source.next_id(), pick(source, folders), random_name(source, 3),
            folder ? NodeKind::Folder : NodeKind::File, folder ? std::nullopt : std::optional(source.next_content()) });
        break;
    }
    case 2: {
        std::vector<Uuid> files;
        for (auto const& id : items) {
            if (disk.item(id)->kind == NodeKind::File)
                files.push_back(id);
        }
        // The id stays the same, so this is an edit in place, in contrast to case 8.
        if (!files.empty())
            disk.set_content(pick(source, files), source.next_content());
        break;
    }
    case 3:
        if (!items.empty())
            disk.remove(pick(source, items));
        break;
    case 4:
    case 5:
        if (!items.empty()) {
            Uuid id = pick(source, items);
            std::string name = source.chance(50) ? item_of(id).name : random_name(source, 0);
            Uuid parent = pick(source, folders);
            // rename would replace a file at the target. The check also skips a draw that leaves
            // the item where it is, because child then finds the item itself.
            if (!disk.child(parent, name))
                disk.rename(id, parent, name);
        }
        break;
    case 6:
        if (!items.empty()) {
            Uuid id = pick(source, items);
            auto flipped = case_flipped(item_of(id).name);
            if (flipped && !disk.child(item_of(id).parent, *flipped))
                disk.rename(id, item_of(id).parent, *flipped);
        }
        break;
    case 7:
        if (items.size() >= 2) {
            Uuid first = pick(source, items);
            Uuid second = pick(source, items);
            auto a = item_of(first);
            auto b = item_of(second);
            if (first != second && a.parent == b.parent && !disk.child(a.parent, "swap-tmp")) {
                disk.rename(first, a.parent, "swap-tmp");
                disk.rename(second, a.parent, a.name);
                disk.rename(first, a.parent, b.name);
            }
        }
        break;
    case 8:
        // Saved by an editor that writes a new file and replaces the old one: a new identity.
        if (!items.empty()) {
            Uuid id = pick(source, items);
            auto old = item_of(id);
            if (old.kind == NodeKind::File) {
                disk.remove(id);
                disk.put(ModelDisk::Item { source.next_id(), old.parent, old.name, NodeKind::File, source.next_content() });
            }
        }
        break;
    }
}

// Has no id and no version, so a tree from the disk can be compared with one from the server even
// though a scan carries no server versions.
struct Entry {
    NodeKind kind;
    std::optional<ContentHash> content;
    friend bool operator==(Entry const&, Entry const&) = default;
};

// Path to kind and content of every node reachable through names that are synced.
std::map<std::string, Entry> synced_paths(NodeMap const& tree, Uuid const& root_id)
{
    std::map<std::string, Entry> paths;
    std::function<void(Uuid const&, std::string const&)> walk = [&](Uuid const& folder, std::string const& prefix) {
        for (auto const& [id, node] : tree) {
            if (node.parent_id != folder || id == root_id || is_ignored_name(node.name))
                continue;
            std::string path = join_child(prefix, node.name);
            paths[path] = Entry { node.kind, node.content_hash };
            if (node.kind == NodeKind::Folder)
                walk(id, path);
        }
    };
    walk(root_id, "");
    return paths;
}

// The tree without nodes at or under an ignored name, root excluded.
NodeMap without_ignored(NodeMap const& tree, Uuid const& root_id)
{
    NodeMap kept;
    for (auto const& [id, node] : tree) {
        bool ignored = false;
        // Climbs from the node towards the root and drops the node at the first ignored name. A
        // parent missing from the tree drops it too, so what is kept hangs on the root through
        // synced names.
        for (Uuid current = id; current != root_id;) {
            auto it = tree.find(current);
            if (it == tree.end() || !it->second.parent_id || is_ignored_name(it->second.name)) {
                ignored = true;
                break;
            }
            current = *it->second.parent_id;
        }
        if (!ignored && id != root_id)
            kept.emplace(id, node);
    }
    return kept;
}

std::string describe_node(NodeState const& node)
{
    std::string text = node.id.to_string().substr(0, 8) + " '" + node.name + "' "
        + (node.kind == NodeKind::Folder ? "folder" : "file");
    if (node.parent_id)
        text += " in " + node.parent_id->to_string().substr(0, 8);
    // The first two bytes hold the low part of the count from next_content, so a count of 300
    // prints as #300. The shift binds tighter than the or.
    if (node.content_hash)
        text += " #" + std::to_string(node.content_hash->bytes[0] | node.content_hash->bytes[1] << 8);
    text += " v" + std::to_string(node.version);
    return text;
}

std::string describe_tree(std::string const& title, NodeMap const& tree)
{
    std::string text = title + ":\n";
    for (auto const& [id, node] : tree)
        text += "  " + describe_node(node) + "\n";
    return text;
}

// Holds the same nodes, inserted in a shuffled order. Where the iteration order of a NodeMap
// depends on how it was filled, a planner that leans on it can give a different plan.
NodeMap reinserted(NodeMap const& tree, Source& source)
{
    std::vector<NodeState> nodes;
    for (auto const& [id, node] : tree)
        nodes.push_back(node);
    std::shuffle(nodes.begin(), nodes.end(), source.random());
    NodeMap rebuilt;
    for (auto& node : nodes)
        rebuilt.emplace(node.id, std::move(node));
    return rebuilt;
}

std::set<ContentHash> file_contents(NodeMap const& tree)
{
    std::set<ContentHash> contents;
    for (auto const& [id, node] : tree) {
        if (node.kind == NodeKind::File && node.content_hash)
            contents.insert(*node.content_hash);
    }
    return contents;
}

// Takes items under ignored names too, which a scan leaves out, so content that ended up there
// still counts as kept.
std::set<ContentHash> disk_contents(ModelDisk const& disk)
{
    std::set<ContentHash> contents;
    for (auto const& [id, item] : disk.items()) {
        if (item.kind == NodeKind::File && item.content)
            contents.insert(*item.content);
    }
    return contents;
}

// Content that sync is responsible for: files reachable through names that are synced.
std::set<ContentHash> synced_contents(NodeMap const& tree, Uuid const& root_id)
{
    return file_contents(without_ignored(tree, root_id));
}

}

std::string describe(Op const& op)
{
    std::string text(op_tag(op));
    text += " " + op_node_id(op).to_string().substr(0, 8);
    std::visit(
        [&](auto const& v) {
            // The op types have different fields. Each requires check compiles its line only for
            // the types that have the field.
            if constexpr (requires { v.name; })
                text += " -> '" + v.name + "'";
            if constexpr (requires { v.parent_id; })
                text += v.parent_id ? " in " + v.parent_id->to_string().substr(0, 8) : "";
            if constexpr (requires { v.conflict_name; })
                text += " as '" + v.conflict_name + "'";
            if constexpr (requires { v.node; })
                text += " (" + describe_node(v.node) + ")";
        },
        op);
    return text;
}

// Builds one synced tree, changes both sides at random without syncing, then plans and executes in
// rounds until a plan is empty, and checks the end state. The random draws come from the seed, so
// a failing run can be replayed, given the same options, as these decide how many draws are made.
// Returns at the first failed check.
SimResult run_simulation(uint64_t seed, SimOptions const& options)
{
    Source source(seed);
    Uuid root_id = source.next_id();
    ModelServer server(root_id);
    ModelDisk disk(root_id);
    ConflictNameContext const context { "Laptop", "2024-03-05" };
    SimResult result;
    std::string log;
    std::string after;
    std::vector<std::string> rounds;
    // Captures by reference, so a failure shows the log and rounds gathered so far. The text in
    // after stays empty until the rounds are over.
    auto fail = [&](std::string const& why) {
        result.ok = false;
        result.failure = "seed " + std::to_string(seed) + ": " + why + "\n" + log;
        // The first rounds and the last ones tell the story; a loop repeats in between.
        for (size_t i = 0; i < rounds.size(); ++i) {
            // With 10 rounds this prints 0 to 2, one line of dots at 3, and 7 to 9. With 6 or
            // fewer nothing is left out, since 3 + 3 >= 6.
            if (i < 3 || i + 3 >= rounds.size())
                result.failure += rounds[i];
            else if (i == 3)
                result.failure += "...\n";
        }
        result.failure += after;
        return result;
    };

    // The base: one tree on both sides, recorded as synced.
    for (size_t i = 0; i < options.base_nodes; ++i) {
        // Listed again for each node, so folders made earlier can become parents. A taken name
        // adds nothing, so the base may hold fewer than base_nodes nodes.
        auto folders = server_nodes(server, true, true);
        Uuid parent = pick(source, folders);
        std::string name = random_name(source, 0);
        NodeState out;
        if (source.chance(35))
            server.create_folder(source.next_id(), parent, name, &out);
        else
            server.commit_revision(source.next_id(), source.next_id(), parent, name, std::nullopt, source.next_content(), &out);
    }
    // The disk is filled with the ids of this tree, so at the start a node has one id on the
    // server, on the disk and in synced.
    NodeMap synced = server.tree();
    // Parents first: a pass puts every node whose parent is already there.
    for (bool progress = true; progress;) {
        // A pass that puts nothing ends the loop. Whatever the order of the map, a pass completes
        // at least the next level, so a chain three deep needs at most three passes and an empty
        // one to stop.
        progress = false;
        for (auto const& [id, node] : synced) {
            if (id != root_id && !disk.item(id))
                progress |= disk.put(ModelDisk::Item { id, *node.parent_id, node.name, node.kind, node.content_hash });
        }
    }
    std::set<ContentHash> const base_contents = file_contents(synced);

    for (size_t i = 0; i < options.remote_changes; ++i)
        change_remote(source, server);
    for (size_t i = 0; i < options.local_changes; ++i)
        change_local(source, disk);

    // Content that must survive: everything new on either side, and what both sides still hold.
    std::set<ContentHash> must_survive;
    auto remote_now = synced_contents(server.tree(), root_id);
    auto local_now = synced_contents(disk.scan(), root_id);
    // Base content held by one side only was deleted or replaced on the other, so sync may drop
    // it. New content, and base content that both sides still have, must stay.
    for (auto const& content : remote_now) {
        if (!base_contents.contains(content) || local_now.contains(content))
            must_survive.insert(content);
    }
    // Base content on both sides was already added above, so only new local content is missing.
    for (auto const& content : local_now) {
        if (!base_contents.contains(content))
            must_survive.insert(content);
    }
    log += describe_tree("synced before", synced);
    log += describe_tree("remote before", server.tree());
    log += describe_tree("local before", disk.scan());

    bool converged = false;
    for (size_t round = 0; round < options.max_rounds; ++round) {
        // Both trees are read once per round. The ops of the round are planned from this picture,
        // even though the earlier ones then change the two sides.
        View view { root_id, server.tree(), disk.scan(), synced };
        std::vector<Op> ops = plan(context, PlanInput { view.remote, view.local, view.synced, root_id });
        if (options.check_determinism) {
            NodeMap remote = reinserted(view.remote, source);
            NodeMap local = reinserted(view.local, source);
            NodeMap base = reinserted(view.synced, source);
            if (plan(context, PlanInput { remote, local, base, root_id }) != ops)
                return fail("the plan differs for the same trees built in another order");
        }
        result.rounds = round + 1;
        if (std::getenv("PLANNER_TRACE")) {
            std::string text = "plan " + std::to_string(round) + ":\n";
            for (auto const& op : ops)
                text += "  " + describe(op) + "\n";
            text += describe_tree("synced", view.synced);
            std::fputs(text.c_str(), stderr);
        }
        // Checked before anything runs, so with max_rounds 5 at most four rounds can do work in a
        // run that converges.
        if (ops.empty()) {
            converged = true;
            break;
        }
        // One claim takes at most one op per node: the first one planned for it.
        std::vector<Op> batch;
        std::set<Uuid> taken;
        for (auto const& op : ops) {
            // insert reports false for a node already seen. Its later ops are dropped here and
            // have to come back, if still needed, in the next round's plan.
            if (taken.insert(op_node_id(op)).second)
                batch.push_back(op);
        }
        // The order within a batch is random, so a plan must not count on its ops running in
        // sequence.
        std::shuffle(batch.begin(), batch.end(), source.random());
        std::string& round_log = rounds.emplace_back("round " + std::to_string(round) + ":\n");
        for (auto const& op : batch) {
            Outcome outcome = execute(server, disk, source, view, op);
            // Indexed by the value of Outcome, so the order must match the enumerators.
            static constexpr char const* outcome_names[] = { "applied", "completed", "deferred", "FAILED" };
            round_log += "  " + describe(op) + ": " + outcome_names[static_cast<int>(outcome)] + "\n";
            // A failed op does not stop the run; it shows in the round's log if a later check
            // fails.
            if (outcome == Outcome::Applied)
                ++result.ops_applied;
        }
        // Carries over the synced tree of the view that execute worked on, so the next round plans
        // from it and not from the old base.
        synced = view.synced;
    }

    NodeMap remote = server.tree();
    NodeMap local = disk.scan();
    after += describe_tree("remote after", remote);
    after += describe_tree("local after", local);
    after += describe_tree("synced after", synced);
    if (!converged)
        return fail("no empty plan after " + std::to_string(options.max_rounds) + " rounds");
    if (synced_paths(remote, root_id) != synced_paths(local, root_id))
        return fail("local and remote differ by path, kind or content");
    // This compares whole nodes and not just paths, since the synced tree has to record what the
    // server holds, down to ids and versions.
    if (without_ignored(remote, root_id) != without_ignored(synced, root_id))
        return fail("the synced tree differs from the remote tree");
    auto remote_after = file_contents(remote);
    auto local_after = disk_contents(disk);
    // Either side will do, also under an ignored name or in a conflict copy. Content left only in
    // the server's trash counts as lost.
    for (auto const& content : must_survive) {
        if (!remote_after.contains(content) && !local_after.contains(content))
            return fail("content #" + std::to_string(content.bytes[0] | content.bytes[1] << 8) + " was lost");
    }
    return result;
}

}
