/*
 * Implements the path table with linear probing over the slot array, where a slot leads to an
 * entry and the entry to its text in a chunk. Single changes go through locate first, then append
 * and place, with a rebuild when the slots run short. The builder instead appends everything and
 * fills the slots once in finish. Both ways rely on at least half of the slots staying empty,
 * which is what ends a probe.
 */
#include "core/overlay/known_paths.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

namespace drive {

namespace {

// Gives a power of two at least twice the entry count, so a hash can be masked into a slot: 0 to 8
// entries give 16 slots, 9 give 32.
size_t slot_count_for(size_t entries)
{
    return std::bit_ceil(std::max<size_t>(16, entries * 2));
}

}

uint64_t KnownPaths::hash_of(std::string_view path)
{
    return std::hash<std::string_view> {}(path);
}

KnownPathsBuilder::KnownPathsBuilder(size_t expected_count)
{
    m_table.m_entries.reserve(expected_count);
    // A typical path length; only the pages written to cost.
    size_t expected_bytes = std::clamp<size_t>(expected_count * 32, KnownPaths::first_chunk_bytes, KnownPaths::chunk_bytes);
    m_table.m_chunks.emplace_back().reserve(expected_bytes);
}

// Duplicates are not looked for here; they are merged in finish.
void KnownPathsBuilder::add(std::string_view path, KnownPath value)
{
    m_table.append_entry(path, KnownPaths::hash_of(path), value);
}

KnownPaths KnownPathsBuilder::finish() &&
{
    m_table.fill_slots_in_order();
    return std::move(m_table);
}

// Expects both counters at zero, since it counts up from their current values.
void KnownPaths::fill_slots_in_order()
{
    size_t count = m_entries.size();
    m_slots.assign(slot_count_for(count), empty_slot);
    size_t mask = m_slots.size() - 1;

    // Order the entries by their home slot, coarsely and stably (a counting sort on the top bits),
    // so that filling the slots walks the slot array nearly in sequence.
    int slot_bits = std::countr_zero(m_slots.size());
    // For a million entries there are 2^21 slots, so slot_bits is 21 and shift is 5: each of the
    // 65536 partitions spans 32 neighbouring home slots.
    int partition_bits = std::min(slot_bits, 16);
    int shift = slot_bits - partition_bits;
    std::vector<uint32_t> starts((size_t(1) << partition_bits) + 1, 0);
    // Counting one place ahead makes the running sum below turn starts[p] into the first position
    // of partition p; the loop after it then uses that as a write cursor.
    for (auto const& entry : m_entries)
        ++starts[((entry.hash & mask) >> shift) + 1];
    for (size_t i = 1; i < starts.size(); ++i)
        starts[i] += starts[i - 1];
    std::vector<std::pair<uint64_t, uint32_t>> ordered(count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t hash = m_entries[i].hash;
        ordered[starts[(hash & mask) >> shift]++] = { hash, static_cast<uint32_t>(i) };
    }

    // Equal paths share a partition and arrive in the order they were added.
    for (auto const& [hash, index] : ordered) {
        size_t slot = hash & mask;
        bool duplicate = false;
        for (; m_slots[slot] != empty_slot; slot = (slot + 1) & mask) {
            uint64_t value = m_slots[slot];
            if (value >> 32 != hash >> 32)
                continue;
            Entry& earlier = m_entries[entry_index(value)];
            Entry& later = m_entries[index];
            if (earlier.hash == hash && text_of(earlier) == text_of(later)) {
                // The earlier entry keeps its position and takes the newer value. The later one
                // stays in the array as dead, without a slot, and is not counted as live.
                earlier.value = later.value;
                later.live = false;
                duplicate = true;
                break;
            }
        }
        if (duplicate)
            continue;
        m_slots[slot] = slot_value(hash, index);
        ++m_used_slots;
        ++m_live;
    }
}

// Touches neither the slots nor the counters, which is left to the caller. A path longer than the
// chunk cap gets a chunk of its own size.
void KnownPaths::append_entry(std::string_view path, uint64_t hash, KnownPath value)
{
    if (m_chunks.empty() || m_chunks.back().capacity() - m_chunks.back().size() < path.size()) {
        // Chunks double up to their cap, so a small table stays small.
        size_t previous = m_chunks.empty() ? 0 : m_chunks.back().capacity();
        size_t capacity = std::clamp(previous * 2, first_chunk_bytes, chunk_bytes);
        m_chunks.emplace_back();
        m_chunks.back().reserve(std::max(capacity, path.size()));
    }
    std::string& chunk = m_chunks.back();
    m_entries.push_back(Entry { hash, static_cast<uint32_t>(m_chunks.size() - 1), static_cast<uint32_t>(chunk.size()),
        static_cast<uint32_t>(path.size()), true, value });
    chunk.append(path);
}

size_t KnownPaths::locate(std::string_view path, uint64_t hash) const
{
    // Without slots the mask would wrap to the largest value and the probe would read out of
    // bounds.
    if (m_slots.empty())
        return not_found;
    size_t mask = m_slots.size() - 1;
    uint64_t tag = hash >> 32;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        uint64_t value = m_slots[slot];
        if (value == empty_slot)
            return not_found;
        // A removed slot must be stepped over, not taken as the end, or entries placed beyond it
        // would no longer be found.
        if (value == removed_slot || value >> 32 != tag)
            continue;
        Entry const& entry = m_entries[entry_index(value)];
        if (entry.hash == hash && text_of(entry) == path)
            return slot;
    }
}

