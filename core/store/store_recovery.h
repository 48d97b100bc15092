#pragma once

#include <filesystem>

#include "core/store/store.h"
#include "core/util/result.h"

namespace drive {

// True for the errors SQLite gives for a file that is damaged or is not a database at all.
bool is_damaged_database(CoreError const& error);

// The name a damaged database is moved to: the database's name followed by ".bad".
std::filesystem::path set_aside_path(std::filesystem::path const& path);

// Opens a drive's store for its runner as Store::open does, but a damaged database does not stop
// the drive: a file that SQLite reports damaged (at the open or in a quick check of every page),
// or an empty file where a database stood, is moved aside to set_aside_path (with its "-wal"
// and "-shm", replacing an older one) and a new store is opened in its place. The new handle's
// rebuilt_note() then says so, for the runner to report once. With an empty store the drive
// syncs as on its first run: it merges what it finds on both sides and deletes nothing, so no
// local or remote file is lost. Other errors are returned unchanged; Io while another handle on
// the damaged file is open in this process.
Result<Store> open_drive_store(std::filesystem::path const& path, StoreIdentity const& identity);

}
