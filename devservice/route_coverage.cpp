/*
 * Reads the operations of an API description into rows, looks rows up in the route table, and
 * builds paths to request them with. Rows and routes are compared as exact text, so a template
 * whose placeholder has another name counts as not served.
 */
#include "devservice/route_coverage.h"

#include <array>

#include "core/util/uuid.h"
#include "devservice/route_table.h"

namespace drive::dev {

Result<std::vector<ApiRow>> document_rows(Json const& document)
{
    auto top = TRY(JsonFields::of(document, "API document"));
    auto const* paths = TRY(top.required("paths"));
    if (!paths->is_object())
        return fail(top.error("paths", "must be an object"));
    static constexpr std::array<std::string_view, 8> methods { "get", "put", "post", "delete", "options", "head", "patch", "trace" };
    std::vector<ApiRow> rows;
    for (auto const& [path, item] : paths->items()) {
        if (!item.is_object())
            return fail(top.error("paths", "item " + path + " must be an object"));
        // The order of this array, not of the item's members, is the order of a path's rows.
        for (auto method : methods) {
            if (!item.contains(std::string(method)))
                continue;
            std::string upper(method);
            // The arithmetic holds for a to z only, which is all the array contains.
            for (auto& c : upper)
                c = char(c - 'a' + 'A');
            rows.push_back({ upper, path });
        }
    }
    return rows;
}

bool served_by_route_table(ApiRow const& row)
{
    for (auto const& route : route_table())
        if (route.method == row.method && route.path == row.path)
            return true;
    return false;
}

std::string sample_path(std::string_view path_template)
{
    std::string path;
    for (size_t i = 0; i < path_template.size(); ++i) {
        auto close = path_template[i] == '{' ? path_template.find('}', i) : std::string_view::npos;
        // An opening brace without a closing one is copied like any other character.
        if (close == std::string_view::npos) {
            path += path_template[i];
            continue;
        }
        auto name = path_template.substr(i + 1, close - i - 1);
        path += name == "hash" ? std::string(64, 'a') : new_id().to_string();
        i = close;
    }
    return path;
}

}
