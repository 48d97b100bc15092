#pragma once

#include <cstdint>

#include "core/model/op.h"
#include "core/runner/error_class.h"

namespace drive {

// A hold on one group of ops until a time: while it stands, the group's ops are given back to the
// queue unsent, due again when it ends.
class OpBlock {
public:
    // Holds the group until `until` (ms since the epoch) with the reason the status shows.
    void block(int64_t until, SyncReason reason);
    // Lifts the block once `now` has reached its end.
    void expire(int64_t now);
    void lift();

    bool active() const { return m_active; }
    int64_t until() const { return m_until; }     // 0 when not active
    SyncReason reason() const { return m_reason; } // None when not active

private:
    bool m_active = false;
    int64_t m_until = 0;
    SyncReason m_reason = SyncReason::None;
};

// The runner's two blocks: the uploads held while the storage is full, and the writes to the
// service held while it refuses them (or always, for a drive whose service side is read-only).
struct RunnerBlocks {
    OpBlock uploads;   // reason QuotaExceeded or MemberQuotaExceeded; holds op_sends_content ops
    OpBlock read_only; // reason ReadOnly; holds op_writes_remote ops

    void lift_all()
    {
        uploads.lift();
        read_only.lift();
    }
    // The block that holds `op` back now, if any; the uploads block is asked first.
    OpBlock const* holding(Op const& op) const;
};

}
