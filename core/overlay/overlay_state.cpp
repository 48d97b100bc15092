/*
 * Maps states to names and bytes to states through one array, whose order must match the enum
 * values because a state is used directly as its index.
 */
#include "core/overlay/overlay_state.h"

#include <array>

namespace drive {

namespace {
constexpr std::array<std::string_view, 7> state_names = {
    "excluded", "synced", "syncing", "waiting", "read_only", "conflict", "error",
};
}

std::string_view overlay_state_name(OverlayState state)
{
    return state_names[static_cast<size_t>(state)];
}

std::optional<OverlayState> overlay_state_from_byte(uint8_t value)
{
    if (value >= state_names.size())
        return std::nullopt;
    return static_cast<OverlayState>(value);
}

}
