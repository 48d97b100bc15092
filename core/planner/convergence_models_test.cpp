// The model server and model disk of the convergence test, and tests of the models themselves
// (a model that accepts what the real side refuses would hide planner faults).

#include "tests/support/convergence_sim.h"

#include <functional>
#include <gtest/gtest.h>

#include "core/model/local_path.h"

namespace drive::sim {

// Each draw fills eight bytes, lowest byte first, so an id takes two draws and does not depend on
// the byte order of the machine.
Uuid Source::next_id()
{
    Uuid id;
    for (size_t i = 0; i < 16; i += 8) {
        uint64_t bits = m_random();
        for (size_t j = 0; j < 8; ++j)
            id.bytes[i + j] = static_cast<uint8_t>(bits >> (8 * j));
    }
    return id;
}

// A counter makes each call return content not seen before, which the run test needs to notice
// that one piece was lost. The count sits in the low bytes: a count of 300 gives 44 and 1, since
// 44 + 1 * 256 = 300.
ContentHash Source::next_content()
{
    ContentHash hash;
    uint64_t value = ++m_contents;
    for (size_t j = 0; j < 8; ++j)
        hash.bytes[j] = static_cast<uint8_t>(value >> (8 * j));
    hash.bytes[31] = 0xC0;
    return hash;
}

// ---- ModelServer ----

ModelServer::ModelServer(Uuid root_id)
    : m_root_id(root_id)
{
    m_entries[root_id] = Entry { NodeState { root_id, std::nullopt, "", NodeKind::Folder, std::nullopt, std::nullopt, 1 } };
}

NodeMap ModelServer::tree() const
{
    NodeMap tree;
    for (auto const& [id, entry] : m_entries) {
        if (!entry.trashed)
            tree.emplace(id, entry.node);
    }
    return tree;
}

// Returns a copy, trashed entries included. Later changes on the server do not reach it, so its
// version can go stale.
std::optional<ModelServer::Entry> ModelServer::get(Uuid const& id) const
{
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

bool ModelServer::is_live(Uuid const& id) const
{
    auto it = m_entries.find(id);
    return it != m_entries.end() && !it->second.trashed;
}

// Names are compared byte for byte, so "a" and "A" can share a folder. A trashed node no longer
// holds its name, which is why a restore may find it taken.
std::optional<Uuid> ModelServer::holder(Uuid const& parent, std::string const& name) const
{
    for (auto const& [id, entry] : m_entries) {
        if (!entry.trashed && entry.node.parent_id == parent && entry.node.name == name)
            return id;
    }
    return std::nullopt;
}

// A node counts as its own descendant, which update_node and trash_node rely on. The walk follows
// trashed entries too, and the step limit ends it if parent links ever formed a loop.
bool ModelServer::is_descendant(Uuid const& id, Uuid const& ancestor) const
{
    std::optional<Uuid> current = id;
    for (size_t steps = 0; current && steps < 10000; ++steps) {
        if (*current == ancestor)
            return true;
        auto it = m_entries.find(*current);
        if (it == m_entries.end())
            return false;
        current = it->second.node.parent_id;
    }
    return false;
}

Answer ModelServer::create_folder(Uuid const& id, Uuid const& parent, std::string const& name, NodeState* out)
{
    auto folder = m_entries.find(parent);
    if (folder == m_entries.end() || folder->second.trashed || folder->second.node.kind != NodeKind::Folder)
        return Answer::NotFound;
    // Trashed entries count here as well, so an id is never used for a second node.
    if (m_entries.contains(id))
        return Answer::Refused;
    if (holder(parent, name))
        return Answer::NameTaken;
    NodeState node { id, parent, name, NodeKind::Folder, std::nullopt, std::nullopt, tick() };
    m_entries[id] = Entry { node };
    *out = node;
    return Answer::Ok;
}

// An absent name or parent means keep the present one. The checks run before the first write, so
// an answer other than Ok leaves the node and out as they were.
Answer ModelServer::update_node(Uuid const& id, int64_t if_version, std::optional<std::string> const& name,
    std::optional<Uuid> const& parent, NodeState* out)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.trashed || id == m_root_id)
        return Answer::NotFound;
    if (it->second.node.version != if_version)
        return Answer::Precondition;
    // The argument of value_or is evaluated even when parent is given. The dereference holds
    // because only the root lacks a parent, and the root was turned away above.
    Uuid new_parent = parent.value_or(*it->second.node.parent_id);
    std::string new_name = name.value_or(it->second.node.name);
    // is_live comes first so that the lookup with [] cannot add an entry for an unknown id.
    if (!is_live(new_parent) || m_entries[new_parent].node.kind != NodeKind::Folder)
        return Answer::NotFound;
    // Without this a folder could end up inside itself, and its subtree would be cut off from the
    // root.
    if (is_descendant(new_parent, id))
        return Answer::Refused;
    if (auto taken = holder(new_parent, new_name); taken && *taken != id)
        return Answer::NameTaken;
    NodeState& node = it->second.node;
    // A request that changes nothing keeps the version, so versions held by others stay valid.
    if (node.parent_id != new_parent || node.name != new_name) {
        node.parent_id = new_parent;
        node.name = new_name;
        node.version = tick();
    }
    *out = node;
    return Answer::Ok;
}

