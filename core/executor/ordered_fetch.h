#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/executor/exec_context.h"

namespace drive {

// Fetches a list of blocks from a manifest's gateway and hands them out in list order, so the
// network keeps moving while the caller writes what already came. Up to `workers` threads fetch
// at most `ahead` blocks beyond the one last handed out (those in flight included), which bounds
// the memory held whatever the list's length. Each block is checked against its digest on the
// worker that fetched it.
//
// A failed block stops the workers from starting more; the caller gets the failure when it asks
// for that block (blocks before it are still handed out). Should no worker thread start, the
// blocks are fetched on the caller's thread as it asks for them.
class OrderedFetch {
public:
    OrderedFetch(ExecContext const& ctx, ApiManifest const& manifest, std::vector<ContentHash> list, size_t workers,
        size_t ahead);
    // Stops the workers and waits for the requests they have in flight.
    ~OrderedFetch();
    OrderedFetch(OrderedFetch const&) = delete;
    OrderedFetch& operator=(OrderedFetch const&) = delete;

    // The next block of the list, verified. Gateway refusals come as gateway_error gives them; a
    // block whose bytes do not match its digest is Remote "block <hex> failed verification".
    // Must not be called past the end of the list, nor again after a failure.
    Result<std::string> next();

private:
    Result<std::string> fetch(size_t position) const;
    void work();

    ExecContext const& m_ctx;
    ApiManifest const& m_manifest;
    std::vector<ContentHash> const m_list;
    size_t const m_ahead;

    std::mutex m_lock;
    std::condition_variable m_changed;
    // Fetched blocks not yet handed out, by list position.
    std::vector<std::optional<Result<std::string>>> m_slots; // guarded by m_lock
    size_t m_claimed = 0;  // guarded by m_lock; positions below were taken by a worker
    size_t m_handed = 0;   // guarded by m_lock; positions below were handed out
    bool m_failed = false; // guarded by m_lock; a block failed, no more are started
    bool m_closing = false; // guarded by m_lock
    std::vector<std::thread> m_workers; // joined by the destructor
};

}
