/*
 * Downloads blocks in parallel and releases them in list order. The constructor starts threads in
 * work(), which claim positions under m_lock, run fetch() without it and store each result in the
 * slot of that position. next() waits for its own slot, empties it and so moves the window on.
 * Both sides share one condition variable, so each waiter rechecks its own predicate.
 */
#include "core/executor/ordered_fetch.h"

#include <algorithm>
#include <pthread.h>
#include <system_error>

namespace drive {

OrderedFetch::OrderedFetch(ExecContext const& ctx, ApiManifest const& manifest, std::vector<ContentHash> list,
    size_t workers, size_t ahead)
    : m_ctx(ctx)
    , m_manifest(manifest)
    , m_list(std::move(list))
    , m_ahead(std::max<size_t>(ahead, 1))
    , m_slots(m_list.size())
{
    // Threads beyond the window could not claim anything, so 8 workers with ahead 3 and a long
    // list become 3.
    size_t count = std::min({ std::max<size_t>(workers, 1), m_list.size(), m_ahead });
    // One block is fetched faster on the caller's thread than a thread can be started for it.
    if (m_list.size() <= 1)
        count = 0;
    m_workers.reserve(count);
    for (size_t index = 0; index < count; ++index) {
        try {
            m_workers.emplace_back([this] { work(); });
            pthread_setname_np(m_workers.back().native_handle(), "block-fetch");
        } catch (std::system_error const&) {
            // The threads already started carry the whole list; with none, next() fetches by
            // itself.
            break;
        }
    }
}

OrderedFetch::~OrderedFetch()
{
    {
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    m_changed.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

Result<std::string> OrderedFetch::fetch(size_t position) const
{
    auto const& digest = m_list[position];
    auto bytes = m_ctx.api.get_block(m_manifest.gateway_url, m_manifest.transfer_token, m_ctx.namespace_id, digest);
    if (!bytes)
        return fail(gateway_error(bytes.error()));
    if (blake3_of(std::string_view(*bytes)) != digest)
        return fail(CoreError::remote("block " + digest_text(digest) + " failed verification"));
    return bytes;
}

void OrderedFetch::work()
{
    std::unique_lock guard(m_lock);
    while (true) {
        m_changed.wait(guard, [this] {
            // With ahead 2 and nothing handed out, positions 0 and 1 are claimed and 2 waits for
            // next().
            return m_closing || m_failed || m_claimed == m_list.size() || m_claimed < m_handed + m_ahead;
        });
        if (m_closing || m_failed || m_claimed == m_list.size())
            return;
        size_t position = m_claimed++;
        guard.unlock();
        // Preset to a failure so that an exception still fills the slot; next() would otherwise
        // wait on it forever.
        Result<std::string> result = fail(CoreError::remote("download worker panicked"));
        try {
            result = fetch(position);
        } catch (...) {
        }
        guard.lock();
        if (!result)
            m_failed = true;
        m_slots[position] = std::move(result);
        m_changed.notify_all();
    }
}

Result<std::string> OrderedFetch::next()
{
    std::unique_lock guard(m_lock);
    size_t position = m_handed;
    if (m_workers.empty()) {
        ++m_handed;
        guard.unlock();
        return fetch(position);
    }
    m_changed.wait(guard, [this, position] { return m_slots[position].has_value(); });
    auto result = std::move(*m_slots[position]);
    m_slots[position].reset();
    ++m_handed;
    guard.unlock();
    // Wakes workers held back by the window, which has just grown by one.
    m_changed.notify_all();
    return result;
}

}
