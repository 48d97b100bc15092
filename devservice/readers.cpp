/*
 * Turns request bodies, ids and paging parameters into typed values, or into a refusal that
 * already holds the HTTP reply. BodyFields::read parses a body once, and its getters then pick out
 * single fields. Their parsing errors all pass through bad_request_of and become 400 answers,
 * while ids and page parameters choose their own status and text.
 */
#include "devservice/readers.h"

namespace drive::dev {

namespace {

Reply bad_request_of(CoreError const& error) { return problem(400, "bad_request", error.message()); }

// Carries a core result over to an HTTP outcome: the value is moved out, and an error becomes a
// 400 with the error's own message.
template<typename T>
Outcome<T> or_bad_request(Result<T> value)
{
    if (!value)
        return refuse(bad_request_of(value.error()));
    return std::move(*value);
}

}

Outcome<BodyFields> BodyFields::read(std::string_view body, std::string_view record)
{
    // Checked before parsing, so an oversized body costs no parsing work. A body of exactly
    // max_json_body bytes is still accepted.
    if (body.size() > max_json_body)
        return refuse(problem(413, "payload_too_large", "the " + std::string(record) + " body is larger than 1 MiB"));
    auto json = parse_json(body);
    if (!json)
        return refuse(bad_request_of(json.error()));
    // The fields are built from the Json on the heap, which keeps its address when the pointer is
    // moved into the BodyFields, so the two travel together.
    auto owned = std::make_unique<Json>(std::move(*json));
    auto fields = JsonFields::of(*owned, record);
    if (!fields)
        return refuse(bad_request_of(fields.error()));
    return BodyFields(std::move(owned), std::move(*fields));
}

Outcome<std::string> BodyFields::string(std::string_view key) const { return or_bad_request(m_fields.string(key)); }

Outcome<std::optional<std::string>> BodyFields::optional_string(std::string_view key) const
{
    return or_bad_request(m_fields.optional_string(key));
}

Outcome<int64_t> BodyFields::int64(std::string_view key) const { return or_bad_request(m_fields.int64(key)); }

Outcome<std::optional<int64_t>> BodyFields::optional_int64(std::string_view key) const
{
    return or_bad_request(m_fields.optional_int64(key));
}

Outcome<bool> BodyFields::boolean(std::string_view key) const { return or_bad_request(m_fields.boolean(key)); }

Outcome<std::optional<bool>> BodyFields::optional_boolean(std::string_view key) const
{
    return or_bad_request(m_fields.optional_boolean(key));
}

// For a value that has the right type but that the caller rejects; it gives the same kind of 400
// as the getters do.
Reply BodyFields::refusal(std::string_view key, std::string_view problem_text) const
{
    return bad_request_of(m_fields.error(key, problem_text));
}

Outcome<Uuid> read_id(std::string_view text, std::string_view what)
{
    // Text that is not an id at all is answered as a missing item, with 404 rather than 400.
    auto id = parse_id(text);
    if (!id)
        return refuse(problem(404, "not_found", "no such " + std::string(what)));
    return *id;
}

Outcome<PageRequest> read_page(std::optional<std::string> const& limit, std::optional<std::string> const& token,
    int64_t fallback, int64_t maximum)
{
    PageRequest page;
    page.limit = fallback;
    if (limit) {
        // Text that is not a number, zero and negative values are refused, but a value that is too
        // large is only lowered: with a maximum of 100, a limit of 500 gives 100. The fallback is
        // used as given.
        auto value = parse_int64(*limit);
        if (!value || *value < 1)
            return refuse(problem(400, "bad_request", "limit must be a positive integer"));
        page.limit = std::min(*value, maximum);
    }
    if (token) {
        auto id = parse_id(*token);
        if (!id)
            return refuse(problem(400, "bad_request", "page token is not valid"));
        // Stores the parsed id written out again, not the client's own spelling of it.
        page.after = id->to_string();
    }
    return page;
}

}
