#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/node.h"
#include "core/util/content_hash.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

// The service's record of one content revision. Times stay text; the conversion parses them.
struct ApiRevision {
    Uuid id;
    int64_t size = 0;                      // 0 when the key is missing
    ContentHash content_hash;
    std::string mime_type;                 // empty when the key is missing
    std::optional<std::string> created_at;

    static constexpr std::string_view record_name = "struct ApiRevision";
    // Missing or null required keys, a duplicate key, a wrong type, null in `size` or `mimeType`,
    // a text that is not a UUID or a content hash: Serialization.
    static Result<ApiRevision> from_json(Json const& value);

    friend bool operator==(ApiRevision const&, ApiRevision const&) = default;
};

// The service's record of one node. Never kept: readers convert it at once with
// remote_node_from_api.
struct ApiNode {
    Uuid id;
    std::optional<Uuid> parent_id;
    NodeKind kind = NodeKind::File;
    std::string name;                      // empty when the key is missing; null fails
    int64_t version = 0;
    std::optional<ApiRevision> revision;   // missing and null both mean none
    std::optional<std::string> trashed_at; // present means the node is in the trash
    std::optional<std::string> updated_at;

    static constexpr std::string_view record_name = "struct ApiNode";
    static Result<ApiNode> from_json(Json const& value);

    friend bool operator==(ApiNode const&, ApiNode const&) = default;
};

// The client form of a service node. Cannot fail: a time text that cannot be read is absent.
// `modified_at` comes from the revision's `createdAt` when the node has a revision carrying one,
// otherwise from `updatedAt`; only the chosen text is parsed.
RemoteNode remote_node_from_api(ApiNode node);

// ApiNode::from_json followed by remote_node_from_api.
Result<RemoteNode> remote_node_from_json(Json const& value);

}
