#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace drive {

// The status badge of one path. A higher value wins wherever states are combined, so the order is
// the order of urgency; never reorder.
enum class OverlayState : uint8_t {
    Excluded = 0, // the path is, or lies below, a folder excluded from syncing on this computer
    Synced = 1,   // known, nothing pending
    Syncing = 2,  // a queued operation acts on it now or is due
    Waiting = 3,  // a queued operation on it is held
    ReadOnly = 4, // a queued operation on it needs a server write and the drive is read-only
    Conflict = 5, // a conflict copy or a conflict the service reports
    Error = 6,    // a problem is recorded for it
};

// The byte that stands for "no explicit state" where callers pass states as bytes.
inline constexpr uint8_t overlay_clear_byte = 255;

// "excluded", "synced", "syncing", "waiting", "read_only", "conflict" or "error".
std::string_view overlay_state_name(OverlayState state);

// The state of bytes 0 to 6; nothing for every other byte, 255 (clear) included.
std::optional<OverlayState> overlay_state_from_byte(uint8_t value);

inline bool is_counted_state(OverlayState state) { return state >= OverlayState::Syncing; }

}
