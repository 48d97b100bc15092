#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/bandwidth/byte_reader.h"
#include "core/bandwidth/limiter.h"

namespace drive {

// Paces another reader through the limiter: every read first asks for a grant (so no read moves
// more than 8192 bytes), then reports what it moved. The inner reader must outlive this one.
// Belongs to the one thread that reads it. A wait for a grant ends at once when `cancel` fires.
class ThrottledReader final : public ByteReader {
public:
    ThrottledReader(ByteReader& inner, std::shared_ptr<Limiter> limiter, std::string key, Direction direction,
        std::stop_token cancel = {});

    // An empty buffer gives 0 without asking the limiter. The limiter's Cancelled error (a pause
    // or the cancel token) is returned before anything is read; an error of the inner reader is
    // returned unchanged and nothing is recorded. A 0-byte read (the end) is recorded.
    Result<size_t> read(std::span<char> buffer) override;

    std::string const& key() const { return m_key; }

private:
    ByteReader& m_inner;
    std::shared_ptr<Limiter> m_limiter;
    std::string m_key;
    Direction m_direction;
    std::stop_token m_cancel;
};

// A paced reader over an answer body that ends after `limit` bytes, so an over-long body shows up
// as `limit` bytes instead of being read without end. The inner source is never offered more than
// the bytes still allowed.
class ThrottledBody final : public ByteReader {
public:
    ThrottledBody(ByteReader& inner, std::string key, std::shared_ptr<Limiter> limiter, Direction direction, uint64_t limit,
        std::stop_token cancel = {});

    // 0 once the limit is used up or for an empty buffer, without asking the limiter.
    Result<size_t> read(std::span<char> buffer) override;

    uint64_t remaining() const { return m_remaining; }

private:
    ThrottledReader m_reader;
    uint64_t m_remaining;
};

}
