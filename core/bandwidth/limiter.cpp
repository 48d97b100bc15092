/*
 * Hands out permission to move bytes in small grants and keeps speed figures per key. A caller
 * loops over acquire, moves up to the granted bytes, then calls record; the two are not linked, so
 * bytes left unrecorded are still paced but missing from the figures. Inside acquire, a key waits
 * in its lane's queue until it is at the front and the lane's clock has passed next_free_us. One
 * mutex guards all changing state, and changes that may free a waiter end in wake_all.
 */
#include "core/bandwidth/limiter.h"

#include <algorithm>
#include <optional>

namespace drive {

namespace {

constexpr uint64_t sample_slot_ms = 250;
constexpr uint64_t sample_window_ms = 2000;
constexpr uint64_t shortest_sleep_us = 1000;
constexpr uint64_t longest_sleep_us = 100000;

size_t lane_index(Direction direction) { return static_cast<size_t>(direction); }

// The user's pause, not a failure of the transfer: its owner defers it without counting an
// attempt, and readers must not retry it.
CoreError paused_error() { return CoreError::cancelled(std::string(sync_paused_text)); }

}

OrderedJson speeds_json(Speeds const& speeds)
{
    OrderedJson json = OrderedJson::object();
    json["upload"] = speeds.upload;
    json["download"] = speeds.download;
    json["averageUpload"] = speeds.average_upload;
    json["averageDownload"] = speeds.average_download;
    return json;
}

bool is_sync_paused(CoreError const& error)
{
    // The text is compared as well as the kind, because a fired cancel token gives a Cancelled
    // error too.
    return error.is(CoreError::Kind::Cancelled) && error.message() == sync_paused_text;
}

Limiter::Limiter(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , m_start(m_clock())
{
}

uint64_t Limiter::elapsed_us() const
{
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(m_clock() - m_start).count();
    // A clock that steps behind the start counts as 0 instead of wrapping to a huge unsigned
    // number.
    return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

Result<void> Limiter::set_limits(int64_t upload, int64_t download)
{
    if (upload < 0 || upload > largest_limit || download < 0 || download > largest_limit)
        return fail(CoreError::invalid_value("invalid bandwidth limit"));
    std::lock_guard lock(m_mutex);
    m_limits = { upload, download };
    for (Lane& lane : m_lanes)
        lane.next_free_us = 0;
    wake_all();
    return {};
}

void Limiter::set_paused(bool paused)
{
    std::lock_guard lock(m_mutex);
    m_paused = paused;
    wake_all();
}

void Limiter::set_key_paused(std::string const& key, bool paused)
{
    std::lock_guard lock(m_mutex);
    if (paused)
        m_paused_keys.insert(key);
    else if (auto found = m_paused_keys.find(key); found != m_paused_keys.end())
        m_paused_keys.erase(found);
    wake_all();
}

void Limiter::wake_all()
{
    // Called with m_mutex held; skipping the notify when nobody sleeps keeps the unlimited
    // path free of futex calls.
    if (m_sleepers > 0)
        m_wakeup.notify_all();
}

void Limiter::unregister(Lane& lane, std::string_view key)
{
    auto waiting = lane.waiting.find(key);
    if (waiting == lane.waiting.end())
        return;
    // Other threads are still waiting with this key, so its place in the queue stays.
    if (--waiting->second > 0)
        return;
    lane.waiting.erase(waiting);
    auto queued = std::find(lane.queue.begin(), lane.queue.end(), key);
    if (queued != lane.queue.end())
        lane.queue.erase(queued);
}

Result<size_t> Limiter::acquire(std::string_view key, Direction direction, size_t want, std::stop_token cancel)
{
    want = std::max<size_t>(want, 1);
    size_t const index = lane_index(direction);
    // Registered before the lock is taken, and so destroyed after it is released: the callback
    // takes the lock (so its wake-up cannot slip in between a check and a sleep), and both
    // running it at registration and waiting for it at destruction must not find the lock held.
    auto wake = [this] {
        {
            std::lock_guard guard(m_mutex);
        }
        m_wakeup.notify_all();
    };
    std::optional<std::stop_callback<decltype(wake)>> on_cancel;
    if (cancel.stop_possible())
        on_cancel.emplace(cancel, wake);
    std::unique_lock lock(m_mutex);
    Lane& lane = m_lanes[index];

    // Threads sharing a key share one queue entry and are only counted, so opening more transfers
    // does not give a key more turns.
    auto waiting = lane.waiting.find(key);
    if (waiting == lane.waiting.end()) {
        lane.waiting.emplace(std::string(key), 1);
        lane.queue.emplace_back(key);
    } else {
        ++waiting->second;
    }

    for (;;) {
        // Checked on each pass, so a pause also ends waits already under way. It comes before the
        // cancel check, so a caller that is both paused and cancelled is told it was paused.
        // Leaving the queue lets the next key move up.
        if (m_paused || m_paused_keys.contains(key)) {
            unregister(lane, key);
            wake_all();
            return fail(paused_error());
        }
        if (cancel.stop_requested()) {
            unregister(lane, key);
            wake_all();
            return fail(CoreError::cancelled(std::string(transfer_cancelled_text)));
        }
        int64_t const limit = m_limits[index];
        uint64_t const now = elapsed_us();
        bool const my_turn = !lane.queue.empty() && lane.queue.front() == key;
        if (my_turn && (limit == 0 || now >= lane.next_free_us)) {
            size_t grant;
            if (limit > 0) {
                // A tenth of the limit keeps grants small at low rates, and the minimum of 1 keeps
                // limits below 10 from granting nothing.
                auto const per_grant = static_cast<size_t>(std::max<int64_t>(limit / 10, 1));
                grant = std::min({ per_grant, want, largest_grant });
                auto const rate = static_cast<uint64_t>(limit);
                // Rounded up so that rounding cannot exceed the limit: at 3 bytes per second, one
                // byte costs (1000000 + 2) / 3 = 333334 µs.
                uint64_t const cost = (grant * 1'000'000 + rate - 1) / rate;
                // Credit builds up while the lane is idle: one grant's worth, or one shortest
                // sleep's worth when grants cost less than that. Without the latter a waiter
                // woken after the shortest sleep could take only two grants per sleep, and a
                // high limit (grants 82 µs apart at 100 MB/s) would be held to a fraction.
                uint64_t const credit = std::max(cost, shortest_sleep_us);
                uint64_t const floor = now > credit ? now - credit : 0;
                // At a limit of 100000, a full grant costs 81920 µs. After a long idle spell, at
                // 500000, the floor is 418080 and next_free_us becomes 500000, so a second grant
                // may follow at once; the third has to wait until 581920.
                lane.next_free_us = std::max(lane.next_free_us, floor) + cost;
            } else {
                grant = std::min(want, largest_grant);
                lane.next_free_us = now;
            }
            // The key goes to the back before it is unregistered. With A and B queued and two
            // threads on A, the queue becomes B, A; with one thread on A, unregister then removes
            // it and leaves B.
            std::string front = std::move(lane.queue.front());
            lane.queue.pop_front();
            lane.queue.push_back(std::move(front));
            unregister(lane, key);
            wake_all();
            return grant;
        }
        uint64_t sleep_us = lane.next_free_us > now ? lane.next_free_us - now : 0;
        // A waiter that is not at the front, or whose time has come, still sleeps the shortest
        // time instead of spinning. Longer waits are cut into pieces, and since the sleep runs in
        // real time, a manual clock that was moved is noticed within about 100 ms.
        sleep_us = std::clamp(sleep_us, shortest_sleep_us, longest_sleep_us);
        ++m_sleepers;
        m_wakeup.wait_for(lock, std::chrono::microseconds(sleep_us));
        --m_sleepers;
    }
}

void Limiter::record(std::string_view key, Direction direction, uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    uint64_t const now = elapsed_us() / 1000;
    auto stats = m_stats.find(key);
    if (stats == m_stats.end())
        stats = m_stats.emplace(std::string(key), KeyStats {}).first;
    KeyStats& key_stats = stats->second;
    key_stats.totals[lane_index(direction)] += bytes;

    auto& samples = key_stats.samples;
    // Reads in the same 250 ms slot and direction merge into the last sample, which bounds the
    // queue's growth. Times 260 and 490 share slot 1, while 510 starts slot 2.
    if (!samples.empty() && samples.back().direction == direction
        && samples.back().time_ms / sample_slot_ms == now / sample_slot_ms) {
        samples.back().bytes += bytes;
    } else {
        samples.push_back(Sample { now, direction, bytes });
    }
    while (!samples.empty() && samples.front().time_ms + sample_window_ms < now)
        samples.pop_front();
}

Speeds Limiter::speeds(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    uint64_t const now = elapsed_us() / 1000;
    auto stats = m_stats.find(key);
    if (stats == m_stats.end())
        return {};
    std::array<uint64_t, 2> recent {};
    for (Sample const& sample : stats->second.samples) {
        // Filtered again here because old samples are dropped only in record, so a key that went
        // quiet still holds them.
        if (sample.time_ms + sample_window_ms >= now)
            recent[lane_index(sample.direction)] += sample.bytes;
    }
    auto const& totals = stats->second.totals;
    // Measured from the limiter's creation, not the key's first record, and at least 1 ms to avoid
    // dividing by zero. 5000 bytes after 2000 ms average 2500 per second.
    uint64_t const lifetime = std::max<uint64_t>(now, 1);
    return Speeds {
        .upload = static_cast<int64_t>(recent[0] / 2),
        .download = static_cast<int64_t>(recent[1] / 2),
        .average_upload = static_cast<int64_t>(totals[0] * 1000 / lifetime),
        .average_download = static_cast<int64_t>(totals[1] * 1000 / lifetime),
    };
}

KeyTotals Limiter::totals(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    auto stats = m_stats.find(key);
    if (stats == m_stats.end())
        return {};
    return KeyTotals { stats->second.totals[0], stats->second.totals[1] };
}

std::vector<std::string> Limiter::waiting_keys(Direction direction) const
{
    std::lock_guard lock(m_mutex);
    auto const& queue = m_lanes[lane_index(direction)].queue;
    return { queue.begin(), queue.end() };
}

}
