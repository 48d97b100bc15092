#pragma once

// Local folders of drives: how a drive is named, how a safe and free folder is chosen under the
// base folder, and how a binding's folder and flags change when a drive is turned on or off.
// None of these save the settings; callers hold the settings lock and save afterwards. Windows
// name rules are kept on Linux: other devices of the same drive may run Windows.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/sync/sync_config.h"

namespace drive {

// A drive as the service lists it, as far as folder planning reads it.
struct ListedDrive {
    std::string server; // the API base
    std::string account;
    std::string namespace_id;
    std::string organization_id;
    std::string organization_name;
    std::string kind; // "personal" or "team"
    std::optional<std::string> drive_name;
};

inline constexpr std::string_view default_folder_name = "Tarvik Drive";
// In Unicode scalar values.
inline constexpr size_t longest_folder_name = 120;

// "Org – Drive" (U+2013) for a team drive with a name, else the organization name.
std::string drive_folder_name(std::string const& organization_name, std::string_view kind,
    std::optional<std::string> const& drive_name);

// A display name made into a folder name Windows accepts: reserved characters and controls
// become "-", white space and trailing dots and spaces go, reserved device names get " drive",
// at most 120 characters; an empty result is "Tarvik Drive".
std::string safe_folder_name(std::string_view display_name);

// The drive's binding, created in `settings.bindings` with a free folder under `base_folder`
// when it has none; an existing team binding only gets its drive name refreshed. Returns a copy.
Binding plan_binding_folders(SyncConfig& settings, std::filesystem::path const& base_folder, ListedDrive const& drive);

// The first of base/name, base/"name (2)", base/"name (3)", ... that no binding holds (other
// than `exception`) and where nothing exists or an empty folder stands.
std::filesystem::path unique_binding_folder(std::vector<Binding> const& bindings, std::filesystem::path const& base_folder,
    std::string const& name, std::optional<std::filesystem::path> const& exception);

// Turns the matching binding on; its folder is kept when it is kept and still a folder, or when
// it is free, else a new free one is chosen (contents are never moved). None when no binding
// matches.
std::optional<Binding> enable_binding(std::vector<Binding>& bindings, std::filesystem::path const& base_folder,
    std::string const& server, std::string const& account, std::string const& namespace_id);

// Turns the matching binding off: with `remove` its local data is to go (`removing`), otherwise
// it is `kept` when something is at its folder. None when no binding matches.
std::optional<Binding> disable_binding(std::vector<Binding>& bindings, std::string const& server,
    std::string const& account, std::string const& namespace_id, bool remove);

// Deletes a folder that holds nothing but system clutter files ("desktop.ini", ".localized",
// ".DS_Store", "Thumbs.db"). True when no folder is left at the path.
bool remove_clutter_folder(std::filesystem::path const& folder);

// True when the path is a folder (not a link) that can be listed and has no entry.
bool is_empty_folder(std::filesystem::path const& folder);

}
