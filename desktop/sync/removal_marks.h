#pragma once

// A drive gone on the service whose state database could not be removed at once (another handle
// on it was still open) carries a mark beside that database until the removal is done. Without
// it a quit or a crash in between leaves the database looking like one nobody owns: the next
// start finishes what the mark names instead.

#include <filesystem>
#include <vector>

#include "core/util/result.h"

namespace drive {

// The mark of `database`: its file name followed by ".removed", in the same folder.
std::filesystem::path removal_mark_path(std::filesystem::path const& database);

// Writes the mark (0600, flushed to disk with its folder). Io on failure.
Result<void> mark_removal_left(std::filesystem::path const& database);

// Removes the mark; a missing one is no error.
Result<void> clear_removal_mark(std::filesystem::path const& database);

// The full-sync state databases in `stores_dir` whose mark exists, sorted. A mark that names
// no such database (an on-demand one, a name without ".sqlite", a link) is not listed: the
// removal only ever resets a full-sync store.
std::vector<std::filesystem::path> marked_removals(std::filesystem::path const& stores_dir);

}
