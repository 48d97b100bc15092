#pragma once

// The tree of small files the sync benchmarks and their baselines share, so each side of a
// comparison moves the very same bytes.

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace drive::bench {

inline uint64_t split_mix(uint64_t& state)
{
    uint64_t value = (state += 0x9e3779b97f4a7c15ull);
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// The path of file `index` under the tree's top, with '/' between its parts: two levels of
// folders (8 x 8), every tenth file one level deeper.
inline std::string tree_file_path(size_t index)
{
    std::string path = "d" + std::to_string(index % 8) + "/s" + std::to_string(index / 8 % 8);
    if (index % 10 == 9)
        path += "/deep";
    return path + "/f" + std::to_string(index) + ".bin";
}

// `count` files of 1 to 64 KiB of seeded bytes under `root`; returns their total size. Every
// file's times are set an hour back: a drive leaves files written in the last moments for a
// later scan (they may still be being written), and what is measured is moving the tree, not
// that wait.
inline uint64_t write_tree(std::filesystem::path const& root, size_t count)
{
    uint64_t total = 0;
    std::string bytes;
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    for (size_t index = 0; index < count; ++index) {
        uint64_t state = index * 7919 + 17;
        size_t size = 1024 + split_mix(state) % (63 * 1024 + 1);
        bytes.resize((size + 7) / 8 * 8);
        for (size_t at = 0; at < bytes.size(); at += 8) {
            uint64_t word = split_mix(state);
            std::memcpy(bytes.data() + at, &word, 8);
        }
        auto path = root / tree_file_path(index);
        std::filesystem::create_directories(path.parent_path());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        bool whole = ::write(fd, bytes.data(), size) == ssize_t(size);
        ::futimens(fd, times);
        ::close(fd);
        total += whole ? size : 0;
    }
    return total;
}

// Regular files under `root`, leaving out a drive's own temporary downloads.
inline size_t count_files(std::filesystem::path const& root)
{
    size_t files = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error); !error && it != std::filesystem::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file() && !it->path().filename().string().starts_with(".tarvikdrive-"))
            ++files;
    return files;
}

}
