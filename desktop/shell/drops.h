#pragma once

// Files handed to the client on its command line, at the first start or by a later launch, that
// the web client may upload: accepted paths wait in `pending` until drops_take gives each an id,
// and drop_read hands a file's bytes out once per id.
//
// Locks: the pending lock and the items lock are never held together; the id counter is atomic.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/host/app_host.h"

namespace drive {

struct DropItem {
    std::string id;   // the decimal counter value
    std::string name; // the last path component, invalid UTF-8 replaced
    uint64_t size = 0;

    friend bool operator==(DropItem const&, DropItem const&) = default;
};

enum class DropReadError : uint8_t { Unknown, TooLarge, Unreadable };
// "Unknown", "TooLarge", "Unreadable".
std::string_view drop_read_error_text(DropReadError error);

inline constexpr size_t max_pending_drops = 200;
inline constexpr uint64_t max_drop_bytes = uint64_t(1) << 30;

class Drops {
public:
    // Appends the paths not pending already (compared component by component), while fewer
    // than 200 wait; the rest are dropped. The number now pending.
    size_t push(std::vector<std::filesystem::path> const& paths);
    // Takes every pending path and gives each that is still a regular file an id.
    std::vector<DropItem> take();
    // The path of an item, which is forgotten whatever happens next; none for an unknown id.
    std::optional<std::filesystem::path> claim(std::string const& id);
    // claim and read_dropped_file together.
    std::expected<std::string, DropReadError> read(std::string const& id);
    // One step of take: an item for a path that is a regular file (never through a link).
    std::optional<DropItem> drop_item_for_path(std::filesystem::path const& path);

private:
    std::mutex m_pending_lock;
    std::vector<std::filesystem::path> m_pending; // guarded by m_pending_lock
    std::atomic<uint64_t> m_counter { 0 };
    std::mutex m_items_lock;
    std::map<std::string, std::filesystem::path> m_items; // guarded by m_items_lock
};

// The whole content of a regular file of at most `limit` bytes. The file is opened without
// following a link and without blocking, and everything is checked on the open descriptor, so a
// FIFO, a device or a link put in its place is Unreadable and never blocks the caller; a file
// that grows past the limit while it is read is TooLarge.
std::expected<std::string, DropReadError> read_dropped_file(std::filesystem::path const& path, uint64_t limit = max_drop_bytes);

// [{"id","name","size"},...]
std::string drop_items_json(std::vector<DropItem> const& items);

// Offers the arguments that are regular files (not links, folders or anything missing) to the
// web client: pushes them, shows the main window and sends "app://dropped" with null. A relative
// path is taken as written, or joined to `working_folder` when one is given (a later launch's
// own folder). Nothing happens when no argument is such a file.
void accept_dropped_paths(AppHost& host, Drops& drops, std::vector<std::string> const& arguments,
    std::optional<std::filesystem::path> const& working_folder = std::nullopt);

}
