/*
 * Keeps the package in one private anonymous mapping that append() fills and reserve() enlarges. A
 * null pointer with zero size and capacity is the empty state, which moved-from and released
 * objects return to. The capacity is the mapped length, needed again by mremap and munmap.
 */
#include "desktop/updater/package_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace drive {

namespace {

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192.
size_t page_rounded(size_t size)
{
    static size_t const page = size_t(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}

PackageBytes::~PackageBytes() { release(); }

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : m_data(other.m_data)
    , m_size(other.m_size)
    , m_capacity(other.m_capacity)
{
    // Without this reset both objects would unmap the same memory.
    other.m_data = nullptr;
    other.m_size = other.m_capacity = 0;
}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept
{
    if (this != &other) {
        release();
        m_data = other.m_data;
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        other.m_data = nullptr;
        other.m_size = other.m_capacity = 0;
    }
    return *this;
}

void PackageBytes::release()
{
    if (m_data)
        ::munmap(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
}

Result<void> PackageBytes::reserve(size_t capacity)
{
    if (capacity <= m_capacity)
        return {};
    size_t const mapped = page_rounded(capacity);
    void* data = m_data ? ::mremap(m_data, m_capacity, mapped, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure the members are unchanged, so the bytes already held stay valid.
    if (data == MAP_FAILED)
        return fail(CoreError::io(std::error_code(errno, std::generic_category()), "not enough memory for the package"));
    m_data = static_cast<char*>(data);
    m_capacity = mapped;
    return {};
}

// `bytes` must not point into this object, because growing may move the mapping.
Result<void> PackageBytes::append(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    // At least doubling keeps many small appends from remapping each time.
    if (m_size + bytes.size() > m_capacity)
        TRY(reserve(std::max(m_size + bytes.size(), m_capacity * 2)));
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
    return {};
}

}
