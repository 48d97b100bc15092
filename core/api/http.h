#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// One request, handed to the transport by value.
struct ApiRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // sent in list order
    std::optional<std::string> body;
    std::chrono::milliseconds timeout { std::chrono::seconds(120) }; // the whole exchange

    ApiRequest() = default;
    ApiRequest(HttpMethod method, std::string url)
        : method(method)
        , url(std::move(url))
    {
    }
};

struct ApiResponse {
    uint16_t status = 0;
    std::string body;
};

// One HTTP exchange. Every status, 4xx and 5xx included, is an ApiResponse; an error means no
// complete answer arrived (Offline, or Remote when no client could be built). Safe to call from
// several threads at once.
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
