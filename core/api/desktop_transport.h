#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/api/curl_client.h"
#include "core/api/http.h"
#include "core/bandwidth/limiter.h"
#include "core/manifest/block_sizes.h"

namespace drive {

// The longest block answer a paced download reads: one byte more than the largest block, so an
// over-long answer shows up as too long instead of being read without end.
inline constexpr uint64_t block_answer_limit = chunk_max_size + 1;

// The longest answer read whole, far above the largest page the service sends.
inline constexpr uint64_t default_answer_limit = uint64_t { 64 } << 20;

// Time and size limits of the desktop transport; tests shorten them.
struct TransportSettings {
    HttpClientSettings client;
    // The own time-out of the block download client: the wait for an answer's head and,
    // separately, each wait for body bytes. Time spent waiting for the limiter does not count.
    std::chrono::milliseconds block_read_timeout { std::chrono::seconds(60) };
    // The same two waits for every other request, on top of its own limit for the whole
    // exchange, so that a service gone silent is noticed long before that limit.
    std::chrono::milliseconds read_timeout { std::chrono::seconds(60) };
    // The fixed part of a paced block upload's time limit.
    std::chrono::milliseconds block_timeout_base { std::chrono::seconds(60) };
    // An answer read whole (every answer but a paced block download) that grows past this many
    // bytes ends the request with Protocol.
    uint64_t answer_limit = default_answer_limit;
};

// The HttpTransport of the desktop application. Block transfers (requests whose `pacing` is set)
// are paced through the limiter when one is attached: uploads through a ThrottledReader with a
// time limit that grows with the body, downloads through a ThrottledBody capped at
// block_answer_limit with only the block client's read time-outs. Every other request keeps its
// own time limit, the read time-outs besides (the head's extended by the request's answer_hold),
// and is sent and read whole, up to the answer limit. A request's cancel token ends it at once, a
// wait for the limiter included. Read-only once shared; safe from many threads.
class DesktopTransport final : public HttpTransport {
public:
    DesktopTransport(std::shared_ptr<CurlClient> client, std::shared_ptr<CurlClient> block_read_client, std::chrono::milliseconds block_timeout_base,
        std::chrono::milliseconds read_timeout = std::chrono::seconds(60), uint64_t answer_limit = default_answer_limit);

    // Every status is an ApiResponse. When no complete answer arrived: CurlClient::perform's
    // errors, except that a paced block download the network broke off is Offline "block read
    // interrupted", and an answer read whole that passes the answer limit is Protocol "answer
    // longer than N bytes". A pause of the limiter or of the key is Cancelled "sync paused".
    Result<ApiResponse> send(ApiRequest request) override;

    std::shared_ptr<Limiter> const& limiter() const { return m_limiter; }
    CurlClient const& client() const { return *m_client; }
    CurlClient const& block_read_client() const { return *m_block_read_client; }

private:
    friend DesktopTransport with_limiter(DesktopTransport transport, std::shared_ptr<Limiter> limiter);

    std::shared_ptr<Limiter> m_limiter;
    std::shared_ptr<CurlClient> m_client;
    std::shared_ptr<CurlClient> m_block_read_client;
    std::chrono::milliseconds m_block_timeout_base;
    std::chrono::milliseconds m_read_timeout;
    uint64_t m_answer_limit;
};

// A transport with no limiter: `client` without a time-out of its own, `block_read_client` with
// 60 s. Fails with Remote when either client cannot be built.
Result<DesktopTransport> api_client();
Result<DesktopTransport> api_client(TransportSettings const& settings);

// The same transport with `limiter` attached (any earlier one released). Call before sharing it.
DesktopTransport with_limiter(DesktopTransport transport, std::shared_ptr<Limiter> limiter);

// The transfer key of a block gateway URL: the text after the first "/v1/blocks/" up to the next
// "/" (or a further "/v1/blocks/", or the end). No value for any other URL. The transport does
// not look at URLs; this is for callers that hold only a gateway URL.
std::optional<std::string_view> block_key(std::string_view url);

// The time limit of a paced block upload: the base plus one second per whole 1000 body bytes.
std::chrono::milliseconds block_upload_time_limit(std::chrono::milliseconds base, uint64_t body_length);

}
