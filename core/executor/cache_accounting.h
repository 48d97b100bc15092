#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "core/util/uuid.h"

namespace drive {

// A byte limit shared by several drives' downloads, with each drive's stored bytes and the
// bytes a download lacked room for. Thread-safe: every operation takes the one lock of the map
// it touches and never holds two.
class CacheAccounting {
public:
    // 0: no limit.
    explicit CacheAccounting(uint64_t limit)
        : m_limit(limit)
    {
    }
    CacheAccounting(CacheAccounting const&) = delete;
    CacheAccounting& operator=(CacheAccounting const&) = delete;

    uint64_t limit() const { return m_limit; }

    // Whether replacing `existing` bytes by `new_bytes` stays within the limit. The used figure
    // is read once; it may change before the caller's replace_bytes.
    bool has_room(uint64_t existing, uint64_t new_bytes) const;
    // The sum of every drive's figure (saturating).
    uint64_t used() const;
    // The drive's figure counts `new_bytes` in place of `existing`; a figure below `existing`
    // (stale) becomes `new_bytes`.
    void replace_bytes(Uuid const& drive, uint64_t existing, uint64_t new_bytes);
    void set_bytes(Uuid const& drive, uint64_t bytes);
    // Keeps the larger of the drive's shortfall and `bytes`.
    void note_shortfall(Uuid const& drive, uint64_t bytes);
    // Removes and returns the drive's shortfall; 0 when there is none.
    uint64_t take_shortfall(Uuid const& drive);

private:
    uint64_t const m_limit;
    mutable std::mutex m_stored_lock;
    std::map<Uuid, uint64_t> m_stored; // guarded by m_stored_lock
    std::mutex m_shortfall_lock;
    std::map<Uuid, uint64_t> m_shortfalls; // guarded by m_shortfall_lock
};

}
