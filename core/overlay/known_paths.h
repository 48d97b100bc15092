#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/node.h"
#include "core/util/uuid.h"

namespace drive {

// A path the drive's local index knows.
struct KnownPath {
    Uuid id;
    NodeKind kind = NodeKind::File;
    friend bool operator==(KnownPath const&, KnownPath const&) = default;
};

// Hash map from relative path to KnownPath, built anew from the whole local index on every status
// refresh of a drive (a million entries is normal). Keys live back to back in large text chunks
// and entries in one array, so building, comparing and freeing a table cost no allocation per
// path; an open-addressed slot array holds each entry's index and a hash tag. Removed entries stay
// in the array as dead until the table is replaced.
class KnownPaths {
public:
    // Adds the path or replaces its value; true when it was added.
    bool insert_or_assign(std::string_view path, KnownPath value);
    // True when the path was there.
    bool erase(std::string_view path);

    KnownPath const* find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path) != nullptr; }
    size_t size() const { return m_live; }
    bool empty() const { return m_live == 0; }
    // Live and dead entries held; what the table costs in memory.
    size_t entry_count() const { return m_entries.size(); }

    // Visits (path, value) of every entry, in the order they were first added.
    template<typename Visit>
    void for_each(Visit&& visit) const
    {
        for (auto const& entry : m_entries) {
            if (entry.live)
                visit(text_of(entry), entry.value);
        }
    }

    // Visits the path of every entry that `other` lacks. Tables built from the same index hold
    // their entries in the same order, so `other` is walked alongside and probed only where the
    // two orders part.
    template<typename Visit>
    void for_each_missing_from(KnownPaths const& other, Visit&& visit) const
    {
        size_t cursor = 0;
        for (auto const& entry : m_entries) {
            if (!entry.live)
                continue;
            std::string_view path = text_of(entry);
            if (cursor < other.m_entries.size() && other.m_entries[cursor].live
                && other.m_entries[cursor].hash == entry.hash && other.text_of(other.m_entries[cursor]) == path) {
                ++cursor;
                continue;
            }
            size_t slot = other.locate(path, entry.hash);
            if (slot == not_found)
                visit(path);
            else
                cursor = entry_index(other.m_slots[slot]) + 1;
        }
    }

private:
    friend class KnownPathsBuilder;

    struct Entry {
        uint64_t hash;
        uint32_t chunk;
        uint32_t offset;
        uint32_t length;
        bool live;
        KnownPath value;
    };

    static constexpr size_t not_found = static_cast<size_t>(-1);
    static constexpr size_t first_chunk_bytes = 256;
    static constexpr size_t chunk_bytes = size_t(1) << 22;
    // Slot values: 0 empty, 1 removed, otherwise the entry index + 2 in the low half and the
    // hash's high half above it, so most mismatches never touch an entry.
    static constexpr uint64_t empty_slot = 0;
    static constexpr uint64_t removed_slot = 1;

    static uint64_t hash_of(std::string_view path);
    static size_t entry_index(uint64_t slot_value) { return (slot_value & 0xFFFFFFFF) - 2; }
    static uint64_t slot_value(uint64_t hash, size_t entry_index) { return (hash >> 32) << 32 | (entry_index + 2); }

    std::string_view text_of(Entry const& entry) const
    {
        return { m_chunks[entry.chunk].data() + entry.offset, entry.length };
    }
    // The slot holding the path, or not_found.
    size_t locate(std::string_view path, uint64_t hash) const;
    void append_entry(std::string_view path, uint64_t hash, KnownPath value);
    void rebuild_slots(size_t minimum_entries);
    // Fills the slots of a table whose entries were only appended, in slot order.
    void fill_slots_in_order();
    void place(size_t entry_index);

    std::vector<std::string> m_chunks; // path texts; a chunk never grows past its first capacity
    std::vector<Entry> m_entries;
    std::vector<uint64_t> m_slots; // size a power of two, at most half used (removed slots count)
    size_t m_live = 0;
    size_t m_used_slots = 0;
};

// Builds a whole KnownPaths at once: the slots are filled in slot order after every path is in,
// instead of one random probe per path.
class KnownPathsBuilder {
public:
    explicit KnownPathsBuilder(size_t expected_count);
    // A path added twice keeps its first position and its last value.
    void add(std::string_view path, KnownPath value);
    KnownPaths finish() &&;

private:
    KnownPaths m_table;
};

}
