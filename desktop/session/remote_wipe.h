#pragma once

// The careful removal a remote wipe makes (the wipe itself is the sync service's, in
// desktop/sync/device_wipe.h): which drive folders may go, and removing paths without ever
// following a link out of them.

#include <filesystem>
#include <string>
#include <vector>

namespace drive {

// What removing a list of paths came to. Only `failed` is looked at.
struct RemovalReport {
    std::vector<std::filesystem::path> removed;
    std::vector<std::filesystem::path> failed;
    std::vector<std::filesystem::path> skipped; // refused by the safety rule
};

// The list holds a path equal to `path` component by component: "/" and "\" separate alike,
// repeated and trailing separators do not count, names compare exactly, ".." is not resolved.
bool contains_path(std::vector<std::filesystem::path> const& paths, std::filesystem::path const& path);

// Whether a drive folder may be deleted: never the empty path, a relative path, one with a "."
// or ".." component, one with fewer than three names below the root, the data folder or a
// folder holding it, nor the user's home folder or a folder holding it (homes are not always
// two names deep).
bool is_safe_to_delete(std::filesystem::path const& path, std::filesystem::path const& data_folder,
    std::filesystem::path const& home);

// Removes one path: a folder with everything in it, anything else (a link of any kind
// included) as that one entry. The walk goes by directory handles and never follows a link, so
// a folder swapped for a link meanwhile is removed as the link. A path that does not exist is
// recorded nowhere.
void remove_path(std::filesystem::path const& path, RemovalReport& report);
// remove_path over the list, without the safety rule.
RemovalReport remove_paths(std::vector<std::filesystem::path> const& paths);
// The drive folders that pass the safety rule, then "stores", "stream-temp" and "sync.json" of
// the data folder.
RemovalReport remove_sync_data(std::filesystem::path const& data_folder, std::vector<std::filesystem::path> const& folders,
    std::filesystem::path const& home);
// The "folder" and non-empty "copyFolder" texts of the bindings in the data folder's
// "sync.json", without repeats; none when the file is missing or unusable.
std::vector<std::filesystem::path> binding_folders_from_file(std::filesystem::path const& data_folder);

}
