/*
 * Turns capabilities into lookup tables of grants and decides calls against them. resolve_access
 * runs one Resolver per capability over shared tables; it expands groups recursively down to
 * permissions, whose commands become keys in the allowed or denied table and whose scopes are
 * filed under a permission or a module. check_access then reads the finished tables and passes on
 * a pointer to the module's scope, against which scope_allows can test a value.
 */
#include "desktop/context/access_tables.h"

#include <algorithm>
#include <set>

namespace drive {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

bool any_match(std::vector<std::string> const& patterns, std::string_view label)
{
    return std::any_of(patterns.begin(), patterns.end(), [label](auto const& pattern) { return glob_match(pattern, label); });
}

// Calls carry no page address here, so a remote grant can never be shown to fit one.
bool fits(CommandGrant const& grant, std::string_view window, std::string_view webview, bool local)
{
    if (!grant.local || !local)
        return false;
    // Either label is enough: with windows "pop*" and webviews "side", a call from window "main"
    // still fits if its webview is "side". A grant with both lists empty fits nothing.
    return any_match(grant.windows, window) || any_match(grant.webviews, webview);
}

bool any_fits(CommandTable const& table, std::string_view key, std::string_view window, std::string_view webview, bool local)
{
    auto found = table.find(std::string(key));
    if (found == table.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](CommandGrant const& grant) { return fits(grant, window, webview, local); });
}

// Equality covers the labels and the command scope, so a command reached through two groups of one
// capability keeps one grant, while a capability with other labels adds a second.
void add_grant(CommandTable& table, std::string key, CommandGrant const& grant)
{
    auto& grants = table[std::move(key)];
    if (std::find(grants.begin(), grants.end(), grant) == grants.end())
        grants.push_back(grant);
}

void append(std::vector<Json>& to, std::optional<std::vector<Json>> const& from)
{
    if (from)
        to.insert(to.end(), from->begin(), from->end());
}

// Serves one capability: m_grant is the template for its grants, and both sets start empty. It
// writes into tables it does not own, which must outlive it.
class Resolver {
public:
    Resolver(AccessTables& tables, Capability const& capability)
        : m_tables(tables)
        , m_grant { true, capability.windows, capability.webviews, std::nullopt }
    {
    }

    // `reference` is "<module>:<name>", the name a group or a permission of that module.
    Result<void> reference(std::string_view reference)
    {
        // Split at the last colon, since module identifiers may hold one themselves:
        // "core:app:default" gives module "core:app" and name "default", where the first colon
        // would give "core" and "app:default".
        auto colon = reference.rfind(':');
        if (colon == std::string_view::npos)
            return fail(CoreError::invalid_value("a grant names no module: " + std::string(reference)));
        return member(reference.substr(0, colon), reference.substr(colon + 1));
    }

private:
    Result<void> member(std::string_view module_id, std::string_view name)
    {
        auto module = m_tables.catalogue.find(std::string(module_id));
        if (module == m_tables.catalogue.end())
            return fail(CoreError::invalid_value("no permissions of module " + std::string(module_id)));
        // The group is tried first, so a permission with the same identifier as the group could
        // not be reached by name.
        if (name == module->second.default_group.identifier)
            return group(module->first, module->second.default_group);
        auto permission = module->second.permissions.find(std::string(name));
        if (permission == module->second.permissions.end())
            return fail(CoreError::invalid_value("no permission " + std::string(name) + " in module " + std::string(module_id)));
        add(module->first, permission->second);
        return {};
    }

    Result<void> group(std::string const& module_id, PermissionGroup const& group)
    {
        std::string key = module_id + ":" + group.identifier;
        // The key stays in the set just while its members are expanded. Meeting it again in that
        // time is a cycle; meeting it after the erase below is a harmless repeat, as with
        // "core:default" followed by "core:app:default".
        if (!m_open_groups.insert(key).second)
            return fail(CoreError::invalid_value("the permission group " + key + " includes itself"));
        for (auto const& member_text : group.members) {
            // A member with a ":" is another module's group; any other is a permission of this one.
            if (member_text.find(':') != std::string::npos)
                TRY(reference(member_text));
            else
                TRY(member(module_id, member_text));
        }
        m_open_groups.erase(key);
        return {};
    }

