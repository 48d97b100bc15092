/*
 * Finds the application's data folder from the environment and, as a separate step, creates a
 * folder with rights for its owner alone. The two functions share no state, and choosing a path
 * does not create it.
 */
#include "desktop/platform/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace drive {

namespace {

CoreError io_error(int error_number, std::string const& what, std::filesystem::path const& path)
{
    std::error_code code(error_number, std::generic_category());
    return CoreError::io(code, what + " " + path.string() + ": " + code.message());
}

char const* absolute_variable(char const* name)
{
    char const* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

}

Result<std::filesystem::path> application_data_folder()
{
    if (char const* data_home = absolute_variable("XDG_DATA_HOME"))
        return std::filesystem::path(data_home) / "com.velmora.drive";
    if (char const* home = absolute_variable("HOME"))
        return std::filesystem::path(home) / ".local" / "share" / "com.velmora.drive";
    return fail(CoreError::invalid_value("neither XDG_DATA_HOME nor HOME names an absolute folder"));
}

Result<void> ensure_private_folder(std::filesystem::path const& path)
{
    std::error_code error;
    // A bare name has no parent and "/" is its own parent, so both skip this step. Parents get the
    // default rights; only the last folder is made private.
    if (path.has_parent_path() && path.parent_path() != path) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return fail(CoreError::io(error, "cannot create " + path.parent_path().string() + ": " + error.message()));
    }
    // Creating first and examining only on EEXIST leaves no gap between a check and the creation.
    // With 0700 passed here, a new folder is at no moment open to others.
    if (::mkdir(path.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return fail(io_error(errno, "cannot create", path));
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return fail(io_error(errno, "cannot inspect", path));
    if (!S_ISDIR(status.st_mode))
        return fail(io_error(ENOTDIR, "not a folder:", path));
    // 077 selects the rights of group and others. For 0755 that leaves 055, so chmod sets 0755 &
    // 0700 = 0700; a folder already at 0700 needs no call.
    if ((status.st_mode & 077) != 0 && ::chmod(path.c_str(), status.st_mode & 0700) != 0)
        return fail(io_error(errno, "cannot make private", path));
    return {};
}

}
