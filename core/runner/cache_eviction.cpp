/*
 * Measures what one drive's index holds, reports it to the shared accounting, and picks cached
 * files to give up when the drives pass the limit. The step reports before it reads the shared
 * total, so the comparison includes this drive's current figure. Choosing files only reads the
 * view; the engine then commits the choice and makes waiting ops due.
 */
#include "core/runner/cache_eviction.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/util/time.h"

namespace drive {

namespace {

// The test subtracts from the maximum, which cannot wrap. A sum too large stays at the maximum;
// wrapped, it would look small and hide an excess.
uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Cast directly, a negative size would become a huge unsigned number.
uint64_t byte_count(int64_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }

struct Candidate {
    int64_t used_at;
    Uuid id;
    uint64_t size;
};

}

void account_cache_bytes(Runner& runner)
{
    if (!runner.config.cache_accounting || !runner.engine)
        return;
    uint64_t total = 0;
    for (auto const& [path, entry] : runner.engine->view().index) {
        if (entry.kind == NodeKind::File)
            total = saturating_add(total, byte_count(entry.size));
    }
    runner.config.cache_accounting->set_bytes(runner.namespace_id(), total);
}

std::vector<Uuid> eviction_candidates(EngineView const& view, uint64_t excess)
{
    // Gathered in a pass of their own, since the loop over the pins may meet a cached file before
    // the pinned folder that keeps it.
    std::vector<Uuid> pinned;
    for (auto const& [id, pin] : view.pins) {
        if (pin.kind == PinKind::Pinned)
            pinned.push_back(id);
    }
    auto keep = collect_subtree_ids(view.root_id, view.remote, view.local, pinned, {});
    std::vector<Candidate> candidates;
    for (auto const& [id, pin] : view.pins) {
        if (pin.kind != PinKind::Cached || keep.contains(id))
            continue;
        if (auto size = clean_cached_file_size(view, id))
            candidates.push_back({ pin.used_at, id, byte_count(*size) });
    }
    std::sort(candidates.begin(), candidates.end(),
        [](Candidate const& a, Candidate const& b) { return std::tie(a.used_at, a.id) < std::tie(b.used_at, b.id); });
    std::vector<Uuid> taken;
    uint64_t sum = 0;
    for (auto const& candidate : candidates) {
        // Tested before taking, so an excess of 0 takes nothing and the last file may overshoot:
        // sizes 20, 10, 30 with an excess of 21 give up the first two, 30 bytes.
        if (sum >= excess)
            break;
        taken.push_back(candidate.id);
        sum = saturating_add(sum, candidate.size);
    }
    return taken;
}

Result<bool> eviction_step(Runner& runner)
{
    auto& accounting = runner.config.cache_accounting;
    if (!accounting)
        return false;
    account_cache_bytes(runner);
    uint64_t shortfall = accounting->take_shortfall(runner.namespace_id());
    // With 90 used, a shortfall of 30 and a limit of 100, 120 is wanted and 20 must go. A limit of
    // 0 evicts nothing, though a shortfall still leads to a retry below.
    uint64_t wanted = saturating_add(accounting->used(), shortfall);
    auto& engine = runner.live_engine();
    if (accounting->limit() != 0 && wanted > accounting->limit()) {
        TRY(engine.refresh_pins());
        auto taken = eviction_candidates(engine.view(), wanted - accounting->limit());
        if (taken.empty())
            return false;
        TRY(engine.commit_eviction(WriteSet {}, taken));
        TRY(engine.retry_due_now(now_ms()));
        return true;
    }
    if (shortfall == 0)
        return false;
    TRY(engine.retry_due_now(now_ms()));
    return true;
}

}
