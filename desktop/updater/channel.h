#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace drive {

// The update channel the user follows. Stored in the preferences, sent in every check and shown
// in the status, always as exactly "stable" or "beta".
enum class Channel : uint8_t {
    Stable = 0,
    Beta = 1,
};

std::string_view channel_name(Channel channel);

// Only the two exact lower-case names; "Beta", " beta" and everything else give no value.
std::optional<Channel> parse_channel(std::string_view text);

}
