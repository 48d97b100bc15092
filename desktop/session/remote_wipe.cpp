// The remote wipe and the careful removal of what it deletes.

#include "desktop/session/remote_wipe.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/api/account.h"
#include "core/fs/file_io.h"
#include "core/util/json.h"
#include "desktop/session/session_records.h"
#include "desktop/sync/reconcile.h"
#include "desktop/sync/service_threads.h"
#include "desktop/sync/sync_service.h"

namespace drive {

namespace {

// A path's components with both separators and without empty ones; an absolute path starts
// with the empty component, so "/a" and "a" differ.
std::vector<std::string_view> components(std::string_view text)
{
    std::vector<std::string_view> parts;
    if (!text.empty() && (text.front() == '/' || text.front() == '\\'))
        parts.emplace_back();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// `inner` lies in `outer` or is it, compared by components.
bool lies_within(std::filesystem::path const& inner, std::filesystem::path const& outer)
{
    auto inner_parts = components(inner.native());
    auto outer_parts = components(outer.native());
    if (outer_parts.size() > inner_parts.size())
        return false;
    return std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

// Removes the entry `name` of the folder `parent`: a folder with its content, walked by
// handle, anything else as itself. 0, or the first error met (ENOENT: it was gone already).
int remove_entry_at(int parent, char const* name, bool is_folder)
{
    if (!is_folder) {
        if (::unlinkat(parent, name, 0) == 0)
            return 0;
        if (errno != EISDIR)
            return errno;
        // It became a folder meanwhile.
    }
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Swapped for a link or a file since it was listed: removed as what it is now.
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
        return errno;
    }
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        int error = errno;
        ::close(fd);
        return error;
    }
    int first_error = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(folder);
        if (!entry) {
            if (errno != 0 && first_error == 0)
                first_error = errno;
            break;
        }
        std::string_view entry_name(entry->d_name);
        if (entry_name == "." || entry_name == "..")
            continue;
        bool child_is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            child_is_folder = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        int error = remove_entry_at(fd, entry->d_name, child_is_folder);
        if (error != 0 && error != ENOENT && first_error == 0)
            first_error = error;
    }
    ::closedir(folder);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && first_error == 0)
        first_error = errno;
    return first_error;
}

void wait(SyncService const& service) { std::this_thread::sleep_for(service.timings().wipe_retry); }

}

Result<void> acknowledge_wipe(SyncService& service, std::string_view server, std::string_view refresh_token,
    std::string_view status)
{
    auto transport = TRY(service.service_transport(false));
    return acknowledge_device_wipe(*transport, server, refresh_token, status);
}

bool contains_path(std::vector<std::filesystem::path> const& paths, std::filesystem::path const& path)
{
    auto wanted = components(path.native());
    for (auto const& candidate : paths) {
        if (components(candidate.native()) == wanted)
            return true;
    }
    return false;
}

bool is_safe_to_delete(std::filesystem::path const& path, std::filesystem::path const& data_folder,
    std::filesystem::path const& home)
{
    if (path.empty() || !path.is_absolute())
        return false;
    size_t names = 0;
    for (auto const& part : path) {
        if (part == "." || part == "..")
            return false;
        if (!part.empty() && part != path.root_name() && part != path.root_directory())
            ++names;
    }
    if (names < 3)
        return false;
    if (lies_within(data_folder, path))
        return false;
    // A home folder may be one name below the root or four; the count above cannot know.
    if (!home.empty() && lies_within(home, path))
        return false;
    return true;
}

void remove_path(std::filesystem::path const& path, RemovalReport& report)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            report.failed.push_back(path);
        return;
    }
    int error = 0;
    if (!S_ISDIR(status.st_mode)) {
        error = ::unlink(path.c_str()) == 0 ? 0 : errno;
    } else {
        auto normal = path.lexically_normal();
        if (!normal.has_filename())
            normal = normal.parent_path();
        int parent = ::open(normal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) {
            error = errno;
        } else {
            error = remove_entry_at(parent, normal.filename().c_str(), true);
            ::close(parent);
        }
    }
    if (error == 0)
        report.removed.push_back(path);
    else if (error != ENOENT)
        report.failed.push_back(path);
}

RemovalReport remove_paths(std::vector<std::filesystem::path> const& paths)
{
    RemovalReport report;
    for (auto const& path : paths)
        remove_path(path, report);
    return report;
}

