#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/api_node.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

// What one change of the feed did to its node.
enum class ChangeOp : uint8_t {
    Create = 0,
    Update = 1,
    Move = 2,
    Trash = 3,
    Restore = 4,
    Purge = 5,
};

std::string_view change_op_text(ChangeOp op);
// Exactly one of the six lower-case words; anything else has no value.
std::optional<ChangeOp> parse_change_op(std::string_view text);

struct ApiChange {
    int64_t seq = 0;
    ChangeOp op = ChangeOp::Create;
    ApiNode node;
    std::optional<Uuid> device_id; // missing and null both mean none

    static constexpr std::string_view record_name = "struct ApiChange";
    static Result<ApiChange> from_json(Json const& value);
};

// One page of the feed. One bad change fails the page.
struct ApiChangePage {
    std::vector<ApiChange> changes;
    int64_t cursor = 0;   // the cursor for the next request
    bool has_more = false;

    static constexpr std::string_view record_name = "struct ApiChangePage";
    static Result<ApiChangePage> from_json(Json const& value);
};

// Answer of the long poll.
struct ApiWait {
    bool changed = false;
    int64_t cursor = 0;

    static constexpr std::string_view record_name = "struct ApiWait";
    static Result<ApiWait> from_json(Json const& value);

    friend bool operator==(ApiWait const&, ApiWait const&) = default;
};

struct ApiConflictCopy {
    Uuid id;

    static constexpr std::string_view record_name = "struct ApiConflictCopy";
    static Result<ApiConflictCopy> from_json(Json const& value);
};

struct ApiConflict {
    Uuid original_id;
    ApiConflictCopy copy;

    static constexpr std::string_view record_name = "struct ApiConflict";
    static Result<ApiConflict> from_json(Json const& value);
};

struct ApiConflictList {
    std::vector<ApiConflict> items;

    static constexpr std::string_view record_name = "struct ApiConflictList";
    static Result<ApiConflictList> from_json(Json const& value);
};

// One change as list_changes returns it.
struct RemoteChange {
    int64_t seq = 0;
    ChangeOp op = ChangeOp::Create;
    std::optional<Uuid> device_id;
    RemoteNode node;

    friend bool operator==(RemoteChange const&, RemoteChange const&) = default;
};

struct RemoteChangePage {
    std::vector<RemoteChange> changes;
    int64_t cursor = 0;
    bool has_more = false;
};

// (source node id, conflict copy id).
using ConflictPair = std::pair<Uuid, Uuid>;

RemoteChangePage remote_change_page_from_api(ApiChangePage page);

}