    void add(std::string const& module_id, PermissionEntry const& permission)
    {
        std::string prefix = std::string(plugin_prefix) + module_call_name(module_id) + "|";
        // A scope beside commands belongs to those commands and is filed under the permission's
        // key; a scope without commands goes to the whole module, as with "allow-default-urls" of
        // "opener". Without a scope, just the grants are added.
        bool scoped = permission.scope_allow || permission.scope_deny;
        bool names_commands = !permission.allowed_commands.empty() || !permission.denied_commands.empty();
        CommandGrant grant = m_grant;
        if (scoped && names_commands) {
            std::string scope_key = module_id + ":" + permission.identifier;
            auto& scope = m_tables.command_scopes[scope_key];
            // The permission may have been reached before, even from another capability, because
            // the tables outlast this Resolver; filling the scope again would repeat its entries.
            if (scope.allow.empty() && scope.deny.empty()) {
                append(scope.allow, permission.scope_allow);
                append(scope.deny, permission.scope_deny);
            }
            grant.command_scope = scope_key;
        }
        for (auto const& command : permission.allowed_commands)
            add_grant(m_tables.allowed, prefix + command, grant);
        for (auto const& command : permission.denied_commands)
            add_grant(m_tables.denied, prefix + command, grant);
        if (scoped && !names_commands && m_scoped.insert(module_id + ":" + permission.identifier).second) {
            auto& scope = m_tables.module_scopes[module_id];
            append(scope.allow, permission.scope_allow);
            append(scope.deny, permission.scope_deny);
        }
    }

    AccessTables& m_tables;
    CommandGrant const m_grant;
    std::set<std::string> m_open_groups; // groups being expanded, to stop a group that includes itself
    std::set<std::string> m_scoped;      // permissions whose scope was added already
};

}

AccessDecision AccessTables::check_access(std::string_view name, std::string_view window, std::string_view webview, bool local) const
{
    AccessDecision refused;
    if (!name.starts_with(plugin_prefix)) {
        if (local && !application_manifest)
            return AccessDecision { AccessDecision::Kind::Application, {}, std::string(name), nullptr };
        // Looked up like a host command; no key names an application command.
        if (!any_fits(denied, name, window, webview, local) && any_fits(allowed, name, window, webview, local))
            return AccessDecision { AccessDecision::Kind::Application, {}, std::string(name), nullptr };
        return refused;
    }
    auto rest = name.substr(plugin_prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos)
        return refused;
    // Denials are tested first, so a fitting denial wins whatever is allowed. The whole name is
    // the key, so "plugin:app|version|x" finds nothing although it would split at its first bar.
    if (any_fits(denied, name, window, webview, local) || !any_fits(allowed, name, window, webview, local))
        return refused;
    auto call_name = rest.substr(0, bar);
    // The key was granted, so its module is in the catalogue under one of the two spellings.
    std::string module = catalogue.contains("core:" + std::string(call_name)) ? "core:" + std::string(call_name) : std::string(call_name);
    // The decision points into this object's map, so its scope must not be used after the tables
    // are gone.
    auto scope = module_scopes.find(module);
    return AccessDecision { AccessDecision::Kind::HostCommand, module, std::string(rest.substr(bar + 1)),
        scope == module_scopes.end() ? nullptr : &scope->second };
}

Capability main_window_capability()
{
    return Capability { { "main" }, {}, { "core:default", "opener:default" } };
}

Result<AccessTables> resolve_access(PermissionCatalogue catalogue, std::vector<Capability> const& capabilities)
{
    AccessTables tables;
    // The catalogue has to be in place before the first Resolver runs, because names are looked up
    // in the tables' own copy.
    tables.catalogue = std::move(catalogue);
    for (auto const& capability : capabilities) {
        Resolver resolver(tables, capability);
        for (auto const& permission : capability.permissions)
            TRY(resolver.reference(permission));
    }
    return tables;
}

Result<AccessTables> host_access_tables()
{
    return resolve_access(host_permission_catalogue(), { main_window_capability() });
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Greedy with one backtrack point: the last "*" seen takes one more character on a mismatch.
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        // The star is tested before the literal, so a "*" in the pattern stays a wildcard even
        // where the text has a "*" too. For "a*b*c" and "aXbYc" the first star takes "X", the
        // second takes "Y", and both ends are reached together. An earlier star need not be
        // revisited, since the later one can take whatever it would have taken.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern must match nothing, which stars alone
    // can do.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool scope_allows(ModuleScope const& scope, std::string_view field, std::string_view value)
{
    auto matches = [field, value](Json const& entry) {
        if (!entry.is_object())
            return false;
        auto found = entry.find(std::string(field));
        return found != entry.end() && found->is_string() && glob_match(found->get_ref<std::string const&>(), value);
    };
    // An empty allow list refuses every value, and one deny match outweighs all allow matches.
    return std::any_of(scope.allow.begin(), scope.allow.end(), matches) && std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

std::string not_allowed_message(std::string_view name)
{
    return "Command " + std::string(name) + " not allowed by ACL";
}

}
