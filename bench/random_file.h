#pragma once

// A file of pseudo-random bytes for the benchmarks that read a large file: its content does not
// compress or repeat, so block sizes and hashes behave as for real data.

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace drive::bench {

// A path in $DRIVE_BENCH_DIR (or /tmp) named after `stem` and this process.
inline std::string bench_file_path(std::string const& stem)
{
    char const* folder = std::getenv("DRIVE_BENCH_DIR");
    return std::string(folder ? folder : "/tmp") + "/" + stem + "-" + std::to_string(getpid()) + ".bin";
}

// Writes `size` bytes (a multiple of 1 MiB) of splitmix64 words from `seed` to `path`; aborts when
// the disk refuses, since no figure means anything then.
inline void write_random_file(std::string const& path, size_t size, uint64_t seed = 0x5eed)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    std::vector<uint64_t> chunk(1 << 17);
    uint64_t state = seed;
    for (size_t written = 0; written < size; written += chunk.size() * 8) {
        for (auto& word : chunk) {
            state += 0x9E3779B97F4A7C15;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
            word = z ^ (z >> 31);
        }
        if (::write(fd, chunk.data(), chunk.size() * 8) != ssize_t(chunk.size() * 8))
            std::abort();
    }
    close(fd);
}

}
