#pragma once

// Which host commands the page may call: the permission catalogue, and the grants resolved from
// it for the one window. The page's own application commands appear nowhere in these tables:
// they are accepted from the application's own content without a grant.
//
// Built once, on the thread that builds the generated context, and read-only afterwards: any
// thread may call check_access.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"
#include "desktop/context/permission_catalogue.h"

namespace drive {

// One grant of one command key. A local grant fits calls from the application's own content;
// grants for remote content are never made here, so none fits a remote call.
struct CommandGrant {
    bool local = true;
    std::vector<std::string> windows;  // glob patterns of window labels
    std::vector<std::string> webviews; // glob patterns of webview labels
    std::optional<std::string> command_scope; // key into AccessTables::command_scopes

    friend bool operator==(CommandGrant const&, CommandGrant const&) = default;
};

// By command key, "plugin:" + module call name + "|" + command ("plugin:window|title"), byte
// order.
using CommandTable = std::map<std::string, std::vector<CommandGrant>>;

// Values a command applies itself: it acts only on a value that matches an allow entry and no
// deny entry.
struct ModuleScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

// Groups granted to windows and webviews by label, for local content.
struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions; // "<module>:<group>" or "<module>:<permission>"
};

struct AccessDecision {
    enum class Kind : uint8_t {
        Refused,     // answered "Command <name> not allowed by ACL"
        HostCommand, // a granted host command: `module`, `command` and the module's scope
        Application, // an application command from the application's own content
    };
    Kind kind = Kind::Refused;
    std::string module;  // "core:app", "opener"
    std::string command; // "version", "open_url"
    ModuleScope const* scope = nullptr; // the module's scope, when it has one
};

struct AccessTables {
    PermissionCatalogue catalogue;
    CommandTable allowed;
    CommandTable denied;
    std::map<std::string, ModuleScope> command_scopes;
    std::map<std::string, ModuleScope> module_scopes; // by module identifier
    bool application_manifest = false; // the application defines no permissions of its own

    // Decides a call of `name` from the window and webview so labelled, whose page is the
    // application's own content when `local`:
    // - "plugin:<call>|<command>": refused when a fitting grant of the key denies it, carried out
    //   when a fitting grant allows it, refused otherwise. Keys match byte for byte.
    // - any other name: an application command when local (and the application has no manifest
    //   of its own), else looked up like a host command, which refuses it.
    AccessDecision check_access(std::string_view name, std::string_view window, std::string_view webview, bool local) const;
};

// The one grant of this program: the "core" and "opener" default groups to the window "main".
Capability main_window_capability();

// Resolves the grants of `capabilities` against `catalogue`: each group member is expanded in
// order, each allowed or denied command becomes a key with one grant per capability, a
// permission that names no command adds its scope to its module's scope. Fails on a member that
// names no permission or group, and on a group that includes itself.
Result<AccessTables> resolve_access(PermissionCatalogue catalogue, std::vector<Capability> const& capabilities);

// The tables of this program: 94 allowed keys, nothing denied, the opener's address scope.
Result<AccessTables> host_access_tables();

// "*" matches any run of characters (none included); every other character only itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether `value` passes `scope` for the key `field` of its entries ({"url": "https://*"}):
// some allow entry's pattern matches it and no deny entry's does.
bool scope_allows(ModuleScope const& scope, std::string_view field, std::string_view value);

// "Command " + name + " not allowed by ACL".
std::string not_allowed_message(std::string_view name);

}