RemovalReport remove_sync_data(std::filesystem::path const& data_folder, std::vector<std::filesystem::path> const& folders,
    std::filesystem::path const& home)
{
    RemovalReport report;
    for (auto const& folder : folders) {
        if (is_safe_to_delete(folder, data_folder, home))
            remove_path(folder, report);
        else
            report.skipped.push_back(folder);
    }
    for (char const* name : { "stores", "stream-temp", "sync.json" })
        remove_path(data_folder / name, report);
    return report;
}

std::vector<std::filesystem::path> binding_folders_from_file(std::filesystem::path const& data_folder)
{
    std::vector<std::filesystem::path> folders;
    auto text = read_whole_file(data_folder / "sync.json");
    if (!text)
        return folders;
    auto json = parse_json(*text);
    if (!json || !json->is_object())
        return folders;
    auto bindings = json->find("bindings");
    if (bindings == json->end() || !bindings->is_array())
        return folders;
    for (auto const& binding : *bindings) {
        if (!binding.is_object())
            continue;
        for (char const* key : { "folder", "copyFolder" }) {
            auto value = binding.find(key);
            if (value == binding.end() || !value->is_string())
                continue;
            auto const& folder = value->get_ref<std::string const&>();
            if (!folder.empty() && !contains_path(folders, folder))
                folders.emplace_back(folder);
        }
    }
    return folders;
}

void reset_providers(SyncService& service)
{
    for (auto const& provider : service.providers()->list())
        (void)service.providers()->remove(provider->root_key);
    if (service.sync_roots().is_available())
        prune_sync_roots(service, std::nullopt);
}

void start_device_wipe(std::shared_ptr<SyncService> service)
{
    if (service->wipe_running().exchange(true))
        return;
    bool started = spawn_detached("device-wipe", [service] {
        service->reach("device-wipe", 0);
        execute_device_wipe(*service);
        service->wipe_running().store(false);
    });
    if (!started)
        service->wipe_running().store(false);
}

void execute_device_wipe(SyncService& service)
{
    auto const& data_folder = service.data_dir();
    auto marker = read_wipe_marker(data_folder);
    if (!marker)
        return;
    // Every worker has stopped before anything is deleted.
    service.stop_all(SyncReason::DeviceWiped);

    if (marker->stage == WipeStage::Started && acknowledge_wipe(service, marker->server, marker->refresh_token, "acknowledged"))
        (void)advance_wipe_stage(*marker, data_folder, WipeStage::Acknowledged);

    if (marker->stage != WipeStage::Deleted) {
        reset_providers(service);
        std::vector<std::filesystem::path> folders;
        service.with_settings([&](SyncConfig& settings) {
            for (auto const& binding : settings.bindings) {
                folders.push_back(binding.folder);
                if (binding.copy_folder)
                    folders.push_back(*binding.copy_folder);
            }
        });
        for (auto& folder : binding_folders_from_file(data_folder)) {
            if (!contains_path(folders, folder))
                folders.push_back(std::move(folder));
        }
        // The defaults are not saved: sync.json goes with the rest of the data.
        service.with_settings([](SyncConfig& settings) { settings = SyncConfig {}; });
        auto home = service.base_folder().parent_path();
        auto drives = remove_sync_data(data_folder, folders, home);
        auto providers = remove_paths({ service.providers()->group_container() / "Provider" });
        if (service.app().has_main_window() && clear_webview_cache(service.app(), service.timings().web_view_clear))
            emit_native_error(service.app(), "cache.clear");
        // Only when empty: anything the user keeps there stays.
        (void)::rmdir(service.base_folder().c_str());
        if (!drives.failed.empty() || !providers.failed.empty())
            emit_native_error(service.app(), "wipe.incomplete");
        (void)advance_wipe_stage(*marker, data_folder, WipeStage::Deleted);
    }

    for (uint64_t attempt = 1;; ++attempt) {
        auto done = acknowledge_wipe(service, marker->server, marker->refresh_token, "done");
        if (done)
            break;
        // The service no longer needs to hear it.
        if (auto const* http = done.error().http_error(); http && (http->status == 401 || http->status == 409))
            break;
        service.reach("wipe-retry", attempt);
        wait(service);
        if (!read_wipe_marker(data_folder))
            return;
    }
    // A sign-in while "done" was out removed the marker at "deleted" and stored a new session;
    // forgetting the session now would wipe that one.
    auto current = read_wipe_marker(data_folder);
    if (!current || current->refresh_token != marker->refresh_token) {
        service.emit_status();
        return;
    }
    service.session().finish_wipe();
    (void)service.app().emit("session://wiped", "{}");
    service.emit_status();
}

}
