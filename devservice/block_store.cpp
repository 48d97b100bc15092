/*
 * Stores blocks by content hash in append-only pack files and finds them through an index in
 * memory. Opening a store rebuilds that index from the record headers; put() then appends to the
 * last pack, or starts another once the size limit would be passed. Reads look in the index first
 * and fall back to a file of the block's own. The index, the list of packs and the end of the last
 * pack are shared under one lock.
 */
#include "devservice/block_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace drive::dev {

namespace {

constexpr std::array<char, 8> record_mark { 'd', 'v', 'b', 'l', 'o', 'c', 'k', '1' };
// A record is the 8-byte mark, the 32-byte hash and an 8-byte length, 48 bytes in all, followed
// directly by the block.
constexpr size_t header_size = record_mark.size() + 32 + 8;
// Far above the largest block a client may send; a header claiming more is damage.
constexpr uint64_t most_record_bytes = uint64_t(1) << 30;

using Header = std::array<uint8_t, header_size>;

Header header_of(ContentHash const& hash, uint64_t length)
{
    Header header {};
    std::memcpy(header.data(), record_mark.data(), record_mark.size());
    std::memcpy(header.data() + record_mark.size(), hash.bytes.data(), hash.bytes.size());
    // The length is written lowest byte first whatever the machine's byte order: 300 becomes 44, 1
    // and six zeros. load_pack() reads it back the same way.
    for (size_t i = 0; i < 8; ++i)
        header[record_mark.size() + 32 + i] = uint8_t(length >> (8 * i));
    return header;
}

// Returns fewer bytes than asked only at the end of the file, so callers compare the count to
// detect a short record. pread leaves the descriptor's position alone, which lets several threads
// read one pack.
Result<size_t> read_at(int fd, void* buffer, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t count = ::pread(fd, static_cast<char*>(buffer) + done, size - done, off_t(offset + done));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::from_errno(errno));
        }
        if (count == 0)
            break;
        done += size_t(count);
    }
    return done;
}

Result<void> write_record(int fd, Header const& header, std::string_view bytes, uint64_t offset)
{
    // iovec has no const form, hence the casts; pwritev only reads from these buffers.
    iovec parts[2] = {
        { const_cast<uint8_t*>(header.data()), header.size() },
        { const_cast<char*>(bytes.data()), bytes.size() },
    };
    size_t const total = header.size() + bytes.size();
    size_t done = 0;
    while (done < total) {
        // Skip what was written already: first from the header, then from the bytes.
        iovec rest[2];
        int count = 0;
        size_t skip = done;
        for (auto const& part : parts) {
            // With a 48-byte header and 50 bytes done, the header is passed over, `skip` falls to
            // 2, and writing resumes at the block's third byte.
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest[count++] = { static_cast<char*>(part.iov_base) + skip, part.iov_len - skip };
            skip = 0;
        }
        ssize_t written = ::pwritev(fd, rest, count, off_t(offset + done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::from_errno(errno));
        }
        done += size_t(written);
    }
    return {};
}

CoreError damaged(ContentHash const& hash)
{
    return CoreError::io(std::make_error_code(std::errc::io_error), "stored block " + hash.to_hex() + " is damaged");
}

}

std::string BlockStore::pack_name(uint32_t number)
{
    char name[32];
    std::snprintf(name, sizeof name, "pack-%06u", number);
    return name;
}

Result<std::unique_ptr<BlockStore>> BlockStore::open(std::filesystem::path folder, uint64_t pack_limit)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(CoreError::io(error, "cannot create " + folder.string()));
    std::vector<uint32_t> numbers;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        auto name = entry.path().filename().string();
        unsigned number = 0;
        char rest = 0;
        // A return of 1 means that nothing follows the number. Comparing with pack_name() also
        // drops look-alikes such as "pack-+00001", which parses as 1 but is not the name for it.
        if (name.size() == 11 && std::sscanf(name.c_str(), "pack-%6u%c", &number, &rest) == 1 && name == pack_name(number))
            numbers.push_back(number);
    }
    if (error)
        return fail(CoreError::io(error, "cannot list " + folder.string()));
    // A directory lists its entries in no set order. The highest number must load last, because
    // put() appends to the last pack.
    std::sort(numbers.begin(), numbers.end());
    std::unique_ptr<BlockStore> store(new BlockStore(std::move(folder), pack_limit));
    std::lock_guard lock(store->m_lock);
    for (auto number : numbers)
        TRY(store->load_pack(number));
    if (store->m_packs.empty())
        TRY(store->start_pack(1));
    return store;
}

