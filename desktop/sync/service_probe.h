#pragma once

// What a test may watch, and hold, inside the sync service. The program runs without one; a
// test gives its own, and each call comes on the thread that reached the moment, which it may
// keep there (a held manager, a pass kept between starting a worker and recording it...).

#include <cstdint>

#include "desktop/sync/status.h"

namespace drive {

class ServiceProbe {
public:
    virtual ~ServiceProbe() = default;

    // A manager of `generation` about to read the generation.
    virtual void manager_woke(uint64_t generation) { (void)generation; }
    // A refresh thread begins, and ends.
    virtual void refresh_began() { }
    virtual void refresh_ended() { }
    // A removal thread begins; then it has stopped the drive's workers.
    virtual void removal_began() { }
    virtual void removal_stopped_workers() { }
    // The check of a worker's signed-out report begins.
    virtual void session_end_began(SyncReason reason) { (void)reason; }
    // A trim of the on-demand cache begins.
    virtual void stream_cache_began(int64_t limit) { (void)limit; }
    // A pass about to put a worker it started into the tables: an on-demand drive's or a
    // full-sync drive's.
    virtual void pass_inserting(bool on_demand) { (void)on_demand; }
    // The migration has stopped one drive's workers and converts it.
    virtual void migration_converting() { }
    // A wipe thread begins.
    virtual void device_wipe_began() { }
    // A remote wipe about to wait before sending "done" again.
    virtual void wipe_retry_waiting(uint64_t attempt) { (void)attempt; }
};

}
