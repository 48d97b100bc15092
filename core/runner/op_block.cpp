/*
 * Keeps the state of a timed hold and picks which of the two holds keeps an op back; an end equal
 * to `now` already counts as reached.
 */
#include "core/runner/op_block.h"

namespace drive {

void OpBlock::block(int64_t until, SyncReason reason)
{
    m_active = true;
    m_until = until;
    m_reason = reason;
}

void OpBlock::expire(int64_t now)
{
    if (m_active && m_until <= now)
        lift();
}

void OpBlock::lift()
{
    m_active = false;
    m_until = 0;
    m_reason = SyncReason::None;
}

OpBlock const* RunnerBlocks::holding(Op const& op) const
{
    if (uploads.active() && op_sends_content(op))
        return &uploads;
    if (read_only.active() && op_writes_remote(op))
        return &read_only;
    return nullptr;
}

}
