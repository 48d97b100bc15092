#pragma once

#include <functional>
#include <string>

#include "core/api/http.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// Request builders for ApiClient::send_authorized, shared by the endpoint files.
using RequestBuilder = std::function<Result<ApiRequest>()>;

inline RequestBuilder plain_request(HttpMethod method, std::string url)
{
    return [method, url = std::move(url)] { return Result<ApiRequest>(ApiRequest(method, url)); };
}

// The body is written again for each attempt; the bytes are the same.
inline RequestBuilder json_body_request(HttpMethod method, std::string url, OrderedJson body)
{
    return [method, url = std::move(url), body = std::move(body)] { return json_request(method, url, body); };
}

}