Answer ModelServer::trash_node(Uuid const& id, int64_t if_version)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.trashed || id == m_root_id)
        return Answer::NotFound;
    if (it->second.node.version != if_version)
        return Answer::Precondition;
    // The group marks what went to the trash in one call. Something trashed earlier keeps its old
    // group: with f trashed as group 1 and its folder a as group 2, restoring a leaves f in the
    // trash.
    uint64_t group = ++m_trash_groups;
    for (auto& [other, entry] : m_entries) {
        if (!entry.trashed && is_descendant(other, id)) {
            entry.trashed = true;
            entry.trash_group = group;
            entry.node.version = tick();
        }
    }
    return Answer::Ok;
}

Answer ModelServer::restore_node(Uuid const& id, NodeState* out)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return Answer::NotFound;
    // The trashed ancestors come back first, each with what was trashed together with it.
    std::vector<Uuid> chain;
    // Collects the node and its trashed ancestors up to the first live one. The loop below goes
    // through them in reverse, since a node must not be live under a trashed folder. For a live
    // node the chain stays empty and nothing changes.
    for (std::optional<Uuid> current = id; current; current = m_entries[*current].node.parent_id) {
        if (!m_entries.contains(*current))
            return Answer::NotFound;
        if (!m_entries[*current].trashed)
            break;
        chain.push_back(*current);
    }
    // A taken name does not stop a restore: the restored node gets a free one.
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        uint64_t group = m_entries[*step].trash_group;
        // An earlier step may have brought this node back already. When a folder was trashed with
        // its file, both share a group, and the folder's step restores both.
        if (!m_entries[*step].trashed)
            continue;
        for (auto& [other, entry] : m_entries) {
            if (!entry.trashed || entry.trash_group != group)
                continue;
            entry.trashed = false;
            entry.node.version = tick();
            std::string const name = entry.node.name;
            auto taken = [&] {
                for (auto const& [id, sibling] : m_entries) {
                    if (id != other && !sibling.trashed && sibling.node.parent_id == entry.node.parent_id
                        && sibling.node.name == entry.node.name)
                        return true;
                }
                return false;
            };
            // The suffix is added to the name kept from before the loop, so the tries read "a", "a
            // (restored 1)", "a (restored 2)" and do not pile up.
            for (int i = 1; taken(); ++i)
                entry.node.name = name + " (restored " + std::to_string(i) + ")";
        }
    }
    *out = m_entries[id].node;
    return Answer::Ok;
}

