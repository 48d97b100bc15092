#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drive::dev {

// Counts wrong passwords and second-factor codes per account key (the normalised e-mail
// address, known to the service or not, so that locking tells nothing about which accounts
// exist). `max_failures` wrong answers within `window_ms` of the first lock the key for
// `lock_ms`, during which even the right answer is refused: guessing stays slow. Thread-safe.
class AttemptGuard {
public:
    static constexpr int max_failures = 5;
    static constexpr int64_t window_ms = 15 * 60 * 1000;
    static constexpr int64_t lock_ms = 5 * 60 * 1000;

    // Milliseconds the key stays locked at `now`; none when it is not locked.
    std::optional<int64_t> locked_for(std::string_view key, int64_t now);
    // Records a wrong answer; returns the lock's length when this one locked the key.
    std::optional<int64_t> record_failure(std::string_view key, int64_t now);
    // A right answer forgets the key's earlier failures.
    void record_success(std::string_view key);

private:
    struct Entry {
        int failures = 0;
        int64_t first_failure = 0;
        int64_t locked_until = 0;
    };

    std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_entries; // guarded by m_lock
};

}
