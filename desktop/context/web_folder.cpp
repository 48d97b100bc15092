/*
 * Walks a folder tree and loads its regular files into memory, each paired with a path such as
 * "/assets/app.js". The first read error or unexpected kind of entry ends the walk, so a caller
 * gets the whole list or an error. The list keeps the order of the walk, which is unspecified.
 */
#include "desktop/context/web_folder.h"

#include <fstream>
#include <iterator>

namespace drive {

Result<std::vector<WebFile>> read_web_folder(std::filesystem::path const& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(fs::status(folder, error)))
        return fail(CoreError::not_found("no folder " + folder.string()));
    std::vector<WebFile> files;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
    if (error)
        return fail(CoreError::io(error, "cannot read " + folder.string()));
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error)
            return fail(CoreError::io(error, "cannot read " + folder.string()));
        auto const& entry = *walk;
        // This is the entry's own type, with no link followed: a link is neither a folder nor a
        // regular file here, so the check below refuses it.
        auto status = entry.symlink_status(error);
        if (error)
            return fail(CoreError::io(error, "cannot read " + entry.path().string()));
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status))
            return fail(CoreError::invalid_value("not a regular file: " + entry.path().string()));
        std::ifstream stream(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        if (stream.bad())
            return fail(CoreError::io(std::make_error_code(std::errc::io_error), "cannot read " + entry.path().string()));
        files.push_back({ "/" + entry.path().lexically_relative(folder).generic_string(), std::move(bytes) });
    }
    // A failed increment makes the iterator equal to the end, so the loop stops as if the walk
    // were done; without this check a partial list would be returned.
    if (error)
        return fail(CoreError::io(error, "cannot read " + folder.string()));
    return files;
}

}
