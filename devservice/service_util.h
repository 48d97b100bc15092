#pragma once

// Helpers shared by the service's source files; not part of its interface.

#include <string>
#include <string_view>
#include <unordered_map>

#include "devservice/wire.h"

namespace drive::dev {

inline Outcome<Json> parse_body(std::string_view body)
{
    auto json = parse_json(body);
    if (!json)
        return refuse(problem(400, "bad_request", json.error().message()));
    return std::move(*json);
}

inline Reply bad_request(CoreError const& error) { return problem(400, "bad_request", error.message()); }

// Unwraps a field read, turning a malformed field into a 400 answer.
template<typename T>
Outcome<T> field(Result<T> value)
{
    if (!value)
        return refuse(bad_request(value.error()));
    return std::move(*value);
}

// Writes the overrides stored under `key` over a record's members (dev_set_flags).
inline void apply_overrides(OrderedJson& record, std::unordered_map<std::string, OrderedJson> const& overrides, std::string const& key)
{
    auto found = overrides.find(key);
    if (found == overrides.end())
        return;
    for (auto const& [name, value] : found->second.items())
        record[name] = value;
}

// Runs a body that answers with Outcome<Reply> and folds a refusal into the answer.
template<typename Body>
Reply answer(Body&& body)
{
    Outcome<Reply> outcome = body();
    return outcome ? std::move(*outcome) : std::move(outcome.error());
}

}
