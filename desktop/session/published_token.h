#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive {

// An access token and its expiry as the fast path of the session store reads them.
struct TokenCopy {
    std::string access_token;
    int64_t expires_at = 0; // ms since the Unix epoch

    friend bool operator==(TokenCopy const&, TokenCopy const&) = default;
};

// One published token that any number of threads read at once without writing shared memory
// (a sequence lock over atomic words), so readers never contend with each other; a reader that
// overlaps a publish reads again. Tokens longer than `capacity` bytes are not held: read() then
// gives nothing and the caller takes its slow path. Publishing is serialised by the caller.
class PublishedToken {
public:
    static constexpr size_t capacity = 2048;

    // Replaces what is published; nothing withdraws it.
    void publish(std::optional<TokenCopy> const& token);

    std::optional<TokenCopy> read() const;

private:
    static constexpr size_t word_count = capacity / sizeof(uint64_t);

    // Odd while a publish is under way; every publish raises it by two.
    std::atomic<uint64_t> m_sequence { 0 };
    // The token's length plus one; 0 when nothing is published.
    std::atomic<uint64_t> m_stored_length { 0 };
    std::atomic<int64_t> m_expires_at { 0 };
    std::array<std::atomic<uint64_t>, word_count> m_words {};
};

}
