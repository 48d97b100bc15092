#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drive::harness {

// Binary answers waiting for the page to fetch them, kept as the window keeps them: each under a
// token of 128 random bits, read in parts of `part_size()` bytes, in order, each part once, and
// forgotten after its last part. An answer whose next part is not asked for within `limit` is
// dropped, so a page that never fetches cannot pile up memory. Thread-safe.
class WaitingBytes {
public:
    static constexpr size_t default_part_size = size_t(4) << 20;

    explicit WaitingBytes(std::chrono::milliseconds limit = std::chrono::seconds(60), size_t part_size = default_part_size);

    // Keeps `bytes`; returns the token (32 lowercase hexadecimal digits).
    std::string put(std::string bytes);
    // Part `part` of the answer under `token` (an empty answer has one empty part); none for an
    // unknown or expired token, or a part that is not the next.
    std::optional<std::string> take(std::string_view token, size_t part);
    size_t parts_of(size_t size) const { return size == 0 ? 1 : (size + m_part_size - 1) / m_part_size; }
    size_t size() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<std::string const> bytes;
        size_t next_part = 0;
        Clock::time_point deadline;
    };
    void drop_expired(Clock::time_point now); // with m_lock held

    std::chrono::milliseconds const m_limit;
    size_t const m_part_size;
    mutable std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_answers; // guarded by m_lock
};

}
