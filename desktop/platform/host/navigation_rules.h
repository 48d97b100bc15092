#pragma once

// Where the window may go. The top frame stays in the application's own origin; frames come only
// from the office-document host, and a form may also post into a frame at the block gateway (an
// archive download). Any other navigation is refused, and an address the opener's scope allows
// (http, https, mailto, tel) opens in the system's handler instead when the user asked for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context/access_tables.h"

namespace drive {

enum class NavigationVerdict : uint8_t { Load, Refuse, OpenOutside };

struct NavigationRules {
    std::string app_origin;                 // "app://localhost"
    std::vector<std::string> frame_origins; // the office-document host
    std::vector<std::string> form_origins;  // the block gateway
    std::optional<ModuleScope> opener_scope;
};

struct Navigation {
    std::string_view uri;
    bool new_window = false;     // a link or script that opens another window
    bool form = false;           // a form submission
    bool user_gesture = false;   // a click or key of the user led to it
};

// "scheme://host[:port]" of `uri` in lower case, none when it has no host ("about:blank").
std::optional<std::string> uri_origin(std::string_view uri);

// Whether `uri` is in `origin`.
bool in_origin(std::string_view uri, std::string_view origin);

// Decides a navigation of the top frame or of a frame inside it (the web view does not say
// which; the top frame is kept in the app origin by a check of its own when it starts loading).
NavigationVerdict decide_navigation(NavigationRules const& rules, Navigation const& navigation);

// Whether the address may go to the system's handler under the opener's scope.
bool opens_outside(NavigationRules const& rules, std::string_view uri);

}
