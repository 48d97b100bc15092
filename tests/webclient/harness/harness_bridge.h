#pragma once

// The script a browser test adds to every page before the page's own scripts run (Playwright's
// init script): the window's own page bridge (desktop/platform/host/page_bridge.h), text for
// text, behind a transport that carries its calls to the harness instead of the window's
// message handler:
// - at start it opens the event stream GET /__host/events?key=<key>, whose first message (type
//   "page") names the page; calls wait for it, so a subscription is never answered before its
//   events can arrive;
// - each call ("drive:call") is sent as POST /__host/invoke {key, page, name, body | raw}, and
//   the answer ({kind, value, size}) goes back as "drive:answer"; a call the harness does not
//   take (status other than 200) is never answered, as in the window;
// - each other message of the stream is one [event, payload JSON] pair, handed on as
//   "drive:event".
// As in the window, only the top frame of the harness's origin gets either. Unlike the window,
// the transport shares the page's script world: a browser test trusts its page.

#include <string>
#include <string_view>

namespace drive::harness {

inline constexpr std::string_view invoke_path = "/__host/invoke";
inline constexpr std::string_view events_path = "/__host/events";
inline constexpr std::string_view answers_path = "/__host/answers/";

// The transport and the page bridge with `key` built in, for the top frame of `origin`
// ("http://127.0.0.1:<port>") only.
std::string harness_init_script(std::string_view key, std::string_view origin);

}
