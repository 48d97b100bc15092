#pragma once

#include <cstdint>

namespace drive {

// The block sizes every caller uses: the service de-duplicates blocks by digest, so all
// clients must cut the same content the same way. Everything that sizes a block (the
// transport's cap on a block answer, the service's refusal of an over-long block) derives
// from these.
inline constexpr uint64_t chunk_min_size = 262144;  // 256 KiB
inline constexpr uint64_t chunk_avg_size = 1048576; // 1 MiB
inline constexpr uint64_t chunk_max_size = 4194304; // 4 MiB, the largest block

}
