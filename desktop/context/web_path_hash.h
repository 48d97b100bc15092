#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace drive {

// The perfect hash of the embedded file table, shared by the generator that places the entries
// and by the lookup that finds them. A path is hashed once; its bucket's displacement then picks
// its slot with one more multiplication. Changing anything here changes every generated table,
// which the build regenerates with the tool built from the same header.

namespace web_path_hash_detail {

inline uint64_t fold_multiply(uint64_t a, uint64_t b)
{
    __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Maps a hash evenly onto [0, count) without a division.
inline uint32_t reduce(uint64_t hash, uint32_t count)
{
    return static_cast<uint32_t>((static_cast<__uint128_t>(hash) * count) >> 64);
}

}

inline uint64_t web_path_hash(std::string_view path, uint64_t salt)
{
    using web_path_hash_detail::fold_multiply;
    uint64_t hash = salt ^ (path.size() * 0x9e3779b97f4a7c15ull);
    char const* bytes = path.data();
    size_t left = path.size();
    while (left >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        hash = fold_multiply(hash ^ word, 0xa0761d6478bd642full);
        bytes += 8;
        left -= 8;
    }
    uint64_t tail = 0;
    if (left > 0)
        std::memcpy(&tail, bytes, left);
    return fold_multiply(hash ^ tail, 0xe7037ed1a0b428dbull);
}

inline uint32_t web_path_bucket(uint64_t hash, uint32_t bucket_count)
{
    return web_path_hash_detail::reduce(hash, bucket_count);
}

inline uint32_t web_path_slot(uint64_t hash, uint32_t displacement, uint32_t slot_count)
{
    uint64_t mixed = web_path_hash_detail::fold_multiply(hash ^ displacement, 0x8ebc6af09c88c6e3ull);
    return web_path_hash_detail::reduce(mixed, slot_count);
}

// The slot of `path` in a table of `slot_count` entries with these displacements (one per
// bucket). The caller still compares the path of the entry in that slot.
inline uint32_t web_path_slot(std::string_view path, uint64_t salt, std::span<uint32_t const> displacements,
    uint32_t slot_count)
{
    uint64_t hash = web_path_hash(path, salt);
    uint32_t bucket = web_path_bucket(hash, static_cast<uint32_t>(displacements.size()));
    return web_path_slot(hash, displacements[bucket], slot_count);
}

}
