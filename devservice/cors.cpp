/*
 * Decides whether a request's Origin belongs to the web client's page and writes the matching CORS
 * headers. Preflights, ordinary answers and the foreign-origin check all rest on is_page_origin,
 * so they cannot disagree about an origin. The decision compares text only, with no name lookup,
 * and keeps no state between requests.
 */
#include "devservice/cors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <string>

#include "devservice/wire.h"

namespace drive::dev {

namespace {

bool is_port(std::string_view text)
{
    return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback_host(std::string_view host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr v4 {};
    std::string text(host);
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}

bool is_page_origin(std::string_view origin)
{
    if (origin == "app://localhost")
        return true;
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme))
        return false;
    auto authority = origin.substr(scheme.size());
    // The port follows the last ":" that is not inside an IPv6 literal.
    auto close = authority.rfind(']');
    // In "[::1]" the last colon (3) lies before the bracket (4), so the host stays whole; in
    // "[::1]:8080" it is at 5 and splits off the port.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        if (!is_port(authority.substr(colon + 1)))
            return false;
        authority = authority.substr(0, colon);
    }
    return is_loopback_host(authority);
}

bool from_foreign_origin(httplib::Request const& request)
{
    // A request without the header is not foreign, so native clients pass; the opaque origin
    // "null" is.
    return request.has_header("Origin") && !is_page_origin(request.get_header_value("Origin"));
}

void answer_preflight(httplib::Request const& request, httplib::Response& response)
{
    auto origin = request.get_header_value("Origin");
    if (!is_page_origin(origin)) {
        auto reply = problem(403, "origin_not_allowed", "this origin may not call the service");
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type);
        return;
    }
    response.status = 204;
    response.set_header("Access-Control-Allow-Origin", origin);
    response.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    response.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID");
    response.set_header("Access-Control-Max-Age", "600");
    response.set_header("Vary", "Origin");
}

void allow_page_origin(httplib::Request const& request, httplib::Response& response)
{
    auto origin = request.get_header_value("Origin");
    // set_header adds a header rather than replacing it, so handling OPTIONS here too would give a
    // preflight answer a second Access-Control-Allow-Origin, which browsers reject.
    if (request.method == "OPTIONS" || !is_page_origin(origin))
        return;
    response.set_header("Access-Control-Allow-Origin", origin);
    response.set_header("Access-Control-Expose-Headers", "Retry-After, X-Preview-Encoding, X-Preview-Truncated");
    response.set_header("Vary", "Origin");
}

}
