/*
 * Supplies the tray's texts, either as a built-in English set or read from a JSON object. The
 * reader walks one table that pairs keys with members, then reads the two maps, and stops at the
 * first bad value, so a caller gets a whole record or an error. The two sources are not merged: a
 * key missing from the JSON gives an empty text, not the English one.
 */
#include "desktop/shell/tray_labels.h"

#include <utility>

namespace drive {

namespace {

struct TextField {
    char const* key;
    std::string TrayLabels::*field;
};

// A new text needs a row here, or read_tray_labels ignores its key and leaves the member empty.
// Keys must match exactly: "readOnly" fills read_only, while "read_only" would be an unknown key.
constexpr TextField text_fields[] = {
    { "tooltip", &TrayLabels::tooltip },
    { "stats", &TrayLabels::stats },
    { "synced", &TrayLabels::synced },
    { "syncing", &TrayLabels::syncing },
    { "starting", &TrayLabels::starting },
    { "paused", &TrayLabels::paused },
    { "offline", &TrayLabels::offline },
    { "error", &TrayLabels::error },
    { "readOnly", &TrayLabels::read_only },
    { "signedOut", &TrayLabels::signed_out },
    { "updateRequired", &TrayLabels::update_required },
    { "folder", &TrayLabels::folder },
    { "notSynced", &TrayLabels::not_synced },
    { "removing", &TrayLabels::removing },
    { "choose", &TrayLabels::choose },
    { "pause", &TrayLabels::pause },
    { "resume", &TrayLabels::resume },
    { "openFolder", &TrayLabels::open_folder },
    { "openApp", &TrayLabels::open_app },
    { "conflicts", &TrayLabels::conflicts },
    { "refused", &TrayLabels::refused },
    { "checkUpdates", &TrayLabels::check_updates },
    { "restartToUpdate", &TrayLabels::restart_to_update },
    { "quit", &TrayLabels::quit },
};

std::string found(Json const& value)
{
    // Strings are quoted with their content; other values give only their type name.
    if (value.is_string())
        return "string \"" + value.get<std::string>() + "\"";
    return std::string(json_type_name(value));
}

CoreError invalid(std::string_view key, Json const& value, std::string_view expected)
{
    // The string "x" given for `overlay` reads: invalid type for `overlay`: string "x", expected a
    // map.
    return CoreError::serialization("invalid type for `" + std::string(key) + "`: " + found(value) + ", expected " + std::string(expected));
}

Result<std::map<std::string, std::string>> read_map(std::string_view key, Json const& value)
{
    if (!value.is_object())
        return fail(invalid(key, value, "a map"));
    std::map<std::string, std::string> map;
    for (auto const& [name, text] : value.items()) {
        // The error names the inner key too, for example `overlay.synced`; one bad entry rejects
        // the whole map.
        if (!text.is_string())
            return fail(invalid(std::string(key) + "." + name, text, "a string"));
        map.emplace(name, text.get<std::string>());
    }
    return map;
}

}

TrayLabels english_tray_labels()
{
    // The names in braces must match those that tray_view and drive_menu_entry fill in: {up},
    // {down}, {count} and {version} in the former, {name} and {state} in the latter.
    TrayLabels labels;
    labels.tooltip = "Tarvik Drive";
    labels.stats = "Today: \u2191 {up} \u00b7 \u2193 {down}";
    labels.synced = "Up to date";
    labels.syncing = "Syncing\u2026";
    labels.starting = "Starting\u2026";
    labels.paused = "Sync paused";
    labels.offline = "Offline \u2014 changes wait on this computer";
    labels.error = "Some files could not sync";
    labels.read_only = "View only \u2014 your changes are not uploaded";
    labels.signed_out = "Signed out";
    labels.update_required = "Update required to keep syncing";
    labels.folder = "{name}: {state}";
    labels.not_synced = "Not synced";
    labels.removing = "Removing from this computer\u2026";
    labels.choose = "Choose what syncs\u2026";
    labels.pause = "Pause sync";
    labels.resume = "Resume sync";
    labels.open_folder = "Open Tarvik Drive folder";
    labels.open_app = "Open Tarvik Drive";
    labels.conflicts = "Review conflicts ({count})";
    labels.refused = "Not allowed by your organization ({count})";
    labels.check_updates = "Check for updates";
    labels.restart_to_update = "Restart to update to {version}";
    labels.quit = "Quit Tarvik Drive";
    return labels;
}

Result<TrayLabels> read_tray_labels(Json const& value)
{
    if (!value.is_object())
        return fail(CoreError::serialization("invalid type: " + std::string(json_type_name(value)) + ", expected struct TrayLabels"));
    TrayLabels labels;
    // Errors follow the order of the table, not of the JSON: when "pause" and "quit" are both
    // wrong, "pause" is named.
    for (auto const& field : text_fields) {
        auto it = value.find(field.key);
        if (it == value.end())
            continue;
        if (!it->is_string())
            return fail(invalid(field.key, *it, "a string"));
        labels.*field.field = it->get<std::string>();
    }
    // A missing map stays empty, while a bad one returns its error from here and discards the
    // texts already read.
    if (auto it = value.find("overlay"); it != value.end())
        labels.overlay = TRY(read_map("overlay", *it));
    if (auto it = value.find("notifications"); it != value.end())
        labels.notifications = TRY(read_map("notifications", *it));
    return labels;
}

}
