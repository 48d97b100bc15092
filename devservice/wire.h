#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/node.h"
#include "core/util/json.h"
#include "core/util/uuid.h"

namespace drive::dev {

// A body sent piece by piece for as long as it lasts (an event stream). `next` blocks until
// there is something to send and answers nothing at the end; the HTTP layer calls it from the
// request's own thread, and drops the stream (ending its life) once the client has gone.
class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    virtual std::optional<std::string> next() = 0;
};

// One answer of the service: status, body and its media type. Built from a CoreError it is the
// 500 problem answer, so internal failures can travel through TRY like any refusal.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers; // besides Content-Type
    // When set, the body is this stream's pieces instead of `body`, sent chunked.
    std::shared_ptr<ReplyStream> stream;

    Reply() = default;
    Reply(int status, std::string body, std::string content_type = "application/json")
        : status(status)
        , body(std::move(body))
        , content_type(std::move(content_type))
    {
    }
    Reply(CoreError const& error); // NOLINT: implicit on purpose, see above
};

// A value, or the answer that refuses the request.
template<typename T>
using Outcome = std::expected<T, Reply>;

inline std::unexpected<Reply> refuse(Reply reply) { return std::unexpected(std::move(reply)); }

}

// Lets TRY unwrap an Outcome as it unwraps a Result.
namespace drive::detail {
template<typename T>
T release_value(std::expected<T, dev::Reply>&& outcome) { return std::move(*outcome); }
inline void release_value(std::expected<void, dev::Reply>&&) { }
}

namespace drive::dev {

// {"code", "detail", "current"?}: the service's error body. An empty code takes the status's default.
Reply problem(int status, std::string_view code, std::string_view detail = {},
    std::optional<OrderedJson> current = std::nullopt);
// A problem answer whose body is `body` as given (a JSON object; "code" and "detail" are the
// caller's to set). A numeric "retryAfter" in it is also sent as the Retry-After header.
Reply problem_body(int status, OrderedJson body);
// A refusal that names how long to wait: "retryAfter" in the body and the Retry-After header,
// in whole seconds (at least 1, so a client never retries at once).
Reply wait_problem(int status, std::string_view code, std::string_view detail, int64_t retry_after_seconds);
Reply json_reply(int status, OrderedJson const& value);
Reply empty_reply(int status = 204);

// RFC 3339 in UTC with milliseconds: "2024-03-01T12:34:56.789Z".
std::string format_timestamp(int64_t milliseconds);

// One node as the service keeps it, with its current revision when it has one.
struct NodeRow {
    Uuid id;
    Uuid namespace_id;
    std::optional<Uuid> parent_id;
    NodeKind kind = NodeKind::File;
    std::string name;
    int64_t version = 0;
    std::optional<Uuid> revision_id;
    std::optional<int64_t> trashed_at;
    std::optional<Uuid> trash_root;
    int64_t updated_at = 0;
    // Of the current revision; meaningful only with revision_id.
    int64_t size = 0;
    std::string content_hash;
    std::string mime_type;
    int64_t revision_created_at = 0;
};

// The node's wire record: id, parentId, kind, name, version, revision, trashedAt, updatedAt.
OrderedJson node_json(NodeRow const& node);

// Decimal integers of query strings; nothing but an optional "-" and digits, within range.
std::optional<int64_t> parse_int64(std::string_view text);

}
