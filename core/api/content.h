#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/node.h"
#include "core/util/content_hash.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

struct ApiManifestBlock {
    ContentHash hash;
    uint32_t size = 0; // 0..4294967295; anything else fails the manifest

    static constexpr std::string_view record_name = "struct ApiManifestBlock";
    static Result<ApiManifestBlock> from_json(Json const& value);

    friend bool operator==(ApiManifestBlock const&, ApiManifestBlock const&) = default;
};

// Which blocks make up a revision, and the gateway grant to fetch them. `size` is the service's
// word only: nothing reserves memory by it, and callers check it against the blocks they join.
struct ApiManifest {
    Uuid revision_id;
    uint64_t size = 0;
    std::vector<ApiManifestBlock> blocks;
    std::string transfer_token; // empty when the key is missing; null fails
    std::string gateway_url;

    static constexpr std::string_view record_name = "struct ApiManifest";
    static Result<ApiManifest> from_json(Json const& value);
};

// The blocks the service lacks for an upload, and the gateway grant to send them.
struct ApiUploadPlan {
    Uuid upload_session_id;
    std::vector<ContentHash> missing;
    std::string transfer_token;
    std::string gateway_url;

    static constexpr std::string_view record_name = "struct ApiUploadPlan";
    static Result<ApiUploadPlan> from_json(Json const& value);
};

// One distinct block offered to find_missing_blocks.
struct ApiBlockRef {
    ContentHash hash;
    uint32_t size = 0;
};

// Marks a file as a conflicted copy of another node. The same JSON form is stored inside the
// on-demand worker's queued uploads.
struct ConflictOrigin {
    Uuid node_id;
    ConflictReason reason = ConflictReason::Edit;

    static constexpr std::string_view record_name = "struct ConflictOrigin";
    OrderedJson to_json() const;
    static Result<ConflictOrigin> from_json(Json const& value);

    friend bool operator==(ConflictOrigin const&, ConflictOrigin const&) = default;
};

std::string serialize_conflict_origin(ConflictOrigin const& origin);
Result<ConflictOrigin> deserialize_conflict_origin(std::string_view text);

// Body of commit_revision; eleven keys in this order, `conflictOf` left out when absent and
// `baseRevisionId` written as null when absent.
struct ApiCommitRevision {
    Uuid revision_id;
    Uuid upload_session_id;
    Uuid node_id;
    Uuid parent_id;
    std::string name;
    std::optional<Uuid> base_revision_id;
    uint64_t size = 0;
    ContentHash content_hash;
    std::string mime_type;
    std::vector<ContentHash> blocks; // every block in content order, repeats included
    std::optional<ConflictOrigin> conflict_of;

    OrderedJson to_json() const;
};

// Body of find_missing_blocks: `blocks` as {hash, size} objects, then `targetId` when given.
OrderedJson blocks_query_to_json(std::vector<ApiBlockRef> const& blocks, std::optional<Uuid> const& target_id);

// The media type for a file name, by its extension after the last "." (ASCII letters compared
// without case); "application/octet-stream" when there is none or it is unknown.
std::string_view mime_type_for(std::string_view file_name);

}
