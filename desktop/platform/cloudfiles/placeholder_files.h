#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "core/manifest/local_file.h"
#include "core/util/result.h"
#include "desktop/platform/cloudfiles/byte_ranges.h"
#include "desktop/platform/cloudfiles/cf_types.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"

// Placeholders as files on disk: the operations both backends share, on descriptors of the files
// themselves (the FUSE backing tree, or the simulator's folder). Nothing here follows a symbolic
// link, opens a FIFO, socket or device, or knows about callbacks and readers; callers hold the
// file's lock (FileLocks) around every change. Errors are hresult errors.
namespace drive {

// The components of `path` below `root`, joined with "/" ("" for the root itself), compared
// byte for byte after lexical normalisation; nothing when `path` is not absolute or not below
// `root`, or has a "." or ".." component after normalisation.
std::optional<std::string> relative_below(std::filesystem::path const& root, std::filesystem::path const& path);

// Opens `relative` ("a/b/c"; "" is the root itself) below the folder `root_fd`, component by
// component, never following a link: a link on the way is 0x80004005 (ELOOP, ENOTDIR). The
// last component is opened with `flags` | O_NOFOLLOW | O_CLOEXEC.
Result<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags);
// The folder holding `relative` (opened O_PATH) and the last component's name.
Result<std::pair<UniqueFd, std::string>> open_parent_beneath(int root_fd, std::string_view relative);

// The file behind an O_PATH descriptor opened again with `flags` (O_RDONLY, O_RDWR, ...).
Result<UniqueFd> reopen(int path_fd, int flags);
Result<struct stat> stat_of(int fd);
CfEntryKind entry_kind(mode_t mode);
int64_t modified_ns_of(struct stat const& status);

// The entries of an open folder (any descriptor of it, O_PATH included) without "." and "..".
Result<std::vector<CfDirectoryEntry>> list_folder(int folder_fd);

// A name this layer may create: not empty, not "." or "..", no "/" or NUL, at most 255 bytes.
bool is_plain_name(std::string_view name);

// Creates `info` in the folder `parent_fd` (any descriptor of it): a file with the size and none
// of its content on disk, or a folder; identity, times and in-sync state set before the name
// appears, so it appears whole or not at all. Never replaces: 0x800700b7 when the name exists.
Result<void> create_placeholder_at(int parent_fd, CfPlaceholderCreateInfo const& info);

// On an O_PATH descriptor of a file or folder:
Result<CfAttributes> attributes_of(int path_fd);
Result<std::optional<CfPlaceholderInfo>> placeholder_info_of(int path_fd);
Result<void> convert_on_disk(int path_fd, std::string_view identity, bool mark_in_sync);
// Refused (0x80004005) when the file's content is not all on disk.
Result<void> revert_on_disk(int path_fd);
Result<void> set_pin_on_disk(int path_fd, CfPinState pin);

// What a dehydration must find first. An update that dehydrates asks for neither.
struct DehydrateChecks {
    bool require_in_sync = true;
    bool require_unpinned = true;
};

// Drops [range) of a placeholder file's content: the local ranges shrink first, then the hole
// is punched, so a crash in between never claims bytes that are gone. The times stay. Returns
// whether any content was dropped.
Result<bool> dehydrate_on_disk(int path_fd, ByteRange range, DehydrateChecks checks);

// Applies an update (all checks first, then the changes; see CfUpdate). Returns whether
// content was dropped.
Result<bool> update_on_disk(int path_fd, CfUpdate const& update);

// Writes `bytes` at `offset` where the file has no content yet, adds the range to the local
// ranges and keeps the file's times. Refused (0x80004005) for a range outside the file. Returns
// the local ranges after the write (nothing when all content is on disk).
Result<std::optional<ByteRanges>> write_transfer_on_disk(int path_fd, int64_t offset, std::span<uint8_t const> bytes);

// The local content of a write: a regular write makes the file not in sync; a file that grows
// keeps "all content on disk". Called after the bytes are written.
Result<void> mark_written(int path_fd);

}
