#pragma once

#include <cstddef>
#include <string_view>

#include "core/util/result.h"

namespace drive {

// A downloaded package held in memory. The bytes live in an anonymous mapping that grows with
// mremap(2), which moves pages instead of copying them, so holding a package of n bytes never
// needs more than n bytes plus a page or so, however it arrived. Move-only.
class PackageBytes {
public:
    PackageBytes() = default;
    ~PackageBytes();
    PackageBytes(PackageBytes&& other) noexcept;
    PackageBytes& operator=(PackageBytes&& other) noexcept;
    PackageBytes(PackageBytes const&) = delete;
    PackageBytes& operator=(PackageBytes const&) = delete;

    // Makes room for `capacity` bytes in all; Io when the memory cannot be had.
    Result<void> reserve(size_t capacity);
    Result<void> append(std::string_view bytes);

    std::string_view view() const { return { m_data, m_size }; }
    size_t size() const { return m_size; }

private:
    void release();

    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0; // bytes mapped
};

}
