#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/node.h"
#include "core/util/result.h"

// Name rules, and the bridge from a drive-relative path ("a/b/c", "" for the root) to a path on
// disk. Names arrive from the service and from other devices, so every local path is built here
// and nowhere else.
namespace drive {

// Not empty, not "." or "..", no NUL, "/" or "\", shorter than 256 bytes.
bool is_valid_name(std::string_view name);

// is_valid_name plus the rules of names that other devices of the drive (which may run
// Windows) can hold: none of ? * : " < > |, no control characters (U+0000-U+001F,
// U+007F-U+009F), no final blank or ".", and a base (the part before the first ".", trailing
// Unicode white space removed) that is not a reserved device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, any case).
bool is_valid_windows_name(std::string_view name);

// Names that are never synced in either direction: our own temporary downloads, desktop
// metadata files and office lock files. Case-sensitive.
bool is_ignored_name(std::string_view name);

// The prefix of temporary download files; the scanner never reports such names.
inline constexpr std::string_view temp_download_prefix = ".tarvikdrive-";

// Joins a drive-relative path under `root`. Empty parts are skipped; every other part must pass
// is_valid_windows_name, so the result can never leave `root` by its text. Fails with
// InvalidValue "unsafe local path <relative>". The empty path gives `root` itself.
Result<std::string> join_local_path(std::string_view root, std::string_view relative);

// The node's relative path in `tree`: names from `root_id` down to `id` joined by "/". Absent
// when a parent link is missing, the chain passes 4096 steps, it loops, or a name on the way
// fails is_valid_name.
std::optional<std::string> node_path(NodeMap const& tree, Uuid const& root_id, Uuid const& id);

// Parents before children: fewer "/" first, then byte order. A strict order.
bool compare_by_depth(std::string_view a, std::string_view b);

}
