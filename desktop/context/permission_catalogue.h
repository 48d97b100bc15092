#pragma once

// Every permission and permission group that the host's modules and facilities define. Each
// command C of a module gives two permissions, "allow-C" and "deny-C" (with "_" written "-"),
// and each module has one group, "default". The opener also has "allow-default-urls", which
// names no command and carries the address scope that its open_url applies.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace drive {

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;

    friend bool operator==(PermissionEntry const&, PermissionEntry const&) = default;
};

// A member is a permission of the group's own module, or a reference to another module's group
// written "<module>:<group>" ("core:path:default").
struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;

    friend bool operator==(PermissionGroup const&, PermissionGroup const&) = default;
};

struct ModulePermissions {
    PermissionGroup default_group;
    std::map<std::string, PermissionEntry> permissions; // by identifier, byte order
};

// By module identifier ("core:window", "opener"), byte order.
using PermissionCatalogue = std::map<std::string, ModulePermissions>;

// The catalogue of this host: 393 permissions in 15 modules, each with its default group.
PermissionCatalogue host_permission_catalogue();

// "allow-" or "deny-" and the command with every "_" written "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The name a module is called by from the page: a core module without its "core:" prefix
// ("core:window" is "window"), any other module by its identifier.
std::string module_call_name(std::string_view module);

}
