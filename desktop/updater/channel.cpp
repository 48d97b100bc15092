/*
 * Turns an update channel into its exact lower-case name and back, with no value for unknown text.
 */
#include "desktop/updater/channel.h"

namespace drive {

std::string_view channel_name(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

std::optional<Channel> parse_channel(std::string_view text)
{
    if (text == "stable")
        return Channel::Stable;
    if (text == "beta")
        return Channel::Beta;
    return std::nullopt;
}

}
