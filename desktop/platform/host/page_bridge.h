#pragma once

// The scripts that connect the page to the native side, and the invoke key that every call
// carries.
//
// Two user scripts run in the top frame of the application's own origin only, at document start:
// - the transport, in a script world of its own (bridge_world): the only code from which the
//   message handler can be reached, since the handler exists in that world alone. It carries
//   calls (DOM events "drive:call") to the handler and answers ("drive:answer") and events
//   ("drive:event", through its relay) back, each as one JSON text.
// - the page bridge, in the page's world: window.__drive with invoke(name, args) -> Promise and
//   listen(event, callback) -> unlisten, which subscribes through "plugin:event|listen"; and the
//   opener's click takeover, which sends "plugin:opener|open_url" for a link the page would
//   open in a new window (target "_blank", or Ctrl or Shift held) to an http, https, mailto or
//   tel address.
// A page of any other origin, and every frame inside the page, gets neither, so it can neither
// see the key nor reach the handler.

#include <string>
#include <string_view>

namespace drive {

inline constexpr char const* bridge_world = "drive-bridge";
inline constexpr char const* bridge_handler_name = "drive";

// 128 random bits as 32 lowercase hexadecimal digits (libsodium's generator).
std::string make_invoke_key();

// Whether `offered` is the key, compared in constant time.
bool is_invoke_key(std::string_view key, std::string_view offered);

extern char const* const bridge_transport_script;

// The page bridge with `key` built in.
std::string page_bridge_script(std::string_view key);

// Delivers one event (a JSON payload text) to the page's listeners; run in bridge_world.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}