// Expects the path to be absent and a free slot to exist. Removed slots are not reused, so each
// call takes up one more slot.
void KnownPaths::place(size_t index)
{
    size_t mask = m_slots.size() - 1;
    uint64_t hash = m_entries[index].hash;
    size_t slot = hash & mask;
    while (m_slots[slot] != empty_slot)
        slot = (slot + 1) & mask;
    m_slots[slot] = slot_value(hash, index);
}

void KnownPaths::rebuild_slots(size_t minimum_entries)
{
    // Under long churn, dead entries and their texts would pile up: keep only the live ones.
    if (m_entries.size() - m_live > m_live) {
        auto entries = std::exchange(m_entries, {});
        // The old chunks stay alive in this local while live texts are copied out of them. Entry
        // indexes change here, so the slots have to be refilled afterwards.
        auto chunks = std::exchange(m_chunks, {});
        m_entries.reserve(m_live);
        for (auto const& entry : entries) {
            if (entry.live)
                append_entry({ chunks[entry.chunk].data() + entry.offset, entry.length }, entry.hash, entry.value);
        }
    }
    m_slots.assign(slot_count_for(minimum_entries), empty_slot);
    m_used_slots = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].live) {
            place(i);
            ++m_used_slots;
        }
    }
}

bool KnownPaths::insert_or_assign(std::string_view path, KnownPath value)
{
    uint64_t hash = hash_of(path);
    if (size_t slot = locate(path, hash); slot != not_found) {
        m_entries[entry_index(m_slots[slot])].value = value;
        return false;
    }
    // With 16 slots the ninth used one triggers a rebuild, as 9 * 2 exceeds 16; a table without
    // slots gets its first 16 here. It must run before the append, or the rebuild would place the
    // new entry and place would do so again.
    if ((m_used_slots + 1) * 2 > m_slots.size())
        rebuild_slots(m_live + 1);
    append_entry(path, hash, value);
    place(m_entries.size() - 1);
    ++m_used_slots;
    ++m_live;
    return true;
}

bool KnownPaths::erase(std::string_view path)
{
    size_t slot = locate(path, hash_of(path));
    if (slot == not_found)
        return false;
    m_entries[entry_index(m_slots[slot])].live = false;
    // The slot still counts as used, so m_used_slots stays as it is until a rebuild.
    m_slots[slot] = removed_slot;
    --m_live;
    return true;
}

KnownPath const* KnownPaths::find(std::string_view path) const
{
    size_t slot = locate(path, hash_of(path));
    if (slot == not_found)
        return nullptr;
    // Points into the entry array, so a later insertion can invalidate it.
    return &m_entries[entry_index(m_slots[slot])].value;
}

}
