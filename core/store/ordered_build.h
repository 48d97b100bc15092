#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace drive {

// An ordered map made from rows that arrive in storage order (random for UUID keys). Inserting
// them one by one would walk a tree far larger than the CPU caches for every row. Instead each row
// is decoded into a map node of its own (made through a scratch map and detached at once), the
// detached nodes are sorted by key, and the map is built by appending in key order. Rows are
// decoded straight into their final place and the sort moves only small handles. A key stored
// twice keeps its first row, which the tables' primary keys never allow anyway.
template<typename Map>
class OrderedBuild {
public:
    using Key = typename Map::key_type;
    using Node = typename Map::node_type;

    // A new detached node made from `args`; its key may be set by the caller before it is added.
    template<typename... Args>
    Node make_node(Args&&... args) { return m_scratch.extract(m_scratch.emplace(std::forward<Args>(args)...).first); }
    void add(Node node)
    {
        if constexpr (copy_key)
            m_entries.emplace_back(node.key(), std::move(node));
        else
            m_entries.push_back(std::move(node));
    }
    // Room for `nodes` nodes, so that a large tree is not moved while it grows.
    void reserve(size_t nodes) { m_entries.reserve(nodes); }
    // The map of the nodes added. Allocates nothing (the sorted handles are freed), so it
    // may run on any thread.
    Map finish()
    {
        if constexpr (copy_key)
            std::sort(m_entries.begin(), m_entries.end(), [](Entry const& a, Entry const& b) { return a.first < b.first; });
        else
            std::sort(m_entries.begin(), m_entries.end(), [](Entry const& a, Entry const& b) { return a.key() < b.key(); });
        Map map;
        for (size_t index = 0; index < m_entries.size(); ++index) {
            // Linking a node writes to it, and the nodes lie in memory in the order the rows
            // came in; fetching a few ahead hides most of those cache misses.
            if (index + prefetch_ahead < m_entries.size()) {
                auto const* key = reinterpret_cast<char const*>(&key_of(m_entries[index + prefetch_ahead]));
                __builtin_prefetch(key, 1);
                __builtin_prefetch(key - node_header_bytes, 1);
            }
            if constexpr (copy_key)
                map.insert(map.end(), std::move(m_entries[index].second));
            else
                map.insert(map.end(), std::move(m_entries[index]));
        }
        m_entries = std::vector<Entry>();
        return map;
    }

private:
    // UUIDs are copied next to their handle so the sort reads no node; texts are compared
    // where they are.
    static constexpr bool copy_key = std::is_trivially_copyable_v<Key>;
    using Entry = std::conditional_t<copy_key, std::pair<Key, Node>, Node>;
    // A map node's links come right before its key.
    static constexpr size_t prefetch_ahead = 8;
    static constexpr ptrdiff_t node_header_bytes = 32;
    static Key const& key_of(Entry const& entry)
    {
        if constexpr (copy_key)
            return entry.second.key();
        else
            return entry.key();
    }

    Map m_scratch;
    std::vector<Entry> m_entries;
};

}
