#pragma once

// What a command body answers the host: JSON text ("null" for no value), or the text the web
// client gets on failure.

#include <expected>
#include <string>

namespace drive {

using CommandReply = std::expected<std::string, std::string>;

}
