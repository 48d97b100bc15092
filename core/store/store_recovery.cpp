/*
 * Opens a drive's database and replaces it when it is damaged. open_drive_store first looks for
 * damage and hands back the opened store when there is none; otherwise it renames the files and
 * opens a new store under the old name. Errors that do not mean damage go back to the caller and
 * leave the files in place.
 */
#include "core/store/store_recovery.h"

#include <sqlite3.h>
#include <system_error>

namespace drive {

namespace {

// Appends to the whole name and keeps the extension: "a.sqlite" becomes "a.sqlite-wal".
std::filesystem::path with_suffix(std::filesystem::path const& path, std::string_view suffix)
{
    return std::filesystem::path(path.string() + std::string(suffix));
}

// Moves the database and its companions aside; the file is this thread's meanwhile, so no handle
// can open the damaged file half-moved.
Result<void> set_aside(std::filesystem::path const& path)
{
    // The claim comes before the count. Counting first would leave a moment in which another
    // thread could open the file unnoticed.
    auto taken = OpenHandles::Exclusive::take(OpenHandles::key_of(path));
    if (!taken || OpenHandles::count(OpenHandles::key_of(path)) > 0)
        return fail(CoreError::io(std::make_error_code(std::errc::device_or_resource_busy),
            "cannot set the damaged store aside while it is open: " + path.string()));
    auto const bad = set_aside_path(path);
    for (std::string_view suffix : { "", "-wal", "-shm" }) {
        std::error_code error;
        auto const from = with_suffix(path, suffix);
        auto const to = with_suffix(bad, suffix);
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // present and is moved.
        if (!std::filesystem::exists(std::filesystem::symlink_status(from, error))) {
            // An older set-aside file must not pair with this one's database.
            std::filesystem::remove(to, error);
            continue;
        }
        std::filesystem::rename(from, to, error);
        if (error)
            return fail(CoreError::io(error, "cannot set the damaged store aside: " + error.message()));
    }
    return {};
}

// What is wrong with the database at `path`: none when it opened and checked clean (the store is
// then handed back in `opened`).
Result<std::optional<std::string>> find_damage(std::filesystem::path const& path, StoreIdentity const& identity,
    std::optional<Store>& opened)
{
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    // SQLite takes an empty file for a new database and would open it without complaint, so it is
    // caught beforehand. A file that does not exist sets `error` and goes on to the normal open.
    if (!error && size == 0)
        return std::optional<std::string>("the file was empty");
    auto store = Store::open(path, identity);
    if (!store) {
        if (is_damaged_database(store.error()))
            return std::optional<std::string>(store.error().message());
        return fail(std::move(store).error());
    }
    auto check = store->check_integrity();
    if (!check) {
        if (is_damaged_database(check.error()))
            return std::optional<std::string>(check.error().message());
        return fail(std::move(check).error());
    }
    // The check ran; a text in its result is the damage it found.
    if (*check)
        return *check;
    opened.emplace(std::move(*store));
    return std::optional<std::string>();
}

}

bool is_damaged_database(CoreError const& error)
{
    if (!error.is(CoreError::Kind::Database))
        return false;
    // The low byte of an extended code is the primary one: 267 (SQLITE_CORRUPT_VTAB) gives 11,
    // SQLITE_CORRUPT.
    int const primary = error.sqlite_code() & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::filesystem::path set_aside_path(std::filesystem::path const& path)
{
    return with_suffix(path, ".bad");
}

Result<Store> open_drive_store(std::filesystem::path const& path, StoreIdentity const& identity)
{
    std::optional<std::string> damage;
    {
        std::optional<Store> opened;
        // On damage `opened` stays empty and the handle used for looking is already closed, so
        // set_aside does not count a handle of this call.
        damage = TRY(find_damage(path, identity, opened));
        if (!damage)
            return std::move(*opened);
    }
    TRY(set_aside(path));
    auto store = TRY(Store::open(path, identity));
    store.set_rebuilt_note("the drive's state database was damaged (" + *damage + "); it was set aside as "
        + set_aside_path(path).filename().string() + " and the drive is synced again from the start, deleting nothing");
    return store;
}

}
