#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// What the FUSE tests look at of the system's mounts.
namespace drive::test {

// Whether anything is mounted at or below `folder`.
inline bool mounted_below(std::filesystem::path const& folder)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        if (line.find(" " + folder.string()) != std::string::npos)
            return true;
    }
    return false;
}

// Whether `folder` answers "transport endpoint is not connected": a mount whose process is gone.
inline bool is_stale(std::filesystem::path const& folder)
{
    struct stat status {};
    return ::stat(folder.c_str(), &status) != 0 && errno == ENOTCONN;
}

// The pids of fusermount3 watchdogs that hold a mount on `folder`.
inline std::vector<pid_t> watchdogs_of(std::filesystem::path const& folder)
{
    std::vector<pid_t> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stream(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(stream)), {});
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.starts_with("fusermount3 ") && command.find("auto_unmount") != std::string::npos
            && command.find(" " + folder.string() + " ") != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

}
