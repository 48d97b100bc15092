#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace drive::dev {

// One operation of the API description: "GET" and "/v1/namespaces/{namespaceId}".
struct ApiRow {
    std::string method;
    std::string path;
    bool operator==(ApiRow const&) const = default;
};

// Every operation of an OpenAPI document, in the document's order: each HTTP method under each
// path (other members of a path item, such as "parameters" or "servers", are not operations).
Result<std::vector<ApiRow>> document_rows(Json const& document);

// Whether the route table has an endpoint for exactly this method and path template.
bool served_by_route_table(ApiRow const& row);

// A request path for a template, each placeholder filled with a value of its kind that names
// nothing the service has: a fresh UUID, or 64 hex digits for "{hash}".
std::string sample_path(std::string_view path_template);

}
