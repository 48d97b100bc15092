/*
 * Reads single fields of a JSON record into plain values or content hashes. The defaulted readers
 * look the key up themselves, so that a missing key gives the default while a null goes on to the
 * typed reader and fails there; the hash field reader instead relies on JsonFields::required.
 * Failures take their wording from field_name, which ties a message to one key of one record.
 */
#include "core/api/wire.h"

#include "core/model/node.h"

namespace drive {

std::string field_name(JsonFields const& fields, std::string_view key)
{
    return "`" + std::string(key) + "` in " + std::string(fields.record());
}

namespace {
// The value of a key that is present (null included), or null when the key is missing.
Json const* present(JsonFields const& fields, std::string_view key)
{
    auto it = fields.object().find(key);
    return it == fields.object().end() ? nullptr : &*it;
}
}

Result<std::string> defaulted_string(JsonFields const& fields, std::string_view key)
{
    auto const* value = present(fields, key);
    if (!value)
        return std::string();
    return json_string(*value, field_name(fields, key));
}

Result<int64_t> defaulted_int64(JsonFields const& fields, std::string_view key)
{
    auto const* value = present(fields, key);
    if (!value)
        return int64_t { 0 };
    return json_int64(*value, field_name(fields, key));
}

Result<bool> defaulted_bool(JsonFields const& fields, std::string_view key)
{
    auto const* value = present(fields, key);
    if (!value)
        return false;
    return json_bool(*value, field_name(fields, key));
}

Result<ContentHash> content_hash_value(Json const& value, std::string_view what)
{
    auto hash = content_hash_from_json(value, what);
    // Only messages starting with "invalid hash" are rebuilt, with the field name in brackets
    // after them. Other errors pass through unchanged, so rewording that prefix where it is
    // produced would drop the field name here.
    if (!hash && hash.error().message().starts_with("invalid hash"))
        return fail(CoreError::serialization(hash.error().message() + " (" + std::string(what) + ")"));
    return hash;
}

Result<ContentHash> content_hash_field(JsonFields const& fields, std::string_view key)
{
    return content_hash_value(*TRY(fields.required(key)), field_name(fields, key));
}

}
