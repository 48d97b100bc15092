#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_node.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

// One page of a whole namespace. An empty `items` is a valid page; a null item fails.
struct ApiSnapshotPage {
    std::vector<ApiNode> items;
    int64_t cursor = 0;                        // the change-feed position of the listing
    std::optional<std::string> next_page_token; // absent on the last page

    static constexpr std::string_view record_name = "struct ApiSnapshotPage";
    static Result<ApiSnapshotPage> from_json(Json const& value);
};

// One page of a folder's children.
struct ApiNodePage {
    std::vector<ApiNode> items;
    std::optional<std::string> next_page_token;

    static constexpr std::string_view record_name = "struct ApiNodePage";
    static Result<ApiNodePage> from_json(Json const& value);
};

// Body of create_folder; all three keys always written.
struct ApiCreateFolder {
    Uuid id;
    Uuid parent_id;
    std::string name;

    OrderedJson to_json() const;
};

// Body of update_node. Absent fields are left out, never written as null.
struct ApiUpdateNode {
    int64_t if_version = 0;
    std::optional<std::string> name;
    std::optional<Uuid> parent_id;

    OrderedJson to_json() const;
};

// What list_children returns: the nodes converted, in the service's order.
struct RemoteNodePage {
    std::vector<RemoteNode> nodes;
    std::optional<std::string> next_page_token;
};

// What list_snapshot returns.
struct RemoteSnapshotPage {
    std::vector<RemoteNode> nodes;
    int64_t cursor = 0;
    std::optional<std::string> next_page_token;
};

}
