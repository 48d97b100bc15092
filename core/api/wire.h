#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/content_hash.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// Readers shared by the service's answer records, on top of JsonFields. "Defaulted" keys may be
// missing (giving the default) but not null: null there fails like a wrong type.
Result<std::string> defaulted_string(JsonFields const& fields, std::string_view key);
Result<int64_t> defaulted_int64(JsonFields const& fields, std::string_view key);
Result<bool> defaulted_bool(JsonFields const& fields, std::string_view key);

// A content hash text; the message names the field as well as the text.
Result<ContentHash> content_hash_value(Json const& value, std::string_view what);
Result<ContentHash> content_hash_field(JsonFields const& fields, std::string_view key);

// "`key` in struct Record", the name of one field in messages.
std::string field_name(JsonFields const& fields, std::string_view key);

// Reads every element of a JSON array with `read` (Json const& -> Result<T>); the first element
// that fails fails the whole array.
template<typename T, typename Read>
Result<std::vector<T>> read_array(Json const& value, std::string_view what, Read read)
{
    if (!value.is_array())
        return fail(CoreError::serialization(
            "invalid type for " + std::string(what) + ": " + std::string(json_type_name(value)) + ", expected an array"));
    std::vector<T> items;
    items.reserve(value.size());
    for (auto const& element : value)
        items.push_back(TRY(read(element)));
    return items;
}

// A required array field (missing or null fails).
template<typename T, typename Read>
Result<std::vector<T>> array_field(JsonFields const& fields, std::string_view key, Read read)
{
    return read_array<T>(*TRY(fields.required(key)), field_name(fields, key), read);
}

}
