#include "core/util/wide_hasher.h"

#include <bit>
#include <vector>

#include "core/util/blake3_subtrees.h"

namespace drive {

struct WideBlake3Hasher::State {
    blake3_hasher hasher;
    std::vector<drive_blake3_subtree> subtrees;
};

WideBlake3Hasher::WideBlake3Hasher(TaskTeam& team)
    : m_team(team)
    , m_state(std::make_unique<State>())
{
    // The library settles which processor features it uses on its first compression; a
    // Blake3Hasher makes that happen once, before the team's threads compress at the same time.
    (void)Blake3Hasher();
    blake3_hasher_init(&m_state->hasher);
    // A few subtrees per thread, so a slow thread holds the others back less.
    m_state->subtrees.resize(4 * m_team.size());
}

WideBlake3Hasher::~WideBlake3Hasher() = default;

void WideBlake3Hasher::update(std::span<uint8_t const> bytes)
{
    auto& hasher = m_state->hasher;
    uint8_t const* rest = bytes.data();
    size_t length = bytes.size();
    if (length >= wide_update_bytes && m_team.size() > 1) {
        // Parts of about a quarter of a thread's share, never under 32 KiB: each is compressed
        // with the library's own SIMD code.
        size_t part = std::bit_floor(std::max<size_t>(length / (4 * m_team.size()), 32 * 1024));
        auto& subtrees = m_state->subtrees;
        while (true) {
            size_t count = drive_blake3_split(&hasher, &rest, &length, part, subtrees.data(), subtrees.size());
            if (count == 0)
                break;
            m_team.run(count, [&](size_t index) { drive_blake3_compress_subtree(&hasher, &subtrees[index]); });
            drive_blake3_add_subtrees(&hasher, subtrees.data(), count);
        }
    }
    blake3_hasher_update(&hasher, rest, length);
}

void WideBlake3Hasher::update(std::string_view bytes)
{
    update(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
}

ContentHash WideBlake3Hasher::finish() const
{
    ContentHash hash;
    blake3_hasher_finalize(&m_state->hasher, hash.bytes.data(), hash.bytes.size());
    return hash;
}

}
