// The model server, model disk and model executor of the convergence test, and tests of the
// models themselves (a model that accepts what the real side refuses would hide planner faults).

#include "core/planner/convergence_sim.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include "core/planner/planner.h"
#include "core/store/local_path.h"

namespace drive::sim {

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

std::optional<Uuid> ModelServer::holder(Uuid const& parent, std::string const& name) const
{
    for (auto const& [id, entry] : m_entries) {
        if (!entry.trashed && entry.node.parent_id == parent && entry.node.name == name)
            return id;
    }
    return std::nullopt;
}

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
    if (m_entries.contains(id))
        return Answer::Refused;
    if (holder(parent, name))
        return Answer::NameTaken;
    NodeState node { id, parent, name, NodeKind::Folder, std::nullopt, std::nullopt, tick() };
    m_entries[id] = Entry { node };
    *out = node;
    return Answer::Ok;
}

Answer ModelServer::update_node(Uuid const& id, int64_t if_version, std::optional<std::string> const& name,
    std::optional<Uuid> const& parent, NodeState* out)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.trashed || id == m_root_id)
        return Answer::NotFound;
    if (it->second.node.version != if_version)
        return Answer::Precondition;
    Uuid new_parent = parent.value_or(*it->second.node.parent_id);
    std::string new_name = name.value_or(it->second.node.name);
    if (!is_live(new_parent) || m_entries[new_parent].node.kind != NodeKind::Folder)
        return Answer::NotFound;
    if (is_descendant(new_parent, id))
        return Answer::Refused;
    if (auto taken = holder(new_parent, new_name); taken && *taken != id)
        return Answer::NameTaken;
    NodeState& node = it->second.node;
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
            for (int i = 1; taken(); ++i)
                entry.node.name = name + " (restored " + std::to_string(i) + ")";
        }
    }
    *out = m_entries[id].node;
    return Answer::Ok;
}