// Reads a pack's headers into the index; a record that does not fit in the file, or a header
// without the mark, ends the pack: it is cut off there.
Result<void> BlockStore::load_pack(uint32_t number)
{
    auto path = m_folder / pack_name(number);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return fail(CoreError::io(std::error_code(errno, std::generic_category()), "cannot open " + path.string()));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return fail(CoreError::from_errno(errno));
    uint64_t const size = uint64_t(status.st_size);
    // The index holds the position in m_packs, not the file's number, as numbers may have gaps.
    uint32_t const pack = uint32_t(m_packs.size());
    uint64_t offset = 0;
    while (offset < size) {
        Header header {};
        if (TRY(read_at(fd.get(), header.data(), header.size(), offset)) != header.size())
            break;
        if (std::memcmp(header.data(), record_mark.data(), record_mark.size()) != 0)
            break;
        ContentHash hash;
        std::memcpy(hash.bytes.data(), header.data() + record_mark.size(), hash.bytes.size());
        uint64_t length = 0;
        for (size_t i = 0; i < 8; ++i)
            length |= uint64_t(header[record_mark.size() + 32 + i]) << (8 * i);
        // The subtraction cannot wrap, since a whole header was just read: a file of 100 bytes
        // with a header at 0 leaves room for at most 52.
        if (length > most_record_bytes || length > size - offset - header_size)
            break;
        // If a hash occurs twice, the first record found stays the one in use.
        m_index.try_emplace(hash, Location { pack, offset + header_size, length });
        offset += header_size + length;
    }
    if (offset < size && ::ftruncate(fd.get(), off_t(offset)) != 0)
        return fail(CoreError::io(std::error_code(errno, std::generic_category()), "cannot cut the torn end of " + path.string()));
    m_packs.push_back(std::move(fd));
    m_pack_numbers.push_back(number);
    // Each pack loaded overwrites this, so after open() it is the end of the last one, where put()
    // writes next.
    m_end = offset;
    return {};
}

Result<void> BlockStore::start_pack(uint32_t number)
{
    auto path = m_folder / pack_name(number);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid())
        return fail(CoreError::io(std::error_code(errno, std::generic_category()), "cannot create " + path.string()));
    m_packs.push_back(std::move(fd));
    m_pack_numbers.push_back(number);
    m_end = 0;
    return {};
}

Result<void> BlockStore::put(ContentHash const& hash, std::string_view bytes)
{
    std::lock_guard lock(m_lock);
    // Blocks are named by their content, so a known hash means there is nothing to write.
    if (m_index.contains(hash))
        return {};
    // A block larger than the limit still goes into an empty pack; without the test on m_end it
    // would leave that pack empty and start another.
    if (m_end > 0 && m_end + header_size + bytes.size() > m_pack_limit)
        TRY(start_pack(m_pack_numbers.back() + 1));
    int fd = m_packs.back().get();
    auto written = write_record(fd, header_of(hash, bytes.size()), bytes, m_end);
    if (!written) {
        // Leave no partial record behind: the next one is written over it.
        (void)::ftruncate(fd, off_t(m_end));
        return fail(written.error());
    }
    // Indexed only after the whole record is written, so a reader cannot find a partial one.
    m_index.emplace(hash, Location { uint32_t(m_packs.size() - 1), m_end + header_size, bytes.size() });
    m_end += header_size + bytes.size();
    return {};
}

Result<std::optional<std::string>> BlockStore::get(ContentHash const& hash)
{
    return read(hash, true);
}

Result<std::optional<std::string>> BlockStore::get_unchecked(ContentHash const& hash)
{
    return read(hash, false);
}

Result<std::optional<std::string>> BlockStore::read(ContentHash const& hash, bool checked)
{
    int fd = -1;
    Location location;
    {
        std::lock_guard lock(m_lock);
        auto found = m_index.find(hash);
        if (found == m_index.end())
            return get_loose_file(hash, checked);
        location = found->second;
        fd = m_packs[location.pack].get();
    }
    std::string bytes(location.length, '\0');
    // A short read counts as damage even when unchecked; `checked` decides only whether the hash
    // is computed.
    if (TRY(read_at(fd, bytes.data(), bytes.size(), location.offset)) != bytes.size() || (checked && blake3_of(bytes) != hash))
        return fail(damaged(hash));
    return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> BlockStore::get_loose_file(ContentHash const& hash, bool checked) const
{
    auto hex = hash.to_hex();
    // A hash starting with "ab" is looked for in the subfolder "ab", under its full hex name.
    auto path = m_folder / hex.substr(0, 2) / hex;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // A missing file means the block is unknown, which is an empty result and not an error.
        if (errno == ENOENT)
            return std::optional<std::string>();
        return fail(CoreError::from_errno(errno));
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        auto count = TRY(read_at(fd.get(), buffer, sizeof buffer, bytes.size()));
        if (count == 0)
            break;
        bytes.append(buffer, count);
    }
    if (checked && blake3_of(bytes) != hash)
        return fail(damaged(hash));
    return std::optional<std::string>(std::move(bytes));
}

}
