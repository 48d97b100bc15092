/*
 * Checks the program's access tables, from the catalogue they are built on to the decisions they
 * give. Tests of the real grants share one set of tables, built on first use; tests of broken or
 * unusual grants resolve their own from a catalogue or capability made for the case. Keys, counts
 * and decisions are mostly written out as literals, so a change to the catalogue or to the main
 * window's grant shows up here and has to be entered by hand.
 */
#include "desktop/context/access_tables.h"

#include <set>

#include <gtest/gtest.h>

namespace drive {
namespace {

// The 94 keys the page is granted, written out rather than derived from the catalogue.
std::vector<std::string> const granted_keys = {
    "plugin:app|bundle_type", "plugin:app|framework_version", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert", "plugin:menu|is_checked", "plugin:menu|is_enabled",
    "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled", "plugin:menu|set_icon",
    "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize",
    "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

// The tables live until the program ends, so references to them and the scope pointers in
// decisions stay valid in every test. Callers must treat them as shared; the const reference keeps
// one test from changing what the next one sees.
AccessTables const& tables()
{
    static AccessTables const built = [] {
        auto resolved = host_access_tables();
        // The fatal gtest assertions need a function returning void, so a failed resolution is
        // thrown instead. The static then stays uninitialised, and the next test to call this
        // tries again.
        if (!resolved)
            throw std::runtime_error(resolved.error().to_string());
        return std::move(*resolved);
    }();
    return built;
}

// Pins the shape of the catalogue that the resolver relies on: which modules exist, how many
// permissions and group members they have, and how permission names relate to commands.
TEST(PermissionCatalogue, ModulesPermissionsAndTheirDefaultGroups)
{
    auto const& catalogue = tables().catalogue;
    struct Module {
        char const* id;
        size_t permissions;
        size_t group_members;
    };
    // Identifier, number of permissions, number of default group members. "core" has no
    // permissions of its own: its nine members are the default groups of the nine "core:" modules.
    Module const modules[] = {
        { "autostart", 6, 3 }, { "core", 0, 9 }, { "core:app", 32, 8 }, { "core:event", 8, 4 }, { "core:image", 10, 5 }, { "core:menu", 44, 22 },
        { "core:path", 16, 8 }, { "core:resources", 2, 1 }, { "core:tray", 24, 12 }, { "core:webview", 36, 4 }, { "core:window", 158, 28 },
        { "deep-link", 8, 1 }, { "notification", 34, 17 }, { "opener", 7, 3 }, { "updater", 8, 4 },
    };
    // Together with the lookups below this proves the set exact: 15 distinct identifiers are all
    // found among 15 entries, so there is no room for an unlisted module.
    ASSERT_EQ(catalogue.size(), 15u);
    size_t total = 0;
    for (auto const& expected : modules) {
        auto found = catalogue.find(expected.id);
        // Fatal, because the lines after it dereference the iterator.
        ASSERT_NE(found, catalogue.end()) << expected.id;
        EXPECT_EQ(found->second.permissions.size(), expected.permissions) << expected.id;
        EXPECT_EQ(found->second.default_group.identifier, "default") << expected.id;
        EXPECT_EQ(found->second.default_group.description, "") << expected.id;
        EXPECT_EQ(found->second.default_group.members.size(), expected.group_members) << expected.id;
        total += found->second.permissions.size();
    }
    // 392 of these are the allow and deny permissions of 196 commands; the odd one is
    // "allow-default-urls" of "opener", which carries a scope and names no command.
    EXPECT_EQ(total, 393u);
    EXPECT_EQ(catalogue.at("core").default_group.members,
        (std::vector<std::string> { "core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
            "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default" }));
    EXPECT_EQ(catalogue.at("opener").default_group.members, (std::vector<std::string> { "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls" }));

    // Every permission but one is the allow or deny of exactly one of its module's commands, under
    // the name the command gives it; none has a scope.
    for (auto const& [module_id, module] : catalogue) {
        for (auto const& [id, permission] : module.permissions) {
            // The resolver finds a permission by its map key but builds scope keys from its
            // identifier, so the two have to agree.
            EXPECT_EQ(id, permission.identifier);
            if (module_id == "opener" && id == "allow-default-urls") {
                EXPECT_TRUE(permission.allowed_commands.empty() && permission.denied_commands.empty());
                ASSERT_TRUE(permission.scope_allow.has_value());
                EXPECT_EQ(permission.scope_allow->size(), 4u);
                EXPECT_FALSE(permission.scope_deny.has_value());
                continue;
            }
            EXPECT_FALSE(permission.scope_allow || permission.scope_deny) << module_id << " " << id;
            // The prefix decides which list must hold the command and which must be empty, so a
            // permission named "allow-" that denied something would fail here.
            bool allow = id.starts_with("allow-");
            auto const& commands = allow ? permission.allowed_commands : permission.denied_commands;
            auto const& others = allow ? permission.denied_commands : permission.allowed_commands;
            // Fatal, because commands[0] is read below.
            ASSERT_EQ(commands.size(), 1u) << module_id << " " << id;
            EXPECT_TRUE(others.empty()) << module_id << " " << id;
            // The name follows from the command with dashes for underscores: open_url is allowed
            // by "allow-open-url".
            EXPECT_EQ(id, permission_identifier(allow ? "allow-" : "deny-", commands[0]));
            // Commands come in pairs, so whatever a capability can allow by name it can also deny
            // by name.
            EXPECT_TRUE(module.permissions.contains(permission_identifier(allow ? "deny-" : "allow-", commands[0]))) << id;
        }
    }
    // Spelled out by hand, so that the dashed form of a long name is checked without going through
    // permission_identifier.
    EXPECT_TRUE(catalogue.at("core:menu").permissions.contains("allow-set-as-windows-menu-for-nsapp"));
}

// Compares the resolved tables as a whole with the expected grants, so an additional key fails the
// test just as a lost one does.
TEST(AccessTables, NinetyFourKeysEachWithOneLocalGrantForMain)
{
    auto const& allowed = tables().allowed;
    std::vector<std::string> keys;
    for (auto const& [key, grants] : allowed) {
        keys.push_back(key);
        ASSERT_EQ(grants.size(), 1u) << key;
        // No webview patterns and no command scope: the capability lists no webviews, and no
        // catalogued permission has both a scope and commands.
        EXPECT_EQ(grants[0], (CommandGrant { true, { "main" }, {}, std::nullopt })) << key;
    }
    // The map yields its keys in byte order, so granted_keys must be kept sorted the same way; a
    // new key in the wrong place fails although the set is right.
    EXPECT_EQ(keys, granted_keys);
    // The default groups of path, event, window, webview, app, image, resources, menu and tray
    // give 8 + 4 + 28 + 4 + 8 + 5 + 1 + 22 + 12 = 92 keys. The opener group adds 2, as its third
    // member brings a scope instead of a command.
    EXPECT_EQ(keys.size(), 94u);
    EXPECT_TRUE(tables().denied.empty());
    EXPECT_TRUE(tables().command_scopes.empty());
    EXPECT_FALSE(tables().application_manifest);

    ASSERT_EQ(tables().module_scopes.size(), 1u);
    auto const& opener = tables().module_scopes.at("opener");
    // Vectors compare in order, so the entries must also stand as the permission lists them.
    EXPECT_EQ(opener.allow, (std::vector<Json> { Json { { "url", "mailto:*" } }, Json { { "url", "tel:*" } }, Json { { "url", "http://*" } },
                                Json { { "url", "https://*" } } }));
    EXPECT_TRUE(opener.deny.empty());
}

TEST(AccessTables, CallsFromThePageAgainstTheGrants)
{
    using Kind = AccessDecision::Kind;
    struct Case {
        char const* name;
        char const* window;
        bool local;
        Kind kind;
    };
    // Some rows end before any table is read: "plugin:app" has no bar and is refused at once,
    // while "Plugin:app|version" misses the lower-case prefix and so counts as an application
    // command. "plugin:core:app|version" does reach the tables but finds no key, because keys
    // carry the short call name "app".
    Case const cases[] = {
        // The four the web client uses.
        { "plugin:app|version", "main", true, Kind::HostCommand },
        { "plugin:event|listen", "main", true, Kind::HostCommand },
        { "plugin:event|unlisten", "main", true, Kind::HostCommand },
        { "plugin:opener|open_url", "main", true, Kind::HostCommand },
        // Catalogued, in no granted group.
        { "plugin:notification|notify", "main", true, Kind::Refused },
        { "plugin:notification|request_permission", "main", true, Kind::Refused },
        { "plugin:updater|check", "main", true, Kind::Refused },
        { "plugin:autostart|enable", "main", true, Kind::Refused },
        { "plugin:deep-link|get_current", "main", true, Kind::Refused },
        { "plugin:window|start_dragging", "main", true, Kind::Refused },
        { "plugin:window|set_title", "main", true, Kind::Refused },
        { "plugin:webview|print", "main", true, Kind::Refused },
        { "plugin:opener|open_path", "main", true, Kind::Refused },
        { "plugin:window|internal_toggle_maximize", "main", true, Kind::HostCommand },
        // Keys match exactly: the catalogue's name of a module, letter case, a missing part.
        { "plugin:core:app|version", "main", true, Kind::Refused },
        { "plugin:App|version", "main", true, Kind::Refused },
        { "plugin:app|Version", "main", true, Kind::Refused },
        { "plugin:app|version ", "main", true, Kind::Refused },
        { "plugin:app", "main", true, Kind::Refused },
        { "plugin:|version", "main", true, Kind::Refused },
        { "plugin:app|version|x", "main", true, Kind::Refused },
        { "Plugin:app|version", "main", true, Kind::Application },
        // Another window, or content that is not the application's own.
        { "plugin:app|version", "other", true, Kind::Refused },
        { "plugin:app|version", "mainx", true, Kind::Refused },
        { "plugin:app|version", "main", false, Kind::Refused },
        { "plugin:opener|open_url", "main", false, Kind::Refused },
        // Application commands: straight through from local content, refused from elsewhere.
        { "sync_status", "main", true, Kind::Application },
        { "sync_status", "main", false, Kind::Refused },
        { "foo", "main", true, Kind::Application },
    };
    for (auto const& c : cases) {
        // The webview is labelled "main" in every row, even where the window is "other". Those
        // rows stay refused because the grant lists window patterns alone, so a webview label
        // cannot make it fit.
        auto decision = tables().check_access(c.name, c.window, "main", c.local);
        EXPECT_EQ(decision.kind, c.kind) << c.name << " from " << c.window << (c.local ? " local" : " remote");
    }
    auto open = tables().check_access("plugin:opener|open_url", "main", "main", true);
    // The decision gives the catalogue's spelling of the module. For "opener" that equals the name
    // in the call; for the app module below, "app" comes back as "core:app".
    EXPECT_EQ(open.module, "opener");
    EXPECT_EQ(open.command, "open_url");
    // Fatal, because the scope is dereferenced next.
    ASSERT_NE(open.scope, nullptr);
    EXPECT_EQ(open.scope->allow.size(), 4u);
    auto version = tables().check_access("plugin:app|version", "main", "main", true);
    EXPECT_EQ(version.module, "core:app");
    EXPECT_EQ(version.command, "version");
    // A null scope means that the module has no entry among the module scopes, not that the call
    // was refused.
    EXPECT_EQ(version.scope, nullptr);
    EXPECT_EQ(not_allowed_message("plugin:notification|notify"), "Command plugin:notification|notify not allowed by ACL");
}

// Resolves altered catalogues and other capabilities, covering the errors that stop resolution as
// well as repeated, denied and pattern grants that must go through.
TEST(AccessTables, ResolvingBrokenOrRepeatedGrants)
{
    // A group that includes itself, directly or through another, ends with an error.
    auto looping = host_permission_catalogue();
    // Closes a loop across two modules: "core:default" expands "core:app:default", whose new last
    // member asks for "core:default" while that group is still open.
    looping.at("core:app").default_group.members.push_back("core:default");
    auto resolved = resolve_access(looping, { main_window_capability() });
    ASSERT_FALSE(resolved.has_value());
    EXPECT_NE(resolved.error().to_string().find("includes itself"), std::string::npos) << resolved.error().to_string();

    // A member that names nothing.
    auto dangling = host_permission_catalogue();
    // Without a colon the name is looked up in the module's own permissions, where it is missing.
    // The two checks after it fail elsewhere: "nowhere" is no module, and a bare "default" names
    // no module at all.
    dangling.at("opener").default_group.members.push_back("allow-everything");
    EXPECT_FALSE(resolve_access(dangling, { main_window_capability() }).has_value());
    EXPECT_FALSE(resolve_access(host_permission_catalogue(), { Capability { { "main" }, {}, { "nowhere:default" } } }).has_value());
    EXPECT_FALSE(resolve_access(host_permission_catalogue(), { Capability { { "main" }, {}, { "default" } } }).has_value());

    // A key reached twice keeps one grant; the scope is not added twice.
    auto twice = resolve_access(host_permission_catalogue(),
        { Capability { { "main" }, {}, { "core:default", "core:app:default", "opener:default", "opener:allow-default-urls" } } });
    ASSERT_TRUE(twice.has_value()) << twice.error().to_string();
    // "core:app:default" is expanded a second time here. That is no cycle, since the first
    // expansion had closed the group, and the equal grants it produces are dropped.
    EXPECT_EQ(twice->allowed.size(), 94u);
    EXPECT_EQ(twice->allowed.at("plugin:app|version").size(), 1u);
    // The address permission is reached through the opener group and again by name; the second
    // visit adds nothing, so there are 4 entries and not 8.
    EXPECT_EQ(twice->module_scopes.at("opener").allow.size(), 4u);

    // A deny wins over an allow for the same window.
    auto denied = resolve_access(host_permission_catalogue(), { Capability { { "main" }, {}, { "core:default", "core:app:deny-version" } } });
    ASSERT_TRUE(denied.has_value());
    // The group allows this command and the extra permission denies it with an equal grant, so
    // both tables hold the key and the denial decides.
    EXPECT_EQ(denied->check_access("plugin:app|version", "main", "main", true).kind, AccessDecision::Kind::Refused);
    // The denial is bound to its own key; the other commands of the module stay granted.
    EXPECT_EQ(denied->check_access("plugin:app|name", "main", "main", true).kind, AccessDecision::Kind::HostCommand);

    // A trailing "*" in a label pattern, and a webview label on its own.
    auto patterns = resolve_access(host_permission_catalogue(), { Capability { { "pop*" }, { "side" }, { "core:app:allow-name" } } });
    ASSERT_TRUE(patterns.has_value());
    // Three ways to meet the grant: the window fits "pop*" while webview "x" does not, the webview
    // fits "side" while the window does not, and last neither fits.
    EXPECT_EQ(patterns->check_access("plugin:app|name", "popup-1", "x", true).kind, AccessDecision::Kind::HostCommand);
    EXPECT_EQ(patterns->check_access("plugin:app|name", "main", "side", true).kind, AccessDecision::Kind::HostCommand);
    EXPECT_EQ(patterns->check_access("plugin:app|name", "main", "main", true).kind, AccessDecision::Kind::Refused);
}

// Checks the matcher by itself and then as scope_allows uses it. The long pattern, 2000 stars and
// a "b" against 20000 times "a", takes about 22000 steps: 2000 to pass the stars and one per
// character, since just the last star is ever returned to.
TEST(AccessTables, GlobsAndTheOpenerScope)
{
    struct Case {
        char const* pattern;
        char const* text;
        bool matches;
    };
    // A match has to cover the whole text. For "*.pdf" and "a.pdf.exe" the pattern is used up
    // after "a.pdf" with text left over, so the star keeps taking characters until the text ends
    // with ".pdf" still unmatched.
    Case const globs[] = {
        { "main", "main", true }, { "main", "Main", false }, { "main", "main2", false }, { "main*", "main2", true }, { "*", "", true },
        { "", "", true }, { "", "a", false }, { "a*b*c", "aXbYc", true }, { "a*b*c", "aXbY", false }, { "**", "x", true },
        { "https://*", "https://", true }, { "https://*", "http://x", false }, { "*.pdf", "a.pdf.exe", false },
    };
    for (auto const& c : globs)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    // Thousands of stars against a long text still answer at once.
    EXPECT_FALSE(glob_match(std::string(2000, '*') + "b", std::string(20000, 'a')));

    auto const& opener = tables().module_scopes.at("opener");
    struct Address {
        char const* url;
        bool allowed;
    };
    Address const addresses[] = {
        { "https://example.test/a?b#c", true }, { "http://example.test", true }, { "mailto:a@example.test", true }, { "tel:+123", true },
        { "file:///etc/passwd", false }, { "javascript:alert(1)", false }, { "HTTPS://example.test", false }, { "ftp://example.test", false },
        { "tarvik-drive://billing", false }, { " https://example.test", false }, { "", false },
    };
    for (auto const& a : addresses)
        EXPECT_EQ(scope_allows(opener, "url", a.url), a.allowed) << a.url;
    ModuleScope with_deny { opener.allow, { Json { { "url", "https://blocked.example/*" } } } };
    EXPECT_FALSE(scope_allows(with_deny, "url", "https://blocked.example/x"));
    EXPECT_TRUE(scope_allows(with_deny, "url", "https://fine.example/x"));
    // Entries of the wrong shape allow nothing.
    ModuleScope odd { { Json("https://*"), Json { { "url", 5 } }, Json { { "path", "*" } } }, {} };
    // The first entry is a bare string and no object, the second holds a number under "url", and
    // the third has a pattern that would match anything but under another field.
    EXPECT_FALSE(scope_allows(odd, "url", "https://example.test"));
}

}
}
