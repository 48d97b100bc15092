#pragma once

#include <httplib.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/service.h"

namespace drive::dev {

class FaultTable;
class RedirectTable;

// Who may call an endpoint, and what stands between the request and its handler.
enum class Access {
    Open,    // anyone (the handler checks its own credentials); redirects, then faults apply
    Account, // the account's bearer token, checked before the handler; redirects, then faults apply
    Control, // development control: loopback peers only, never faulted or redirected
};

// The parts of the service a handler reaches.
struct RouteParts {
    DevService& service;
    FaultTable& faults;
    RedirectTable& redirects;
};

// One request as its handler sees it.
class RouteRequest {
public:
    RouteRequest(httplib::Request const& request, std::string_view path_template, std::optional<Caller> caller)
        : m_request(request)
        , m_template(path_template)
        , m_caller(std::move(caller))
    {
    }

    // The text of the placeholder `name` ("nodeId" of ".../nodes/{nodeId}"), as decoded by the server.
    std::string_view path_value(std::string_view name) const;
    std::optional<std::string> query(char const* name) const;
    // The query text of the request target as the client encoded it.
    std::string raw_query() const;
    std::string_view body() const { return m_request.body; }
    std::string authorization() const { return m_request.get_header_value("Authorization"); }
    std::optional<std::string> header(char const* name) const
    {
        return m_request.has_header(name) ? std::optional<std::string>(m_request.get_header_value(name)) : std::nullopt;
    }
    // The account behind the bearer token; only on Access::Account routes.
    Caller const& caller() const { return *m_caller; }

private:
    httplib::Request const& m_request;
    std::string_view m_template;
    std::optional<Caller> m_caller;
};

using RouteHandler = Reply (*)(RouteParts const& parts, RouteRequest const& request);

// One endpoint. `path` is the template clients write, placeholders in braces, each matching one
// non-empty path segment: "/v1/namespaces/{namespaceId}/nodes/{nodeId}".
struct Route {
    std::string_view method;
    std::string_view path;
    Access access;
    RouteHandler handler;
};

// Every endpoint the service answers, the service API, the block gateway and the development
// control alike. A route is a row here and nowhere else, so a check can hold the table against
// the API description the clients are built from.
std::span<Route const> route_table();

// The regular expression the server matches a template with: literal text escaped, each
// placeholder "([^/]+)".
std::string path_pattern(std::string_view path_template);

// The placeholder names of a template, in order.
std::vector<std::string_view> path_placeholders(std::string_view path_template);

}