// With a base this replaces the content of an existing file, and parent and name are not looked
// at, so a file renamed meanwhile still takes its new revision. Without a base it creates the
// file, and then the id must be unknown.
Answer ModelServer::commit_revision(Uuid const& revision_id, Uuid const& node_id, Uuid const& parent,
    std::string const& name, std::optional<Uuid> const& base_revision, ContentHash const& content, NodeState* out)
{
    auto it = m_entries.find(node_id);
    if (base_revision) {
        if (it == m_entries.end() || it->second.trashed)
            return Answer::NotFound;
        // The base has to be the current revision; otherwise content from another client would be
        // replaced unseen.
        if (it->second.node.revision_id != base_revision || it->second.node.kind != NodeKind::File)
            return Answer::StaleBase;
        it->second.node.revision_id = revision_id;
        it->second.node.content_hash = content;
        it->second.node.version = tick();
        // Older revisions stay in the map, so manifest can still answer for them.
        it->second.revisions[revision_id] = content;
        *out = it->second.node;
        return Answer::Ok;
    }
    // A first upload sent twice ends here: the second call finds the live node and gets StaleBase.
    if (it != m_entries.end())
        return it->second.trashed ? Answer::Refused : Answer::StaleBase;
    if (!is_live(parent) || m_entries[parent].node.kind != NodeKind::Folder)
        return Answer::NotFound;
    if (holder(parent, name))
        return Answer::NameTaken;
    NodeState node { node_id, parent, name, NodeKind::File, content, revision_id, tick() };
    Entry entry { node };
    entry.revisions[revision_id] = content;
    m_entries[node_id] = entry;
    *out = node;
    return Answer::Ok;
}

std::optional<ContentHash> ModelServer::manifest(Uuid const& node_id, Uuid const& revision_id) const
{
    auto it = m_entries.find(node_id);
    if (it == m_entries.end() || it->second.trashed)
        return std::nullopt;
    auto revision = it->second.revisions.find(revision_id);
    if (revision == it->second.revisions.end())
        return std::nullopt;
    return revision->second;
}

// ---- ModelDisk ----

NodeMap ModelDisk::scan() const
{
    NodeMap tree;
    tree.emplace(m_root_id, NodeState { m_root_id, std::nullopt, "", NodeKind::Folder, std::nullopt, std::nullopt, 0 });
    // An ignored folder is not entered, so what it holds is hidden too, whatever its own name.
    std::function<void(Uuid const&)> walk = [&](Uuid const& folder) {
        for (auto const& [id, item] : m_items) {
            if (item.parent != folder || is_ignored_name(item.name))
                continue;
            // The disk knows no revisions or versions, so these fields are left empty and 0 and
            // say nothing about the server's.
            tree.emplace(id, NodeState { id, item.parent, item.name, item.kind, item.content, std::nullopt, 0 });
            if (item.kind == NodeKind::Folder)
                walk(id);
        }
    };
    walk(m_root_id);
    return tree;
}

std::optional<Uuid> ModelDisk::child(Uuid const& parent, std::string const& name) const
{
    for (auto const& [id, item] : m_items) {
        if (item.parent == parent && item.name == name)
            return id;
    }
    return std::nullopt;
}

std::optional<Uuid> ModelDisk::at(std::string const& path) const
{
    Uuid current = m_root_id;
    if (path.empty())
        return current;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        auto next = child(current, part);
        if (!next)
            return std::nullopt;
        current = *next;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return current;
}

std::optional<std::string> ModelDisk::path_of(Uuid const& id) const
{
    std::string path;
    Uuid current = id;
    while (current != m_root_id) {
        auto it = m_items.find(current);
        if (it == m_items.end())
            return std::nullopt;
        path = path.empty() ? it->second.name : it->second.name + "/" + path;
        current = it->second.parent;
    }
    return path;
}

ModelDisk::Item const* ModelDisk::item(Uuid const& id) const
{
    auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : &it->second;
}

// The parent must be on the disk already, so a tree has to be put parents first.
bool ModelDisk::put(Item item)
{
    if (item.parent != m_root_id) {
        auto parent = m_items.find(item.parent);
        if (parent == m_items.end() || parent->second.kind != NodeKind::Folder)
            return false;
    }
    if (m_items.contains(item.id) || child(item.parent, item.name) || item.id == m_root_id)
        return false;
    m_items[item.id] = item;
    return true;
}

