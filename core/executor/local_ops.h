#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/local_root.h"
#include "core/manifest/content_manifest.h"
#include "core/fs/file_errors.h"
#include "core/fs/local_metadata.h"
#include "core/scan/scan_index.h"
#include "core/model/local_path.h"
#include "core/model/node.h"
#include "core/util/result.h"

// The only way the executor touches a drive's folder. Paths are drive-relative ("a/b", "" for
// the drive folder) and resolved with join_local_path, whose InvalidValue error ("unsafe local
// path ...") ends an operation before the disk is touched; system failures are Io. Below the
// drive folder no operation follows a symbolic link, and only regular files are ever opened.
namespace drive {

// One entry of a listed folder.
struct LocalDirEntry {
    std::string path; // the folder's path, "/" and the name (the name alone at the top)
    LocalMetadata metadata;

    bool is_file() const { return metadata.kind == NodeKind::File; }
    friend bool operator==(LocalDirEntry const&, LocalDirEntry const&) = default;
};

// Text before the last "/", or "".
std::string parent_path(std::string_view path);
// parent + "/" + name, or name alone when parent is "".
std::string join_child_path(std::string_view parent, std::string_view name);
// ".tarvikdrive-<id>.tmp" in the same folder as `path`.
std::string temp_download_path(std::string_view path, Uuid const& id);

// Whether anything (file, folder, link) is at `path`.
Result<bool> local_exists(LocalRoot const& root, std::string_view path);

// Creates the folder and every missing parent; an existing folder is success. An existing link
// or file on the way fails rather than being followed or replaced.
Result<void> create_local_dir(LocalRoot const& root, std::string_view path);

// Deletes for good (never to a trash). is_file: the one file (a folder there fails). Otherwise
// the folder with everything below it, never following a link: a link inside is removed
// itself, and a link at `path` is removed without touching what it points to. An item that is
// already absent counts as removed. The drive folder itself is never removed.
Result<void> remove_local(LocalRoot const& root, std::string_view path, bool is_file);

// Renames in one step, replacing a file at `to`, then flushes the target's folder so that a
// completed download survives a power cut. A rename that only changes letter case replaces
// nothing but the item itself: on a case-sensitive system a differently cased name is a
// different file, which fails with EEXIST instead of being overwritten.
Result<void> rename_local(LocalRoot const& root, std::string_view from, std::string_view to);

// The folder's entries in path order, without names that are not valid UTF-8 and without names
// that are never synced. Links and special files are reported like empty files with mtime -1.
Result<std::vector<LocalDirEntry>> list_local_dir(LocalRoot const& root, std::string_view path);

// The content manifest of the regular file at `path` with the root's block sizes.
Result<ContentManifest> hash_local_file(LocalRoot const& root, std::string_view path);

// Exactly `length` bytes from `offset`; a file that ends early fails with unexpected_end_error().
// Every call opens its own handle, so upload workers may read one file at once.
Result<std::vector<uint8_t>> read_local_range(LocalRoot const& root, std::string_view path, uint64_t offset,
    uint32_t length);
// The same into `bytes`, which it fills exactly.
Result<void> read_local_range_into(LocalRoot const& root, std::string_view path, uint64_t offset, std::span<uint8_t> bytes);

// The identity of the regular file at `path` as it is now.
Result<LocalFileIdentity> local_file_identity(LocalRoot const& root, std::string_view path);

// A free path for `name` in `parent`: the name itself, else "stem 2.ext" up to "stem 999.ext"
// (the extension from the last dot unless that dot comes first). All taken: InvalidValue
// "no free name for <name>".
Result<std::string> unique_local_path(LocalRoot const& root, std::string_view parent, std::string_view name);

// Whether `path` holds a regular file whose content hash is `expected` (absent: the file has
// no known hash). An index entry whose size and mtime still match vouches for the file without
// reading it; otherwise the file is hashed. A missing item, a folder, a link or a special file
// is false.
Result<bool> local_file_matches(LocalRoot const& root, ScanIndex const& index, std::string_view path,
    std::optional<ContentHash> const& expected);

// Whether the item at `path` holds nothing that was not last synced: absent, or indexed and
// equal to its node in `synced` (a folder: recursively for every entry). A folder holding
// anything the client cannot represent (a name that is not UTF-8 or that other devices cannot
// hold, a link, a special file) is never clean, so it is never removed with unseen content.
// Names that are never synced do not count.
Result<bool> local_item_clean(LocalRoot const& root, ScanIndex const& index, NodeMap const& synced,
    std::string_view path);

// An Io error whose system error is "not found".
bool is_not_found(CoreError const& error);

// Index entries for what the executor just wrote. `stat` is local_metadata of `path`.
ScanIndexEntry new_index_entry(LocalMetadata const& stat, std::string_view path, Uuid const& id,
    std::optional<ContentHash> hash);
ScanIndexEntry folder_index_entry(std::string_view path, Uuid const& id);

// Whether two relative paths differ in letter case only (Unicode simple case folding).
bool differs_only_in_case(std::string_view a, std::string_view b);

}
