#include "desktop/cloudfiles/projection.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "desktop/cloudfiles/store_paths.h"

namespace drive {

namespace {

// The most names a path of stream_node_path holds: its walk stops there.
constexpr size_t walk_names = max_path_names;

// Store paths of many entries at once. A path is its parent's path and its own name, so each
// folder's path is found once and kept: a full listing then costs one look at each row instead
// of one walk per item. Rows come from the listing where it has them, else from the store.
// Gives what stream_node_path gives, which it falls back to for chains longer than its limit.
class PathResolver {
public:
    PathResolver(StreamStore& store, std::unordered_map<Uuid, StreamEntry const*> const& listed)
        : m_store(store)
        , m_listed(listed)
    {
        m_prefixes.emplace(store.root_id(), Prefix {});
    }

    Result<std::string> path_of(StreamEntry const& entry)
    {
        if (!entry.parent_id)
            return entry.name;
        auto parent = TRY(prefix_of(*entry.parent_id));
        if (!parent || parent->names + 1 > walk_names)
            return stream_node_path(m_store, entry.id);
        if (parent->path.empty())
            return entry.name;
        return parent->path + "/" + entry.name;
    }

private:
    struct Prefix {
        std::string path; // stream_node_path of the node
        size_t names = 0; // how many names it holds
    };
    struct Row {
        std::string name;
        std::optional<Uuid> parent;
    };

    Result<std::optional<Row>> row_of(Uuid id, std::optional<StreamDbLock>& lock)
    {
        if (auto found = m_listed.find(id); found != m_listed.end())
            return std::optional<Row>(Row { found->second->name, found->second->parent_id });
        if (!lock)
            lock.emplace(m_store.lock_stream_db());
        auto item = TRY(get_item(**lock, id));
        if (!item)
            return std::optional<Row>();
        return std::optional<Row>(Row { std::move(item->name), item->parent_id });
    }

    // The path of `id` as stream_node_path gives it; none when the chain is too long to follow
    // here (the caller then asks stream_node_path).
    Result<std::optional<Prefix>> prefix_of(Uuid id)
    {
        if (auto found = m_prefixes.find(id); found != m_prefixes.end())
            return std::optional<Prefix>(found->second);
        // Up to the first node whose path is known, the root, a missing row or a node without
        // a parent.
        std::vector<std::pair<Uuid, std::string>> chain;
        Prefix base;
        std::optional<StreamDbLock> lock;
        std::optional<Uuid> current = id;
        while (current) {
            if (auto found = m_prefixes.find(*current); found != m_prefixes.end()) {
                base = found->second;
                break;
            }
            if (chain.size() > walk_names)
                return std::optional<Prefix>();
            auto row = TRY(row_of(*current, lock));
            if (!row)
                break;
            chain.emplace_back(*current, std::move(row->name));
            current = row->parent;
        }
        lock.reset();
        Prefix prefix = base;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            prefix.path = prefix.path.empty() ? it->second : prefix.path + "/" + it->second;
            prefix.names++;
            if (prefix.names > walk_names)
                return std::optional<Prefix>();
            m_prefixes.emplace(it->first, prefix);
        }
        return std::optional<Prefix>(prefix);
    }

    StreamStore& m_store;
    std::unordered_map<Uuid, StreamEntry const*> const& m_listed;
    std::unordered_map<Uuid, Prefix> m_prefixes;
};

bool same_revision(KnownEntry const& known, StreamEntry const& entry) { return known.identity.revision == entry.revision_id; }

// The content action of a known file, if any.
std::optional<ProjectionAction> content_action(KnownEntry const& known, DesiredEntry const& desired)
{
    auto const& entry = desired.entry;
    bool agree = same_revision(known, entry);
    if (known.in_sync) {
        if (agree)
            return std::nullopt;
        return actions::Update { desired, entry.pinned };
    }
    if (!known.identity.pending || !entry.synced || entry.error)
        return std::nullopt;
    if (agree)
        return actions::MarkInSync { desired };
    return actions::Update { desired, false };
}

// `path` as it reads after the folder moves made so far, in the order they were made.
std::string rewritten(std::string path, std::vector<std::pair<std::string, std::string>> const& moves)
{
    for (auto const& [from, to] : moves) {
        if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/')
            path = to + path.substr(from.size());
    }
    return path;
}

}