bool ModelDisk::rename(Uuid const& id, Uuid const& parent, std::string const& name)
{
    if (!m_items.contains(id))
        return false;
    if (parent != m_root_id && (!m_items.contains(parent) || m_items[parent].kind != NodeKind::Folder))
        return false;
    // Walks from the new parent up to the root. Meeting the item on the way means it would be
    // moved into itself.
    for (Uuid up = parent; up != m_root_id; up = m_items[up].parent) {
        if (up == id)
            return false;
    }
    if (auto there = child(parent, name); there && *there != id) {
        // rename() replaces a file; a folder in the way fails.
        if (m_items[*there].kind == NodeKind::Folder || m_items[id].kind == NodeKind::Folder)
            return false;
        // The replaced file is gone with its content, so a caller that must not lose it looks with
        // child first.
        m_items.erase(*there);
    }
    m_items[id].parent = parent;
    m_items[id].name = name;
    return true;
}

void ModelDisk::remove(Uuid const& id)
{
    // The children are collected first because each recursive call erases from m_items, which must
    // not happen while it is being walked.
    std::vector<Uuid> children;
    for (auto const& [other, item] : m_items) {
        if (item.parent == id)
            children.push_back(other);
    }
    for (auto const& child : children)
        remove(child);
    m_items.erase(id);
}

void ModelDisk::set_content(Uuid const& id, ContentHash content)
{
    m_items[id].content = content;
}

void ModelDisk::change_id(Uuid const& from, Uuid const& to)
{
    Item item = m_items[from];
    m_items.erase(from);
    item.id = to;
    m_items[to] = item;
    // Children refer to their folder by id, so they have to follow it to the new one, or path_of
    // would find no parent.
    for (auto& [other, child] : m_items) {
        if (child.parent == from)
            child.parent = to;
    }
}

// ---- Tests of the models ----

TEST(ConvergenceModel, ServerKeepsNamesUniqueAndChecksVersions)
{
    Source source(1);
    Uuid root = source.next_id();
    ModelServer server(root);
    NodeState a;
    NodeState b;
    ASSERT_EQ(server.create_folder(source.next_id(), root, "a", &a), Answer::Ok);
    EXPECT_EQ(server.create_folder(source.next_id(), root, "a", &b), Answer::NameTaken);
    ASSERT_EQ(server.create_folder(source.next_id(), root, "A", &b), Answer::Ok);
    EXPECT_EQ(server.update_node(b.id, b.version, "a", std::nullopt, &b), Answer::NameTaken);
    EXPECT_EQ(server.update_node(b.id, b.version + 1, "c", std::nullopt, &b), Answer::Precondition);
    EXPECT_EQ(server.update_node(a.id, a.version, std::nullopt, a.id, &a), Answer::Refused);
    NodeState file;
    ASSERT_EQ(server.commit_revision(source.next_id(), source.next_id(), a.id, "f", std::nullopt, source.next_content(), &file),
        Answer::Ok);
    // Adding f did not change the version of its folder, so the one from create_folder still fits.
    EXPECT_EQ(server.trash_node(a.id, a.version), Answer::Ok);
    EXPECT_FALSE(server.is_live(file.id));
    // Only the file is asked for; its folder has to come back with it.
    EXPECT_EQ(server.restore_node(file.id, &file), Answer::Ok);
    EXPECT_TRUE(server.is_live(a.id));
}

TEST(ConvergenceModel, DiskKeepsNamesUniqueAndScanSkipsIgnoredNames)
{
    Source source(2);
    Uuid root = source.next_id();
    ModelDisk disk(root);
    Uuid folder = source.next_id();
    ASSERT_TRUE(disk.put({ folder, root, "desktop.ini", NodeKind::Folder, std::nullopt }));
    ASSERT_TRUE(disk.put({ source.next_id(), folder, "inside", NodeKind::File, source.next_content() }));
    ASSERT_TRUE(disk.put({ source.next_id(), root, "a", NodeKind::File, source.next_content() }));
    EXPECT_FALSE(disk.put({ source.next_id(), root, "a", NodeKind::File, source.next_content() }));
    EXPECT_TRUE(disk.put({ source.next_id(), root, "A", NodeKind::File, source.next_content() }));
    EXPECT_EQ(disk.scan().size(), 3u); // the root, "a" and "A"
    EXPECT_EQ(disk.path_of(*disk.at("desktop.ini/inside")), "desktop.ini/inside");
    EXPECT_FALSE(disk.rename(folder, *disk.at("desktop.ini/inside"), "x"));
}

}
