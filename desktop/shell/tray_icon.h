#pragma once

#include <cstdint>
#include <vector>

namespace drive {

// Which picture the tray shows. The values are fixed: the tray remembers the last one as a
// byte, with 255 for "none yet".
enum class TrayIconKind : uint8_t {
    Synced = 0,
    Syncing = 1,
    Paused = 2,
    Offline = 3,
    Error = 4,
    ReadOnly = 5,
    SignedOut = 6,
};

// The tray picture of `kind`, drawn in memory: a cloud with the kind's badge, slash or outline,
// size × size pixels of 4 bytes (red, green, blue, alpha; not premultiplied), rows from the top.
// Each pixel blends 16 samples; uncovered pixels are 0,0,0,0. Size 0 gives an empty buffer.
std::vector<uint8_t> render_tray_icon(TrayIconKind kind, uint32_t size);

}
