/*
 * Builds, from constant command tables, the map of permissions and default groups for each module.
 * The work runs one way: host_permission_catalogue walks the tables, add_command turns each
 * command name into an allow and a deny entry, and permission_identifier spells the identifiers
 * used both as map keys and as group members. Commands outside a default group still get both
 * entries, but the group doesn't name them. Two parts don't come from the command tables: the
 * opener's address permission, and the "core" module, whose group only refers to other groups.
 * Each call builds a fresh catalogue, and the tables are never modified.
 */
#include "desktop/context/permission_catalogue.h"

#include <array>
#include <span>

namespace drive {

namespace {

using Names = std::span<std::string_view const>;

// A module's commands: those its default group allows, in the group's order, then the others.
struct ModuleCommands {
    // The views and spans own nothing. They stay valid because the arrays and literals they refer
    // to have static storage.
    std::string_view module;
    Names grouped;
    Names others;
};

// Array sizes are written out by hand. A size larger than its list compiles, and the extra
// elements are empty names that would become "allow-" and "deny-" entries, so change the number
// together with the names.
constexpr std::array<std::string_view, 3> autostart_commands { "enable", "disable", "is_enabled" };
constexpr std::array<std::string_view, 8> app_grouped { "version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
    "remove_listener", "supports_multiple_windows" };
constexpr std::array<std::string_view, 8> app_others { "app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility" };
constexpr std::array<std::string_view, 4> event_commands { "listen", "unlisten", "emit", "emit_to" };
constexpr std::array<std::string_view, 5> image_commands { "new", "from_bytes", "from_path", "rgba", "size" };
constexpr std::array<std::string_view, 22> menu_commands { "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon" };
constexpr std::array<std::string_view, 8> path_commands { "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
    "is_absolute" };
constexpr std::array<std::string_view, 1> resources_commands { "close" };
constexpr std::array<std::string_view, 12> tray_commands { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click" };
constexpr std::array<std::string_view, 4> webview_grouped { "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools" };
constexpr std::array<std::string_view, 14> webview_others { "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
    "webview_close", "webview_hide", "webview_show" };
constexpr std::array<std::string_view, 28> window_grouped { "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
    "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize" };
constexpr std::array<std::string_view, 51> window_others { "center", "close", "create", "destroy", "hide", "maximize", "minimize",
    "request_user_attention", "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
    "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events",
    "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
    "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize" };
constexpr std::array<std::string_view, 1> deep_link_grouped { "get_current" };
constexpr std::array<std::string_view, 3> deep_link_others { "is_registered", "register", "unregister" };
constexpr std::array<std::string_view, 17> notification_commands { "is_permission_granted", "request_permission", "notify", "register_action_types",
    "register_listener", "remove_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
    "list_channels", "delete_channel", "create_channel", "permission_state" };
constexpr std::array<std::string_view, 2> opener_grouped { "open_url", "reveal_item_in_dir" };
constexpr std::array<std::string_view, 1> opener_others { "open_path" };
constexpr std::array<std::string_view, 4> updater_commands { "check", "download", "install", "download_and_install" };

// The order of rows has no effect on the result, because the catalogue is a map sorted by module
// name. The order inside a grouped list does matter: it becomes the order of the default group's
// members. "core" has no row, since it has no commands.
constexpr std::array<ModuleCommands, 14> module_commands { {
    { "autostart", autostart_commands, {} },
    { "core:app", app_grouped, app_others },
    { "core:event", event_commands, {} },
    { "core:image", image_commands, {} },
    { "core:menu", menu_commands, {} },
    { "core:path", path_commands, {} },
    { "core:resources", resources_commands, {} },
    { "core:tray", tray_commands, {} },
    { "core:webview", webview_grouped, webview_others },
    { "core:window", window_grouped, window_others },
    { "deep-link", deep_link_grouped, deep_link_others },
    { "notification", notification_commands, {} },
    { "opener", opener_grouped, opener_others },
    { "updater", updater_commands, {} },
} };

// The order of the "core" module's group: each member stands for that core module's own group.
constexpr std::array<std::string_view, 9> core_group_order { "core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
    "core:resources", "core:menu", "core:tray" };

// Serves as both the map key and the group member, so the two can't drift apart.
constexpr std::string_view default_urls = "allow-default-urls";

void add_command(ModulePermissions& module, std::string_view command)
{
    // The identifier is respelled but the command keeps its underscores: "is_enabled" gives
    // "allow-is-enabled", which allows "is_enabled". Both scopes stay nullopt, which compares
    // unequal to an empty list.
    PermissionEntry allow { permission_identifier("allow-", command), { std::string(command) }, {}, std::nullopt, std::nullopt };
    PermissionEntry deny { permission_identifier("deny-", command), {}, { std::string(command) }, std::nullopt, std::nullopt };
    // emplace keeps the entry already there, so a command listed twice in a module adds no second
    // permission. In a grouped list it would still add a second group member.
    module.permissions.emplace(allow.identifier, allow);
    module.permissions.emplace(deny.identifier, deny);
}

}

// Only the command is respelled; the prefix is copied as given. "allow-" with "get_by_id" gives
// "allow-get-by-id". Two commands that differ only in "_" against "-" would share one identifier.
std::string permission_identifier(std::string_view prefix, std::string_view command)
{
    std::string identifier(prefix);
    for (char c : command)
        identifier += c == '_' ? '-' : c;
    return identifier;
}

std::string module_call_name(std::string_view module)
{
    // The colon is part of the prefix, so plain "core" doesn't match and is returned whole, while
    // "core:window" loses five characters and becomes "window".
    constexpr std::string_view core_prefix = "core:";
    if (module.starts_with(core_prefix))
        return std::string(module.substr(core_prefix.size()));
    return std::string(module);
}

PermissionCatalogue host_permission_catalogue()
{
    PermissionCatalogue catalogue;
    for (auto const& commands : module_commands) {
        ModulePermissions module;
        module.default_group.identifier = "default";
        // Grouped commands get their entries and a group member in the same pass, so each "allow-"
        // member names a permission of this module. For "core:app", 8 grouped and 8 other commands
        // give 32 permissions but 8 members.
        for (auto command : commands.grouped) {
            add_command(module, command);
            module.default_group.members.push_back(permission_identifier("allow-", command));
        }
        for (auto command : commands.others)
            add_command(module, command);
        catalogue.emplace(std::string(commands.module), std::move(module));
    }
    // Must follow the loop that creates the module: at() throws std::out_of_range if the "opener"
    // row is gone. The reference stays valid when "core" is added later, since inserting into a
    // std::map moves no elements.
    auto& opener = catalogue.at("opener");
    std::vector<Json> urls;
    for (auto pattern : { "mailto:*", "tel:*", "http://*", "https://*" })
        urls.push_back(Json { { "url", pattern } });
    // Both command lists are empty, so this entry contributes only its allow scope. It brings the
    // opener to 7 permissions: two for each of its 3 commands, and this one.
    opener.permissions.emplace(std::string(default_urls), PermissionEntry { std::string(default_urls), {}, {}, urls, std::nullopt });
    // Comes last in the group, after "allow-open-url" and "allow-reveal-item-in-dir".
    opener.default_group.members.push_back(std::string(default_urls));

    // This module's permission map stays empty. Its members are references such as
    // "core:path:default", in the order of core_group_order, so a new core module joins this group
    // only when it is added there as well as to module_commands.
    ModulePermissions core;
    core.default_group.identifier = "default";
    for (auto module : core_group_order)
        core.default_group.members.push_back(std::string(module) + ":default");
    catalogue.emplace("core", std::move(core));
    return catalogue;
}

}
