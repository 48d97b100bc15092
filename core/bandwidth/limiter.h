#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/bandwidth/direction.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// Bytes per second of one key: over the last 2 seconds, and since the limiter was created.
struct Speeds {
    int64_t upload = 0;
    int64_t download = 0;
    int64_t average_upload = 0;
    int64_t average_download = 0;

    bool operator==(Speeds const&) const = default;
};

// {"upload", "download", "averageUpload", "averageDownload"}
OrderedJson speeds_json(Speeds const& speeds);

// Bytes a key has moved since its first record, per direction.
struct KeyTotals {
    uint64_t upload = 0;
    uint64_t download = 0;
};

// The message of the Cancelled error acquire() fails with while sync or the key is paused.
inline constexpr std::string_view sync_paused_text = "sync paused";
bool is_sync_paused(CoreError const& error);
// The message of the Cancelled error acquire() fails with once its cancel token fires.
inline constexpr std::string_view transfer_cancelled_text = "transfer cancelled";

// The process's one bandwidth limiter. Every block byte moved to or from the gateway is asked
// for here first (acquire) and reported afterwards (record). Each direction has its own limit,
// pacing clock and queue of waiting keys; keys (drive namespace ids) take turns grant by grant,
// so one drive cannot starve another. Thread-safe; share it by std::shared_ptr.
class Limiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr size_t largest_grant = 8192;
    static constexpr int64_t largest_limit = 1'000'000'000;

    // `clock` is the monotonic time source; tests pass a manual one.
    explicit Limiter(Clock clock = {});

    Limiter(Limiter const&) = delete;
    Limiter& operator=(Limiter const&) = delete;

    // Bytes per second, 0 = unlimited, each 0..1000000000; otherwise InvalidValue
    // "invalid bandwidth limit" and the old limits stay. A new limit starts without debt.
    Result<void> set_limits(int64_t upload, int64_t download);
    void set_paused(bool paused);
    // Pauses or resumes one key in both directions.
    void set_key_paused(std::string const& key, bool paused);

    // Blocks until it is `key`'s turn in `direction` and the pacing clock allows, then grants
    // 1..min(want, 8192) bytes (and at most a tenth of the limit). `want` must be at least 1.
    // Fails with Cancelled "sync paused" while the limiter or the key is paused, and with
    // Cancelled "transfer cancelled" once `cancel` fires, both also for callers already waiting:
    // a waiting caller wakes at once.
    Result<size_t> acquire(std::string_view key, Direction direction, size_t want, std::stop_token cancel = {});
    // Accounts bytes actually moved; 0 is recorded too.
    void record(std::string_view key, Direction direction, uint64_t bytes);

    // A key never recorded gives all zeros.
    Speeds speeds(std::string_view key) const;
    KeyTotals totals(std::string_view key) const;
    // The keys waiting in `direction`, the one whose turn it is first.
    std::vector<std::string> waiting_keys(Direction direction) const;

private:
    struct Lane {
        std::deque<std::string> queue;                         // each waiting key once
        std::map<std::string, uint32_t, std::less<>> waiting;  // acquirers inside acquire, per key
        uint64_t next_free_us = 0;                             // earliest next limited grant
    };
    struct Sample {
        uint64_t time_ms = 0; // time of the sample's first read
        Direction direction = Direction::Upload;
        uint64_t bytes = 0;
    };
    struct KeyStats {
        std::deque<Sample> samples; // the last 2 seconds, oldest first
        std::array<uint64_t, 2> totals {};
    };

    uint64_t elapsed_us() const;
    void unregister(Lane& lane, std::string_view key);
    void wake_all();

    Clock m_clock;
    std::chrono::steady_clock::time_point const m_start;

    mutable std::mutex m_mutex;
    std::condition_variable m_wakeup;
    std::array<Lane, 2> m_lanes;                            // guarded by m_mutex
    std::array<int64_t, 2> m_limits {};                     // guarded by m_mutex
    std::set<std::string, std::less<>> m_paused_keys;       // guarded by m_mutex
    std::map<std::string, KeyStats, std::less<>> m_stats;   // guarded by m_mutex
    bool m_paused = false;                                  // guarded by m_mutex
    uint32_t m_sleepers = 0;                                // guarded by m_mutex; threads in wait
};

}
