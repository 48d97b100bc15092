/*
 * Writes and reads whole files as raw bytes, creating missing parent folders and replacing old
 * content.
 */
#pragma once

// Whole files written and read in one call, for tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace drive::testing {

inline void write_bytes(std::filesystem::path const& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}
