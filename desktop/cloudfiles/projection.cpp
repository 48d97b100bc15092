#include "desktop/cloudfiles/projection.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/model/local_path.h"
#include "desktop/cloudfiles/store_paths.h"

namespace drive {

namespace {

// Where items go in the folder, for many items at once. A path is its parent's path and its own
// name, so each folder's place is found once and kept: a full listing then costs one look at
// each row instead of one walk per item. Rows come from the listing where it has them, else
// from the store (removed ones too).
//
// An item is shown only when every folder above it is: a row that is missing or removed, a
// name the folder cannot hold, a chain of parents that comes back to itself or is deeper than
// max_path_names hides it and everything below. Each cause is one problem, of the item it lies
// with (the member of a cycle with the lowest id); what lies below adds none.
class PathResolver {
public:
    PathResolver(StreamStore& store, std::unordered_map<Uuid, StreamEntry const*> const& listed)
        : m_store(store)
        , m_listed(listed)
    {
        m_places.emplace(store.root_id(), Place { true, {}, 0 });
    }

    // The entry's store path; none when it is not shown.
    Result<std::optional<std::string>> path_of(StreamEntry const& entry)
    {
        Place parent;
        if (entry.parent_id)
            parent = TRY(place_of(*entry.parent_id));
        else
            parent = Place { true, {}, 0 };
        auto place = below(parent, entry.id, entry.name);
        if (!place.shown)
            return std::optional<std::string>();
        return std::optional<std::string>(std::move(place.path));
    }

    // The problems found so far, one per node.
    std::vector<StreamProblem> take_problems()
    {
        std::vector<StreamProblem> problems;
        problems.reserve(m_problems.size());
        for (auto& [id, problem] : m_problems)
            problems.push_back(std::move(problem));
        m_problems.clear();
        return problems;
    }

private:
    struct Place {
        bool shown = false;
        std::string path;  // the store path when shown
        size_t names = 0;  // how many names it holds
    };
    struct Row {
        std::string name;
        std::optional<Uuid> parent;
        bool removed = false;
    };

    Result<std::optional<Row>> row_of(Uuid id, std::optional<StreamDbLock>& lock)
    {
        if (auto found = m_listed.find(id); found != m_listed.end())
            return std::optional<Row>(Row { found->second->name, found->second->parent_id, false });
        if (!lock)
            lock.emplace(m_store.lock_stream_db());
        auto item = TRY(get_item(**lock, id));
        if (!item)
            return std::optional<Row>();
        return std::optional<Row>(Row { std::move(item->name), item->parent_id, item->removed });
    }

    void note(Uuid id, std::string path, std::string_view message)
    {
        m_problems.try_emplace(id, StreamProblem { id, std::move(path), std::string(message) });
    }

    // The place of a node named `name` in a folder placed at `parent`.
    Place below(Place const& parent, Uuid id, std::string const& name)
    {
        if (!parent.shown)
            return Place {};
        auto path = parent.path.empty() ? name : parent.path + "/" + name;
        if (!is_valid_windows_name(name)) {
            note(id, std::move(path), problem_invalid_name);
            return Place {};
        }
        if (parent.names + 1 > max_path_names) {
            note(id, std::move(path), problem_path_too_long);
            return Place {};
        }
        return Place { true, std::move(path), parent.names + 1 };
    }

    // The place of `id` as a folder above an entry.
    Result<Place> place_of(Uuid id)
    {
        if (auto found = m_places.find(id); found != m_places.end())
            return found->second;
        // Up to the first node whose place is known, the root, a missing or removed row, a node
        // without a parent, or a node met before on this walk.
        std::vector<std::pair<Uuid, std::string>> chain;
        std::unordered_map<Uuid, size_t> on_chain;
        Place base { true, {}, 0 };
        std::optional<StreamDbLock> lock;
        std::optional<Uuid> current = id;
        while (current) {
            if (auto found = m_places.find(*current); found != m_places.end()) {
                base = found->second;
                break;
            }
            if (auto looped = on_chain.find(*current); looped != on_chain.end()) {
                // Every member of the loop, and what hangs below it, has no place.
                auto first = looped->second;
                auto lowest = std::min_element(chain.begin() + ptrdiff_t(first), chain.end(),
                    [](auto const& a, auto const& b) { return a.first < b.first; });
                note(lowest->first, lowest->second, problem_folder_cycle);
                base = Place {};
                break;
            }
            auto row = TRY(row_of(*current, lock));
            if (!row || row->removed) {
                base = Place {};
                m_places.emplace(*current, Place {});
                break;
            }
            on_chain.emplace(*current, chain.size());
            chain.emplace_back(*current, std::move(row->name));
            current = row->parent;
        }
        lock.reset();
        Place place = base;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            place = below(place, it->first, it->second);
            m_places.insert_or_assign(it->first, place);
        }
        return m_places.at(id);
    }

