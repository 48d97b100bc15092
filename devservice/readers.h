#pragma once

// The readers every endpoint shares: a JSON request body, an id in the path, a page of a
// listing. Each answers a malformed input with the problem answer to send, so a handler reads
// with TRY and states only what is particular to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/uuid.h"
#include "devservice/wire.h"

namespace drive::dev {

// The largest JSON body an endpoint reads; the server refuses larger requests before any handler
// runs (16 MiB, for block uploads), this keeps a JSON parse of an account or control request small.
inline constexpr size_t max_json_body = 1024 * 1024;

// A request body that must be one JSON object, with typed reads of its members. Every failure
// is a 400 "bad_request" whose detail names the record and the member.
class BodyFields {
public:
    // Refuses a body that is not JSON, not an object, larger than max_json_body, or that repeats
    // a key. `record` names the body in messages ("sign-in").
    static Outcome<BodyFields> read(std::string_view body, std::string_view record);

    Outcome<std::string> string(std::string_view key) const;
    Outcome<std::optional<std::string>> optional_string(std::string_view key) const;
    Outcome<int64_t> int64(std::string_view key) const;
    Outcome<std::optional<int64_t>> optional_int64(std::string_view key) const;
    Outcome<bool> boolean(std::string_view key) const;
    Outcome<std::optional<bool>> optional_boolean(std::string_view key) const;
    // Null when the member is missing or null.
    Json const* optional(std::string_view key) const { return m_fields.optional(key); }
    // A 400 naming this record and `key`.
    Reply refusal(std::string_view key, std::string_view problem) const;

private:
    BodyFields(std::unique_ptr<Json> json, JsonFields fields)
        : m_json(std::move(json))
        , m_fields(std::move(fields))
    {
    }

    std::unique_ptr<Json> m_json; // owned here: m_fields points into it
    JsonFields m_fields;
};

// An id of the path or a body: a 404 "not_found" reading "no such <what>" unless it is a UUID,
// so that a wrong id, "." or ".." never reaches a query.
Outcome<Uuid> read_id(std::string_view text, std::string_view what);

// A page request of a listing that runs in id order: `limit` items after `after` (empty: from the
// start). The limit defaults to `fallback`, is cut to `maximum`, and must be a positive decimal;
// the page token is the id of the last item of the previous page.
struct PageRequest {
    int64_t limit = 0;
    std::string after;
};
Outcome<PageRequest> read_page(std::optional<std::string> const& limit, std::optional<std::string> const& token,
    int64_t fallback, int64_t maximum);

}
