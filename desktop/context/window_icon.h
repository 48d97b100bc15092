#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace drive {

// width × height pixels, 4 bytes each (red, green, blue, alpha, not premultiplied), rows from
// the top.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;

    friend bool operator==(RgbaImage const&, RgbaImage const&) = default;
};

// The picture in `bytes` (PNG, or another format the image loader reads), with an alpha channel
// added when it has none. InvalidValue when the bytes hold no picture, or one larger than
// 1024 × 1024: a window icon is never that large.
Result<RgbaImage> decode_window_icon(std::string_view bytes);

}
