#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/util/uuid.h"

namespace drive {

// Per-node holds on transfers and the progress of running transfers, shared by the runners that
// were given it and their transfer workers. Every operation takes the one lock of the map it
// touches and never holds two.
class TransferRegistry {
public:
    struct Progress {
        Uuid op_id;
        uint64_t done = 0;
        uint64_t total = 0;

        friend bool operator==(Progress const&, Progress const&) = default;
    };

    TransferRegistry() = default;
    TransferRegistry(TransferRegistry const&) = delete;
    TransferRegistry& operator=(TransferRegistry const&) = delete;

    bool is_paused(Uuid const& node) const;
    void pause(Uuid const& node);
    void unpause(Uuid const& node);

    // Inserts or replaces the node's entry.
    void begin(Uuid const& node, Uuid const& op_id, uint64_t done, uint64_t total);
    // done := min(done + bytes, total); nothing without an entry.
    void advance(Uuid const& node, uint64_t bytes);
    void finish(Uuid const& node);
    std::optional<Progress> progress(Uuid const& node) const;

private:
    mutable std::mutex m_paused_lock;
    std::set<Uuid> m_paused; // guarded by m_paused_lock
    mutable std::mutex m_progress_lock;
    std::map<Uuid, Progress> m_progress; // guarded by m_progress_lock
};

}
