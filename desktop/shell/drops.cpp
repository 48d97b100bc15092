/*
 * Takes files handed over by path and gives their contents to the page under identifiers that work
 * once. accept_dropped_paths queues regular files and notifies the page, Drops::take turns the
 * queue into items with an id, name and size, and Drops::read trades an id for the bytes. The
 * queue and the table of items have separate locks, which are never held together.
 */
#include "desktop/shell/drops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/manifest/local_file.h"
#include "core/util/json.h"
#include "desktop/session/remote_wipe.h"
#include "desktop/shell/main_window.h"
#include "desktop/sync/text.h"

namespace drive {

std::string_view drop_read_error_text(DropReadError error)
{
    switch (error) {
    case DropReadError::Unknown:
        return "Unknown";
    case DropReadError::TooLarge:
        return "TooLarge";
    case DropReadError::Unreadable:
        return "Unreadable";
    }
    return "Unreadable";
}

// Returns the length of the whole queue, not the number added. Once it is full, the remaining
// paths are dropped.
size_t Drops::push(std::vector<std::filesystem::path> const& paths)
{
    std::lock_guard guard(m_pending_lock);
    for (auto const& path : paths) {
        if (m_pending.size() >= max_pending_drops)
            break;
        if (contains_path(m_pending, path))
            continue;
        m_pending.push_back(path);
    }
    return m_pending.size();
}

// The caller must hold `m_items_lock`, since this adds to `m_items`. lstat does not follow links,
// so a symbolic link yields no item.
std::optional<DropItem> Drops::drop_item_for_path(std::filesystem::path const& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    auto name = path.filename();
    if (name.empty())
        return std::nullopt;
    // The name is only for display and may differ from the real one; reading goes through the
    // stored path, so a file whose name is not UTF-8 can still be opened.
    DropItem item { std::to_string(m_counter.fetch_add(1)), lossy_utf8(name.native()), uint64_t(status.st_size) };
    m_items[item.id] = path;
    return item;
}

std::vector<DropItem> Drops::take()
{
    std::vector<std::filesystem::path> taken;
    {
        std::lock_guard guard(m_pending_lock);
        // The queue is swapped out under its own lock, so push need not wait while the files are
        // examined below.
        taken.swap(m_pending);
    }
    std::vector<DropItem> items;
    std::lock_guard guard(m_items_lock);
    for (auto const& path : taken) {
        // A file that has vanished since it was queued is left out without an error.
        if (auto item = drop_item_for_path(path))
            items.push_back(std::move(*item));
    }
    return items;
}

std::optional<std::filesystem::path> Drops::claim(std::string const& id)
{
    std::lock_guard guard(m_items_lock);
    auto found = m_items.find(id);
    if (found == m_items.end())
        return std::nullopt;
    auto path = std::move(found->second);
    // The id is spent here, before anything is read: a second read gives Unknown, even if the
    // first one failed.
    m_items.erase(found);
    return path;
}

std::expected<std::string, DropReadError> Drops::read(std::string const& id)
{
    auto path = claim(id);
    if (!path)
        return std::unexpected(DropReadError::Unknown);
    return read_dropped_file(*path);
}

std::expected<std::string, DropReadError> read_dropped_file(std::filesystem::path const& path, uint64_t limit)
{
    auto file = open_regular_file_at(AT_FDCWD, path.string());
    if (!file)
        return std::unexpected(DropReadError::Unreadable);
    // Asks the open descriptor, not the path, so type and size belong to the file that is read
    // even if the path is replaced meanwhile.
    struct stat status {};
    if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(DropReadError::Unreadable);
    if (uint64_t(status.st_size) > limit)
        return std::unexpected(DropReadError::TooLarge);
    std::string bytes;
    bytes.resize(size_t(status.st_size));
    size_t filled = 0;
    // An empty file goes straight to the one-byte probe, whose end of file returns the empty text.
    for (;;) {
        if (filled == bytes.size()) {
            // The file may have grown since fstat: look one byte further (up to the limit).
            if (bytes.size() > limit)
                return std::unexpected(DropReadError::TooLarge);
            char probe = 0;
            ssize_t got = ::read(file->get(), &probe, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(DropReadError::Unreadable);
            if (got == 0)
                return bytes;
            bytes.push_back(probe);
            ++filled;
            if (bytes.size() > limit)
                return std::unexpected(DropReadError::TooLarge);
            // The buffer may reach one byte past the limit, so that an overrun shows. With a limit
            // of 10 and a file grown from 4 to 12 bytes, the probe makes 5, the buffer becomes 11,
            // and once that is full the check above returns TooLarge. Had it grown to 10, the next
            // read would return 0 and the 10 bytes be accepted.
            bytes.resize(std::min<uint64_t>(limit + 1, bytes.size() + (1 << 20)));
            continue;
        }
        ssize_t got = ::read(file->get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(DropReadError::Unreadable);
        if (got == 0) {
            // The file ended before the buffer was full; the unread zero bytes must not be
            // returned as content.
            bytes.resize(filled);
            return bytes;
        }
        filled += size_t(got);
    }
}

std::string drop_items_json(std::vector<DropItem> const& items)
{
    OrderedJson list = OrderedJson::array();
    for (auto const& item : items) {
        OrderedJson entry = OrderedJson::object();
        entry["id"] = item.id;
        entry["name"] = item.name;
        entry["size"] = item.size;
        list.push_back(std::move(entry));
    }
    return write_json(list);
}

void accept_dropped_paths(AppHost& host, Drops& drops, std::vector<std::string> const& arguments,
    std::optional<std::filesystem::path> const& working_folder)
{
    std::vector<std::filesystem::path> accepted;
    for (auto const& argument : arguments) {
        std::filesystem::path path(argument);
        // Relative arguments belong to the folder of the launch that sent them, which need not be
        // this process's own. An empty one is left alone, as joining it would name the folder
        // itself.
        if (working_folder && path.is_relative() && !argument.empty())
            path = *working_folder / path;
        struct stat status {};
        // Options such as "--hidden" drop out here too, unless a regular file has that name.
        if (argument.empty() || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        accepted.push_back(std::move(path));
    }
    if (accepted.empty())
        return;
    drops.push(accepted);
    // Follows even when push added nothing new. The queue is filled first, so a page that reacts
    // to the event finds the files.
    show_main_window(host);
    (void)host.emit("app://dropped", "null");
}

}
