/*
 * Builds the parts of an ApiRequest that the endpoints share, and prepares text for URLs.
 * json_request creates a request and passes it to set_json_body, which changes it only once the
 * value has been serialised. Headers are appended and not replaced, so setting one twice sends it
 * twice.
 */
#include "core/api/http.h"

namespace drive {

char const* http_method_text(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get:
        return "GET";
    case HttpMethod::Post:
        return "POST";
    case HttpMethod::Put:
        return "PUT";
    case HttpMethod::Patch:
        return "PATCH";
    case HttpMethod::Delete:
        return "DELETE";
    }
    // Reached for a value outside the cases above; without it the function would end without
    // returning.
    return "GET";
}

}

namespace drive {

void set_content_type(ApiRequest& request, std::string value)
{
    request.headers.emplace_back("Content-Type", std::move(value));
}

Result<void> set_json_body(ApiRequest& request, OrderedJson const& value)
{
    std::string body;
    try {
        // strict throws on invalid UTF-8 instead of replacing it, and -1 writes everything on one
        // line.
        body = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    } catch (nlohmann::json::exception const&) {
        // nlohmann's message quotes the offending bytes; say only what went wrong.
        return fail(CoreError::serialization("request body holds text that is not valid UTF-8"));
    }
    set_content_type(request, "application/json");
    request.body = std::move(body);
    return {};
}

Result<ApiRequest> json_request(HttpMethod method, std::string url, OrderedJson const& value)
{
    ApiRequest request(method, std::move(url));
    TRY(set_json_body(request, value));
    return request;
}

void bearer_header(ApiRequest& request, std::string_view token)
{
    std::string value = "Bearer ";
    value += token;
    request.headers.emplace_back("Authorization", std::move(value));
}

std::string percent_encode_query(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside hex;
        // unsigned, it gives %C3.
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string trim_trailing_slashes(std::string_view url)
{
    // A text of slashes alone ends up empty, hence the check before back().
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return std::string(url);
}

}
