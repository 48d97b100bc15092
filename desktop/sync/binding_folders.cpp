/*
 * Decides which local folder a drive syncs to, and records that and whether it is on in its
 * binding. plan_binding_folders finds or adds the binding, and enable_binding and disable_binding
 * change it later; they hand back copies, while the stored one stays in the vector. New names go
 * through drive_folder_name and safe_folder_name, and unique_binding_folder then avoids other
 * bindings and what is on disk. Only remove_clutter_folder changes the disk; the rest just looks
 * at it.
 */
#include "desktop/sync/binding_folders.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/sync/text.h"

namespace drive {

namespace {

// Control characters and those that are special in paths on some platform. A "/" left in place
// would turn one name into two path components.
bool is_replaced(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void trim_white_space(std::u32string& text)
{
    while (!text.empty() && is_white_space(text.back()))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && is_white_space(text[start]))
        ++start;
    text.erase(0, start);
}

bool is_reserved_name(std::string_view name)
{
    static constexpr std::array<std::string_view, 11> reserved { "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4",
        "LPT1", "LPT2", "LPT3" };
    // No reserved name has more than four characters; a longer one added to the list needs a
    // higher limit here.
    if (name.size() > 4)
        return false;
    std::string upper(name);
    // The reserved names are ASCII, and no other character's upper case is one of their letters.
    for (auto& c : upper)
        c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return std::find(reserved.begin(), reserved.end(), upper) != reserved.end();
}

// lstat looks at a link itself, so a dangling link counts as existing and its name is not taken
// for free.
bool path_exists(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool is_folder(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A listing of one folder opened without following a final link.
class FolderListing {
public:
    explicit FolderListing(std::filesystem::path const& folder)
    {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        // From here the stream owns the descriptor and closedir closes it. If fdopendir fails, the
        // descriptor is still ours to close.
        m_dir = ::fdopendir(fd);
        if (!m_dir)
            ::close(fd);
    }
    ~FolderListing()
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    // A copy would close the same stream twice.
    FolderListing(FolderListing const&) = delete;
    FolderListing& operator=(FolderListing const&) = delete;

    // Must be true before fd() or next() is called, since both use the stream.
    bool opened() const { return m_dir != nullptr; }
    int fd() const { return ::dirfd(m_dir); }

    // The next entry other than "." and ".."; none at the end. `failed` is set on a read error.
    std::optional<std::string> next(bool& failed)
    {
        for (;;) {
            // readdir returns null both at the end and on an error. Only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            dirent* entry = ::readdir(m_dir);
            if (!entry) {
                failed = errno != 0;
                return std::nullopt;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                return std::string(entry->d_name);
        }
    }

private:
    DIR* m_dir = nullptr;
};

// The folder's own name; a trailing separator does not count as a component.
std::optional<std::string> last_component(std::filesystem::path const& folder)
{
    auto name = folder.lexically_normal().filename();
    // "/a/b/" has an empty filename, so the name is taken from its parent path "/a/b", which gives
    // "b".
    if (name.empty())
        name = folder.lexically_normal().parent_path().filename();
    if (name.empty() || name == "." || name == ".." || folder.lexically_normal() == folder.root_path())
        return std::nullopt;
    return name.string();
}

// The three ids together identify a binding. The pointer leads into the vector and is no longer
// valid once the vector grows.
Binding* find_binding(std::vector<Binding>& bindings, std::string const& server, std::string const& account,
    std::string const& namespace_id)
{
    for (auto& binding : bindings) {
        if (binding.server == server && binding.account == account && binding.namespace_id == namespace_id)
            return &binding;
    }
    return nullptr;
}

}

std::string drive_folder_name(std::string const& organization_name, std::string_view kind,
    std::optional<std::string> const& drive_name)
{
    if (kind == "team" && drive_name)
        return organization_name + " \u2013 " + *drive_name;
    return organization_name;
}

// For example, " a/b. " becomes " a-b. ", then "a-b." after trimming, and "a-b" once the dot is
// gone.
std::string safe_folder_name(std::string_view display_name)
{
    auto name = decode_utf8(display_name);
    for (auto& c : name) {
        if (is_replaced(c))
            c = U'-';
    }
    trim_white_space(name);
    while (!name.empty() && (name.back() == U'.' || name.back() == U' '))
        name.pop_back();
    // Dropping dots can bare other white space: "a", U+00A0, "." still ends in U+00A0 after the
    // loop above.
    trim_white_space(name);
    if (name.empty() || name == U"." || name == U"..")
        return std::string(default_folder_name);
    auto text = encode_utf8(name);
    if (is_reserved_name(text))
        return text + " drive";
    // The limit counts code points, not bytes, so the cut cannot fall inside a UTF-8 sequence.
    if (name.size() > longest_folder_name)
        return encode_utf8(std::u32string_view(name).substr(0, longest_folder_name));
    return text;
}

Binding plan_binding_folders(SyncConfig& settings, std::filesystem::path const& base_folder, ListedDrive const& drive)
{
    // A known drive keeps its folder and its switches. Only a team drive's name is brought up to
    // date, and the folder is not renamed after it.
    if (auto* existing = find_binding(settings.bindings, drive.server, drive.account, drive.namespace_id)) {
        if (existing->kind == "team")
            existing->drive_name = drive.drive_name;
        return *existing;
    }
    auto name = safe_folder_name(drive_folder_name(drive.organization_name, drive.kind, drive.drive_name));
    Binding binding;
    binding.server = drive.server;
    binding.account = drive.account;
    binding.namespace_id = drive.namespace_id;
    binding.organization_id = drive.organization_id;
    binding.kind = drive.kind;
    binding.drive_name = drive.drive_name;
    binding.folder = unique_binding_folder(settings.bindings, base_folder, name, std::nullopt);
    bool set_up = std::find(settings.set_up.begin(), settings.set_up.end(), Account { drive.server, drive.account })
        != settings.set_up.end();
    // An account past its first-run choice hears about new drives; before that every drive
    // simply starts, since the user is about to choose anyway.
    binding.notice = set_up;
    // Groups as (set_up && team) ? setting : true, so the setting matters only for a new team
    // drive of an account that is set up.
    binding.enabled = set_up && drive.kind == "team" ? settings.sync_new_team_drives : true;
    settings.bindings.push_back(binding);
    return binding;
}

// If a binding has "Docs" and "Docs (2)" holds files, the result is "Docs (3)". An empty folder on
// disk is accepted. `exception` is a folder whose own binding does not make it taken, though the
// check on disk still applies to it.
std::filesystem::path unique_binding_folder(std::vector<Binding> const& bindings, std::filesystem::path const& base_folder,
    std::string const& name, std::optional<std::filesystem::path> const& exception)
{
    for (uint64_t number = 1;; ++number) {
        auto candidate = base_folder / (number == 1 ? name : name + " (" + std::to_string(number) + ")");
        bool taken = std::any_of(bindings.begin(), bindings.end(), [&](Binding const& binding) {
            return binding.folder == candidate && !(exception && *exception == binding.folder);
        });
        if (taken)
            continue;
        if (!path_exists(candidate) || is_empty_folder(candidate))
            return candidate;
    }
}

std::optional<Binding> enable_binding(std::vector<Binding>& bindings, std::filesystem::path const& base_folder,
    std::string const& server, std::string const& account, std::string const& namespace_id)
{
    auto* binding = find_binding(bindings, server, account, namespace_id);
    if (!binding)
        return std::nullopt;
    auto name = last_component(binding->folder).value_or(std::string(default_folder_name));
    std::filesystem::path folder = binding->folder;
    // A drive that is on already (turned on again to change its left-out folders) keeps the
    // folder it syncs: its state database describes that folder, and against a new, empty one
    // every synced item would read as deleted here.
    bool reuse = binding->enabled || (binding->kept && is_folder(folder)) || !path_exists(folder) || is_empty_folder(folder);
    if (!reuse)
        folder = unique_binding_folder(bindings, base_folder, name, binding->folder);
    binding->folder = folder;
    binding->enabled = true;
    binding->kept = false;
    binding->removing = false;
    binding->notice = false;
    return *binding;
}

std::optional<Binding> disable_binding(std::vector<Binding>& bindings, std::string const& server,
    std::string const& account, std::string const& namespace_id, bool remove)
{
    auto* binding = find_binding(bindings, server, account, namespace_id);
    if (!binding)
        return std::nullopt;
    binding->enabled = false;
    binding->notice = false;
    // A kept folder is what enable_binding later takes up again with its contents. `removing` is
    // only a mark: nothing is deleted here.
    binding->kept = !remove && path_exists(binding->folder);
    binding->removing = remove;
    return *binding;
}

bool remove_clutter_folder(std::filesystem::path const& folder)
{
    static constexpr std::array<std::string_view, 4> clutter { "desktop.ini", ".localized", ".DS_Store", "Thumbs.db" };
    FolderListing listing(folder);
    if (!listing.opened())
        return !path_exists(folder);
    // Names are collected first and deleted later, so a folder with "Thumbs.db" and "notes.txt" is
    // left exactly as it was.
    std::vector<std::string> names;
    bool failed = false;
    while (auto name = listing.next(failed)) {
        if (std::find(clutter.begin(), clutter.end(), *name) == clutter.end())
            return false;
        struct stat status {};
        // A directory that bears a clutter name may hold anything, so it counts as content.
        if (::fstatat(listing.fd(), name->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
            return false;
        names.push_back(std::move(*name));
    }
    if (failed)
        return false;
    // Single failures need no check: rmdir refuses a folder that still has entries, and its result
    // is the answer.
    for (auto const& name : names)
        ::unlinkat(listing.fd(), name.c_str(), 0);
    return ::rmdir(folder.c_str()) == 0;
}

bool is_empty_folder(std::filesystem::path const& folder)
{
    FolderListing listing(folder);
    // An absent path, a file and a link all give false, so callers that accept an absent folder
    // also ask path_exists.
    if (!listing.opened())
        return false;
    bool failed = false;
    // next() has to run first, because it sets `failed`: a listing that broke off must not pass
    // for an empty one.
    return !listing.next(failed) && !failed;
}

}
