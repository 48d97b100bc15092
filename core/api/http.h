#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bandwidth/direction.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

enum class HttpMethod : uint8_t {
    Get = 0,
    Post = 1,
    Put = 2,
    Patch = 3,
    Delete = 4,
};

char const* http_method_text(HttpMethod method);

// The limiter lane and transfer key a block transfer is paced under: uploads send their body in
// the Upload lane, downloads read a successful answer in the Download lane. The key is the drive's
// namespace id as text, so drives take turns and one drive's transfers can be paused alone.
struct Pacing {
    Direction lane = Direction::Download;
    std::string key;

    friend bool operator==(Pacing const&, Pacing const&) = default;
};

// One request, handed to the transport by value.
struct ApiRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // sent in list order
    std::optional<std::string> body;
    std::chrono::milliseconds timeout { std::chrono::seconds(120) }; // the whole exchange
    // How long the service may hold its answer back on purpose (a long poll's wait): the
    // transport waits that much longer for the head before it counts the service as silent.
    std::chrono::milliseconds answer_hold { 0 };
    // Once this fires the exchange ends at once with Cancelled, wherever it is: connecting,
    // waiting for the answer, sending or reading a body, or waiting for the limiter.
    std::stop_token cancel;
    // Set on block transfers only; a transport with a limiter paces these and nothing else.
    std::optional<Pacing> pacing;

    ApiRequest() = default;
    ApiRequest(HttpMethod method, std::string url)
        : method(method)
        , url(std::move(url))
    {
    }
};

// Appends ("Content-Type", value).
void set_content_type(ApiRequest& request, std::string value);

// Appends ("Content-Type", "application/json") and stores `value` as compact JSON, replacing any
// earlier body. Text that is not valid UTF-8 fails with Serialization rather than being altered,
// so a name is never sent in a form other than the one the caller holds; the message never
// quotes the value, which may hold a token.
Result<void> set_json_body(ApiRequest& request, OrderedJson const& value);

// A request whose first header is the JSON content type.
Result<ApiRequest> json_request(HttpMethod method, std::string url, OrderedJson const& value);

// Appends ("Authorization", "Bearer " + token).
void bearer_header(ApiRequest& request, std::string_view token);

// Copies ASCII letters, digits and "-._~"; writes every other byte as "%" and two upper-case hex
// digits.
std::string percent_encode_query(std::string_view text);

// `url` without any "/" at its end; a text of slashes only becomes empty.
std::string trim_trailing_slashes(std::string_view url);

struct ApiResponse {
    uint16_t status = 0;
    std::string body;
};

// One HTTP exchange. Every status, 4xx and 5xx included, is an ApiResponse; an error means no
// complete answer arrived: Offline when the network or the other end failed, Tls or Protocol when
// the secure connection or the HTTP exchange itself failed, Cancelled when the request's cancel
// token fired (or its paced transfer was paused), Remote when no client could be built. Safe to
// call from several threads at once.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual Result<ApiResponse> send(ApiRequest request) = 0;
};

// Supplies bearer tokens; implemented by the session store. Both calls may block.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    virtual Result<std::string> access_token() = 0;
    // A token to replace `stale`, which the service refused; an implementation shared by many
    // threads may hand out one another thread already obtained.
    virtual Result<std::string> refresh(std::string const& stale) = 0;
};

}