    StreamStore& m_store;
    std::unordered_map<Uuid, StreamEntry const*> const& m_listed;
    std::unordered_map<Uuid, Place> m_places;
    std::map<Uuid, StreamProblem> m_problems;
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
    std::vector<Uuid> hidden;
    for (auto const* entry : order) {
        auto path = TRY(resolver.path_of(*entry));
        if (!path) {
            hidden.push_back(entry->id);
            continue;
        }
        if (path->empty())
            return fail(CoreError::invalid_value("item without a path"));
        desired.push_back(DesiredEntry { *entry, std::move(*path) });
    }

    KnownMap snapshot;
    if (listed) {
        snapshot = known.snapshot();
        // What is known and not shown goes: gone from the store, or hidden now.
        std::unordered_set<Uuid> shown;
        shown.reserve(desired.size());
        for (auto const& entry : desired)
            shown.insert(entry.entry.id);
        for (auto const& [id, entry] : snapshot) {
            if (!shown.contains(id))
                removed.push_back(id);
        }
    } else {
        // An item that is hidden now leaves the folder like a removed one.
        removed.insert(removed.end(), hidden.begin(), hidden.end());
        std::vector<Uuid> ids;
        ids.reserve(desired.size() + removed.size());
        for (auto const& entry : desired)
            ids.push_back(entry.entry.id);
        ids.insert(ids.end(), removed.begin(), removed.end());
        snapshot = known.snapshot_of(ids);
        // A folder new to the folder brings what lies below it, which earlier projections left
        // out while the folder could not be shown (or did not exist yet).
        std::unordered_set<Uuid> taken;
        taken.reserve(desired.size() + hidden.size());
        for (auto const& entry : desired)
            taken.insert(entry.entry.id);
        taken.insert(hidden.begin(), hidden.end());
        std::vector<Uuid> folders;
        for (auto const& entry : desired) {
            if (entry.entry.kind == NodeKind::Folder && !snapshot.contains(entry.entry.id))
                folders.push_back(entry.entry.id);
        }
        std::vector<DesiredEntry> brought;
        for (size_t next = 0; next < folders.size(); ++next) {
            for (auto& child : TRY(list_children(store, folders[next]))) {
                if (!taken.insert(child.id).second)
                    continue;
                auto path = TRY(resolver.path_of(child));
                if (!path || path->empty())
                    continue;
                if (child.kind == NodeKind::Folder)
                    folders.push_back(child.id);
                brought.push_back(DesiredEntry { std::move(child), std::move(*path) });
            }
        }
        if (!brought.empty()) {
            std::vector<Uuid> brought_ids;
            brought_ids.reserve(brought.size());
            for (auto const& entry : brought)
                brought_ids.push_back(entry.entry.id);
            for (auto& [id, entry] : known.snapshot_of(brought_ids))
                snapshot.insert_or_assign(id, std::move(entry));
            for (auto& entry : brought)
                desired.push_back(std::move(entry));
        }
    }
    auto found = resolver.take_problems();
    if (listed) {
        store.problems().replace(ProblemSource::Projection, std::move(found));
    } else {
        // Only what was looked at again is known afresh.
        for (auto const& entry : desired)
            store.problems().clear(ProblemSource::Projection, entry.entry.id);
        for (auto const& id : removed)
            store.problems().clear(ProblemSource::Projection, id);
        for (auto& problem : found)
            store.problems().set(ProblemSource::Projection, std::move(problem));
    }
    projection.actions = plan_projection(desired, removed, snapshot);
    return projection;
}

}