std::vector<ProjectionAction> plan_projection(std::vector<DesiredEntry> const& desired, std::vector<Uuid> const& removed,
    KnownMap const& known)
{
    std::vector<std::string> removals;
    for (auto const& id : removed) {
        auto found = known.find(id);
        if (found != known.end() && found->second.in_sync)
            removals.push_back(found->second.path);
    }
    std::stable_sort(removals.begin(), removals.end(),
        [](std::string const& a, std::string const& b) { return path_depth(a) > path_depth(b); });

    std::vector<DesiredEntry const*> ordered;
    ordered.reserve(desired.size());
    for (auto const& entry : desired)
        ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(), [](DesiredEntry const* a, DesiredEntry const* b) {
        auto depth_a = path_depth(a->path);
        auto depth_b = path_depth(b->path);
        if (depth_a != depth_b)
            return depth_a < depth_b;
        return a->path < b->path;
    });

    std::vector<std::pair<std::string, std::string>> folder_moves;
    std::vector<std::pair<size_t, ProjectionAction>> placements;
    std::vector<ProjectionAction> contents;
    for (auto const* entry : ordered) {
        auto found = known.find(entry->entry.id);
        if (found == known.end()) {
            placements.emplace_back(path_depth(entry->path), actions::Create { *entry });
            continue;
        }
        auto const& k = found->second;
        auto path = rewritten(k.path, folder_moves);
        if (path != entry->path) {
            placements.emplace_back(path_depth(entry->path), actions::Move { path, entry->path });
            if (k.is_dir)
                folder_moves.emplace_back(path, entry->path);
        }
        if (entry->entry.kind == NodeKind::File) {
            if (auto action = content_action(k, *entry))
                contents.push_back(std::move(*action));
        }
    }
    std::stable_sort(placements.begin(), placements.end(), [](auto const& a, auto const& b) { return a.first < b.first; });

    std::vector<ProjectionAction> result;
    result.reserve(removals.size() + placements.size() + contents.size());
    for (auto& path : removals)
        result.push_back(actions::Remove { std::move(path) });
    for (auto& [depth, action] : placements)
        result.push_back(std::move(action));
    for (auto& action : contents)
        result.push_back(std::move(action));
    return result;
}

Result<Projection> build_projection(StreamStore& store, std::optional<std::string> const& since, KnownEntries const& known)
{
    Projection projection;
    projection.token = TRY(current_change_token(store));

    std::vector<StreamEntry> collected;
    std::vector<Uuid> removed;
    bool listed = !since;
    if (since) {
        std::string position = *since;
        for (;;) {
            auto page = TRY(changes_since(store, position, max_page_size));
            if (!page) {
                listed = true;
                collected.clear();
                removed.clear();
                break;
            }
            for (auto& entry : page->entries)
                collected.push_back(std::move(entry));
            removed.insert(removed.end(), page->removed.begin(), page->removed.end());
            if (!page->has_more)
                break;
            position = page->token;
        }
    }
    KnownMap snapshot;
    if (listed) {
        std::optional<std::string> after;
        for (;;) {
            auto page = TRY(list_page(store, after, max_page_size));
            for (auto& entry : page.entries)
                collected.push_back(std::move(entry));
            if (!page.next)
                break;
            after = std::move(page.next);
        }
        snapshot = known.snapshot();
        std::unordered_set<Uuid> ids;
        ids.reserve(collected.size());
        for (auto const& entry : collected)
            ids.insert(entry.id);
        for (auto const& [id, entry] : snapshot) {
            if (!ids.contains(id))
                removed.push_back(id);
        }
    }
    projection.full = listed;

    // The latest state of an item wins: walk from the last one read.
    std::unordered_map<Uuid, StreamEntry const*> latest;
    latest.reserve(collected.size());
    std::vector<StreamEntry const*> order;
    order.reserve(collected.size());
    for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
        if (it->id == store.root_id())
            continue;
        if (latest.emplace(it->id, &*it).second)
            order.push_back(&*it);
    }
    PathResolver resolver(store, latest);
    std::vector<DesiredEntry> desired;
    desired.reserve(order.size());
    for (auto const* entry : order) {
        auto path = TRY(resolver.path_of(*entry));
        if (path.empty())
            return fail(CoreError::invalid_value("item without a path"));
        desired.push_back(DesiredEntry { *entry, std::move(path) });
    }

    if (!listed) {
        std::vector<Uuid> ids;
        ids.reserve(desired.size() + removed.size());
        for (auto const& entry : desired)
            ids.push_back(entry.entry.id);
        ids.insert(ids.end(), removed.begin(), removed.end());
        snapshot = known.snapshot_of(ids);
    }
    projection.actions = plan_projection(desired, removed, snapshot);
    return projection;
}

}