Answer ModelServer::commit_revision(Uuid const& revision_id, Uuid const& node_id, Uuid const& parent,
    std::string const& name, std::optional<Uuid> const& base_revision, ContentHash const& content, NodeState* out)
{
    auto it = m_entries.find(node_id);
    if (base_revision) {
        if (it == m_entries.end() || it->second.trashed)
            return Answer::NotFound;
        if (it->second.node.revision_id != base_revision || it->second.node.kind != NodeKind::File)
            return Answer::StaleBase;
        it->second.node.revision_id = revision_id;
        it->second.node.content_hash = content;
        it->second.node.version = tick();
        it->second.revisions[revision_id] = content;
        *out = it->second.node;
        return Answer::Ok;
    }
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
    std::function<void(Uuid const&)> walk = [&](Uuid const& folder) {
        for (auto const& [id, item] : m_items) {
            if (item.parent != folder || is_ignored_name(item.name))
                continue;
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
    for (Uuid up = parent; up != m_root_id; up = m_items[up].parent) {
        if (up == id)
            return false;
    }
    if (auto there = child(parent, name); there && *there != id) {
        // rename() replaces a file; a folder in the way fails.
        if (m_items[*there].kind == NodeKind::Folder || m_items[id].kind == NodeKind::Folder)
            return false;
        m_items.erase(*there);
    }
    m_items[id].parent = parent;
    m_items[id].name = name;
    return true;
}

void ModelDisk::remove(Uuid const& id)
{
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
    for (auto& [other, child] : m_items) {
        if (child.parent == from)
            child.parent = to;
    }
}

// ---- Model executor ----

namespace {

enum class Outcome : uint8_t {
    Applied,
    Completed,
    Deferred,
    Failed,
};

struct View {
    Uuid root_id;
    NodeMap remote;
    NodeMap local;
    NodeMap synced;
};

std::string parent_path(std::string const& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string last_part(std::string const& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_child(std::string const& parent, std::string const& name)
{
    return parent.empty() ? name : parent + "/" + name;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return text;
}

class Executor {
public:
    Executor(ModelServer& server, ModelDisk& disk, Source& source, View& view)
        : m_server(server)
        , m_disk(disk)
        , m_source(source)
        , m_view(view)
    {
    }

    Outcome run(Op const& op)
    {
        return std::visit([&](auto const& v) { return execute(v); }, op);
    }

private:
    std::optional<std::string> local_path(Uuid const& id) const { return node_path(m_view.local, m_view.root_id, id); }

    std::optional<std::string> child_path(std::optional<Uuid> const& parent, std::string const& name) const
    {
        if (!parent)
            return std::nullopt;
        auto path = local_path(*parent);
        if (!path)
            return std::nullopt;
        return join_child(*path, name);
    }

    bool has_remote_path(Uuid const& id) const { return node_path(m_view.remote, m_view.root_id, id).has_value(); }

    NodeState const* find(NodeMap const& tree, Uuid const& id) const
    {
        auto it = tree.find(id);
        return it == tree.end() ? nullptr : &it->second;
    }

    bool file_matches(std::string const& path, std::optional<ContentHash> const& expected) const
    {
        auto id = m_disk.at(path);
        if (!id)
            return false;
        auto const* item = m_disk.item(*id);
        return item->kind == NodeKind::File && expected && item->content == expected;
    }

    // The index entry at a path: the view's local node whose path it is.
    NodeState const* index_entry(std::string const& path) const
    {
        for (auto const& [id, node] : m_view.local) {
            if (id != m_view.root_id && local_path(id) == path)
                return &node;
        }
        return nullptr;
    }

    bool item_clean(std::string const& path) const
    {
        auto id = m_disk.at(path);
        if (!id)
            return true;
        NodeState const* entry = index_entry(path);
        auto const* item = m_disk.item(*id);
        if (!entry || entry->kind != item->kind)
            return false;
        NodeState const* synced = find(m_view.synced, entry->id);
        if (item->kind == NodeKind::File)
            return file_matches(path, synced ? synced->content_hash : std::nullopt);
        if (!synced)
            return false;
        for (auto const& [child_id, child] : m_disk.items()) {
            if (child.parent == *id && !is_ignored_name(child.name) && !item_clean(join_child(path, child.name)))
                return false;
        }
        return true;
    }

    std::optional<std::string> unique_path(std::string const& parent, std::string const& name) const
    {
        if (!m_disk.at(join_child(parent, name)))
            return join_child(parent, name);
        size_t dot = name.rfind('.');
        bool split = dot != std::string::npos && dot > 0;
        std::string stem = split ? name.substr(0, dot) : name;
        std::string ext = split ? name.substr(dot) : std::string();
        for (int i = 2; i <= 999; ++i) {
            std::string candidate = join_child(parent, stem + " " + std::to_string(i) + ext);
            if (!m_disk.at(candidate))
                return candidate;
        }
        return std::nullopt;
    }

    std::vector<Uuid> subtree(NodeMap const& tree, Uuid const& id) const
    {
        std::vector<Uuid> found { id };
        for (size_t i = 0; i < found.size(); ++i) {
            for (auto const& [other, node] : tree) {
                if (node.parent_id == found[i] && other != found[i]
                    && std::find(found.begin(), found.end(), other) == found.end())
                    found.push_back(other);
            }
        }
        return found;
    }

    Outcome refresh_remote(Uuid const& id)
    {
        auto entry = m_server.get(id);
        if (!entry || entry->trashed)
            m_view.remote.erase(id);
        else
            m_view.remote[id] = entry->node;
        return Outcome::Completed;
    }

    Outcome finish_upload(NodeState const& node, NodeState const& uploaded)
    {
        m_view.remote[uploaded.id] = uploaded;
        if (NodeState const* synced = find(m_view.synced, node.id)) {
            NodeState next = uploaded;
            next.name = synced->name;
            next.parent_id = synced->parent_id;
            m_view.synced[node.id] = next;
        } else {
            m_view.synced[node.id] = uploaded;
        }
        return Outcome::Applied;
    }

    // The upload: the local file must still hold the scanned content. Returns Applied with
    // `uploaded` filled, or the outcome that ends the op.
    Outcome upload(NodeState const& node, Uuid const& parent, std::optional<Uuid> const& base, NodeState& uploaded)
    {
        auto path = local_path(node.id);
        if (!path)
            return Outcome::Deferred;
        auto id = m_disk.at(*path);
        if (!id)
            return Outcome::Deferred;
        auto const* item = m_disk.item(*id);
        if (item->kind != NodeKind::File)
            return Outcome::Failed;
        if (!node.content_hash || item->content != node.content_hash)
            return Outcome::Deferred;
        switch (m_server.commit_revision(m_source.next_id(), node.id, parent, node.name, base, *item->content, &uploaded)) {
        case Answer::Ok:
            return Outcome::Applied;
        case Answer::StaleBase:
        case Answer::NameTaken:
            return refresh_remote(node.id);
        case Answer::NotFound:
            if (base) {
                m_view.remote.erase(node.id);
                return Outcome::Completed;
            }
            return Outcome::Deferred;
        default:
            return Outcome::Failed;
        }
    }

    Outcome execute(ops::CreateRemote const& op)
    {
        NodeState const& node = op.node;
        if (!node.parent_id)
            return Outcome::Failed;
        if (!has_remote_path(*node.parent_id))
            return Outcome::Deferred;
        NodeState stored;
        if (node.kind == NodeKind::File) {
            Outcome outcome = upload(node, *node.parent_id, std::nullopt, stored);
            return outcome == Outcome::Applied ? finish_upload(node, stored) : outcome;
        }
        switch (m_server.create_folder(node.id, *node.parent_id, node.name, &stored)) {
        case Answer::Ok:
            m_view.remote[node.id] = stored;
            m_view.synced[node.id] = stored;
            return Outcome::Applied;
        case Answer::NotFound:
            return Outcome::Deferred;
        case Answer::NameTaken:
            return refresh_remote(node.id);
        default:
            return Outcome::Failed;
        }
    }

    Outcome execute(ops::CreateLocal const& op)
    {
        NodeState const& node = op.node;
        auto target = child_path(node.parent_id, node.name);
        if (!target)
            return Outcome::Deferred;
        if (m_disk.at(*target))
            return Outcome::Deferred;
        auto parent = m_disk.at(parent_path(*target));
        if (!parent)
            return Outcome::Failed;
        ModelDisk::Item item { node.id, *parent, node.name, node.kind, std::nullopt };
        if (node.kind == NodeKind::File) {
            if (!node.revision_id || !node.content_hash)
                return Outcome::Failed;
            auto content = m_server.manifest(node.id, *node.revision_id);
            if (!content)
                return refresh_remote(node.id);
            if (*content != *node.content_hash)
                return Outcome::Failed;
            item.content = content;
        }
        if (m_disk.item(node.id) && !m_disk.scan().contains(node.id)) {
            // The same item hidden under a name the scanner skips has no index entry, so nothing
            // ties it to this id any more.
            m_disk.change_id(node.id, m_source.next_id());
        }
        if (!m_disk.put(item))
            return Outcome::Failed;
        NodeState local = node;
        local.revision_id.reset();
        local.version = 0;
        m_view.local[node.id] = local;
        m_view.synced[node.id] = node;
        return Outcome::Applied;
    }

    Outcome execute(ops::Upload const& op)
    {
        NodeState const* cached = find(m_view.remote, op.node.id);
        std::optional<Uuid> parent = cached && cached->parent_id ? cached->parent_id : op.node.parent_id;
        if (!parent)
            return Outcome::Deferred;
        NodeState stored;
        Outcome outcome = upload(op.node, *parent, op.base_revision_id, stored);
        return outcome == Outcome::Applied ? finish_upload(op.node, stored) : outcome;
    }

    Outcome execute(ops::Download const& op)
    {
        NodeState const& node = op.node;
        auto path = local_path(node.id);
        NodeState const* local = find(m_view.local, node.id);
        if (!path || !local)
            return Outcome::Deferred;
        NodeState const* synced = find(m_view.synced, node.id);
        std::optional<ContentHash> expected = synced ? synced->content_hash : std::nullopt;
        if (!file_matches(*path, expected))
            return Outcome::Deferred;
        if (!node.revision_id || !node.content_hash)
            return Outcome::Failed;
        auto content = m_server.manifest(node.id, *node.revision_id);
        if (!content)
            return refresh_remote(node.id);
        if (*content != *node.content_hash)
            return Outcome::Failed;
        m_disk.set_content(*m_disk.at(*path), *content);
        NodeState next_local = *local;
        next_local.content_hash = node.content_hash;
        m_view.local[node.id] = next_local;
        if (synced) {
            NodeState next = *synced;
            next.content_hash = node.content_hash;
            next.revision_id = node.revision_id;
            next.version = node.version;
            m_view.synced[node.id] = next;
        } else {
            m_view.synced[node.id] = node;
        }
        return Outcome::Applied;
    }

    Outcome execute(ops::MoveRemote const& op)
    {
        if (!op.parent_id)
            return Outcome::Failed;
        if (!has_remote_path(*op.parent_id))
            return Outcome::Deferred;
        std::optional<std::string> name = op.name;
        std::optional<Uuid> parent = op.parent_id;
        if (NodeState const* cached = find(m_view.remote, op.id)) {
            if (cached->name == op.name)
                name.reset();
            if (cached->parent_id && cached->parent_id == op.parent_id)
                parent.reset();
        }
        NodeState stored;
        switch (m_server.update_node(op.id, op.if_version, name, parent, &stored)) {
        case Answer::Ok:
            break;
        case Answer::NotFound:
        case Answer::Precondition:
        case Answer::NameTaken:
            return refresh_remote(op.id);
        default:
            return Outcome::Failed;
        }
        m_view.remote[op.id] = stored;
        if (NodeState const* synced = find(m_view.synced, op.id)) {
            NodeState next = *synced;
            next.name = stored.name;
            next.parent_id = stored.parent_id;
            next.version = stored.version;
            m_view.synced[op.id] = next;
        }
        return Outcome::Applied;
    }

    Outcome execute(ops::MoveLocal const& op)
    {
        NodeState const* local = find(m_view.local, op.id);
        auto old_path = local_path(op.id);
        if (!local || !old_path)
            return Outcome::Deferred;
        auto new_path = child_path(op.parent_id, op.name);
        if (!new_path)
            return Outcome::Deferred;
        if (new_path->starts_with(*old_path + "/"))
            return Outcome::Failed;
        auto item = m_disk.at(*old_path);
        if (!item)
            return Outcome::Deferred;
        if (auto there = m_disk.at(*new_path); there && *there != *item) {
            // A different item at the new path is never replaced, whatever the letter case.
            (void)lower;
            return Outcome::Deferred;
        }
        if (local->kind == NodeKind::File && !file_matches(*old_path, local->content_hash))
            return Outcome::Deferred;
        auto parent = m_disk.at(parent_path(*new_path));
        if (!parent || !m_disk.rename(*item, *parent, op.name))
            return Outcome::Failed;
        NodeState next_local = *local;
        next_local.name = op.name;
        next_local.parent_id = op.parent_id;
        m_view.local[op.id] = next_local;
        if (NodeState const* synced = find(m_view.synced, op.id)) {
            NodeState next = *synced;
            next.name = op.name;
            next.parent_id = op.parent_id;
            if (NodeState const* remote = find(m_view.remote, op.id))
                next.version = remote->version;
            m_view.synced[op.id] = next;
        }
        return Outcome::Applied;
    }

    Outcome execute(ops::DeleteRemote const& op)
    {
        switch (m_server.trash_node(op.id, op.if_version)) {
        case Answer::Ok:
        case Answer::NotFound:
            break;
        case Answer::Precondition:
            return refresh_remote(op.id);
        default:
            return Outcome::Failed;
        }
        // Only the rows of what the server took to its trash: a node moved out of the folder
        // keeps its synced row (as for a local delete).
        for (auto const& id : subtree(m_view.remote, op.id))
            m_view.synced.erase(id);
        m_view.synced.erase(op.id);
        for (auto const& id : subtree(m_view.remote, op.id))
            m_view.remote.erase(id);
        return Outcome::Applied;
    }

    Outcome execute(ops::DeleteLocal const& op)
    {
        // Only the rows of what leaves the disk: a node moved out of the folder on this device
        // keeps its synced row, or it would come back as a new node under an id the server
        // holds in its trash.
        auto local_ids = subtree(m_view.local, op.id);
        auto synced_ids = local_ids;
        auto path = local_path(op.id);
        if (path) {
            if (!item_clean(*path))
                return Outcome::Deferred;
            if (auto item = m_disk.at(*path))
                m_disk.remove(*item);
        }
        for (auto const& id : local_ids)
            m_view.local.erase(id);
        for (auto const& id : synced_ids)
            m_view.synced.erase(id);
        return Outcome::Applied;
    }

    Outcome execute(ops::ConflictCopy const& op)
    {
        auto path = local_path(op.local.id);
        if (!path)
            return Outcome::Deferred;
        auto item = m_disk.at(*path);
        if (!item)
            return Outcome::Deferred;
        auto copy = unique_path(parent_path(*path), op.conflict_name);
        if (!copy)
            return Outcome::Failed;
        auto parent = m_disk.at(parent_path(*path));
        if (!m_disk.rename(*item, *parent, last_part(*copy)))
            return Outcome::Failed;
        Uuid fresh = m_source.next_id();
        m_disk.change_id(*item, fresh);
        m_view.local.erase(op.local.id);
        NodeState next = op.local;
        next.id = fresh;
        next.name = last_part(*copy);
        m_view.local[fresh] = next;
        return Outcome::Applied;
    }

    Outcome execute(ops::MarkSynced const& op)
    {
        m_view.synced[op.node.id] = op.node;
        return Outcome::Applied;
    }

    Outcome execute(ops::ForgetSynced const& op)
    {
        m_view.synced.erase(op.id);
        return Outcome::Applied;
    }

    Outcome execute(ops::RestoreRemote const& op)
    {
        NodeState const& node = op.node;
        NodeState stored;
        switch (m_server.restore_node(node.id, &stored)) {
        case Answer::Ok:
            m_view.remote[node.id] = stored;
            return Outcome::Applied;
        case Answer::NotFound:
            break;
        default:
            return Outcome::Failed;
        }
        if (!node.parent_id)
            return Outcome::Failed;
        if (!has_remote_path(*node.parent_id))
            return Outcome::Deferred;
        if (node.kind == NodeKind::File) {
            Outcome outcome = upload(node, *node.parent_id, std::nullopt, stored);
            if (outcome != Outcome::Applied)
                return outcome;
            m_view.remote[node.id] = stored;
            m_view.synced[node.id] = stored;
            return Outcome::Applied;
        }
        if (m_server.create_folder(node.id, *node.parent_id, node.name, &stored) != Answer::Ok)
            return Outcome::Failed;
        m_view.remote[node.id] = stored;
        return Outcome::Applied;
    }

    Outcome execute(ops::Adopt const& op)
    {
        auto path = local_path(op.local.id);
        if (!path)
            return Outcome::Deferred;
        auto item = m_disk.at(*path);
        if (!item || m_disk.item(op.remote.id))
            return Outcome::Failed;
        m_disk.change_id(*item, op.remote.id);
        m_view.local.erase(op.local.id);
        NodeState adopted = op.local;
        adopted.id = op.remote.id;
        m_view.local[op.remote.id] = adopted;
        m_view.synced[op.remote.id] = op.remote;
        for (auto& [id, node] : m_view.local) {
            if (node.parent_id == op.local.id)
                node.parent_id = op.remote.id;
        }
        return Outcome::Applied;
    }

    Outcome execute(ops::ConflictRename const& op)
    {
        NodeState const* local = find(m_view.local, op.id);
        auto path = local_path(op.id);
        if (!local || !path)
            return Outcome::Deferred;
        auto target = unique_path(parent_path(*path), op.name);
        if (!target)
            return Outcome::Failed;
        auto item = m_disk.at(*path);
        if (!item)
            return Outcome::Deferred;
        if (!m_disk.rename(*item, *m_disk.at(parent_path(*path)), last_part(*target)))
            return Outcome::Failed;
        NodeState next = *local;
        next.name = last_part(*target);
        m_view.local[op.id] = next;
        return Outcome::Applied;
    }

    Outcome execute(ops::Evict const& op)
    {
        if (auto path = local_path(op.id)) {
            if (!item_clean(*path))
                return Outcome::Deferred;
            if (auto item = m_disk.at(*path))
                m_disk.remove(*item);
        }
        for (auto const& id : subtree(m_view.local, op.id))
            m_view.local.erase(id);
        for (auto const& id : subtree(m_view.synced, op.id))
            m_view.synced.erase(id);
        return Outcome::Applied;
    }

    ModelServer& m_server;
    ModelDisk& m_disk;
    Source& m_source;
    View& m_view;
};

}


// ---- Random trees and changes ----

namespace {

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
    NodeState out;
    auto nodes = server_nodes(server, false, false);
    auto folders = server_nodes(server, true, true);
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
    auto fail = [&](std::string const& why) {
        result.ok = false;
        result.failure = "seed " + std::to_string(seed) + ": " + why + "\n" + log;
        // The first rounds and the last ones tell the story; a loop repeats in between.
        for (size_t i = 0; i < rounds.size(); ++i) {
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
        auto folders = server_nodes(server, true, true);
        Uuid parent = pick(source, folders);
        std::string name = random_name(source, 0);
        NodeState out;
        if (source.chance(35))
            server.create_folder(source.next_id(), parent, name, &out);
        else
            server.commit_revision(source.next_id(), source.next_id(), parent, name, std::nullopt, source.next_content(), &out);
    }
    NodeMap synced = server.tree();
    // Parents first: a pass puts every node whose parent is already there.
    for (bool progress = true; progress;) {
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
    for (auto const& content : remote_now) {
        if (!base_contents.contains(content) || local_now.contains(content))
            must_survive.insert(content);
    }
    for (auto const& content : local_now) {
        if (!base_contents.contains(content))
            must_survive.insert(content);
    }
    log += describe_tree("synced before", synced);
    log += describe_tree("remote before", server.tree());
    log += describe_tree("local before", disk.scan());

    bool converged = false;
    for (size_t round = 0; round < options.max_rounds; ++round) {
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
        if (ops.empty()) {
            converged = true;
            break;
        }
        // One claim takes at most one op per node: the first one planned for it.
        std::vector<Op> batch;
        std::set<Uuid> taken;
        for (auto const& op : ops) {
            if (taken.insert(op_node_id(op)).second)
                batch.push_back(op);
        }
        std::shuffle(batch.begin(), batch.end(), source.random());
        std::string& round_log = rounds.emplace_back("round " + std::to_string(round) + ":\n");
        Executor executor(server, disk, source, view);
        for (auto const& op : batch) {
            Outcome outcome = executor.run(op);
            static constexpr char const* outcome_names[] = { "applied", "completed", "deferred", "FAILED" };
            round_log += "  " + describe(op) + ": " + outcome_names[static_cast<int>(outcome)] + "\n";
            if (outcome == Outcome::Applied)
                ++result.ops_applied;
        }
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
    if (without_ignored(remote, root_id) != without_ignored(synced, root_id))
        return fail("the synced tree differs from the remote tree");
    auto remote_after = file_contents(remote);
    auto local_after = disk_contents(disk);
    for (auto const& content : must_survive) {
        if (!remote_after.contains(content) && !local_after.contains(content))
            return fail("content #" + std::to_string(content.bytes[0] | content.bytes[1] << 8) + " was lost");
    }
    return result;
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
    EXPECT_EQ(server.trash_node(a.id, a.version), Answer::Ok);
    EXPECT_FALSE(server.is_live(file.id));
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
