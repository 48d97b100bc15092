#pragma once

#include <cstdint>

namespace drive {

// The two lanes of block traffic; each has its own limit, pacing clock and queue of waiting keys.
enum class Direction : uint8_t {
    Upload = 0,
    Download = 1,
};

}
