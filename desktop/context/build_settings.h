#pragma once

// The settings this program was built with that its generated context reads: the hosts the web
// client talks to (shared with the web build) and the update public key.

#include <string>
#include <string_view>

#include "core/util/result.h"

namespace drive {

struct BuildSettings {
    std::string api_url;     // the service's API host (DRIVE_WEB_API_URL)
    std::string gateway_url; // the block gateway host (DRIVE_WEB_GATEWAY_URL)
    std::string office_url;  // the office-document host (DRIVE_WEB_OFFICE_URL)
    std::string update_key;  // base64 of the minisign public key file; empty without self-update
};

// The values this program was built with.
BuildSettings built_in_build_settings();

// The origin of an http or https address as a policy source: the scheme, "://", the host and,
// when the address names one, ":" and the port; never a path or a trailing "/". Scheme and host
// in lower case. InvalidValue for anything else: another scheme, no host, user information, a
// path other than "/", a query or a fragment.
Result<std::string> web_origin(std::string_view url);

}
