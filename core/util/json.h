#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace drive {

using Json = nlohmann::json;                // what the strict reader produces
using OrderedJson = nlohmann::ordered_json; // what writers build: keys stay in declared order

// Arrays and objects nest at most this deep; deeper input fails while it is being read,
// before anything recursive touches it.
inline constexpr size_t max_json_depth = 127;

// Reads exactly one JSON value. Fails with Serialization when the text is not JSON, when an
// object holds a key twice (at any depth), when nesting passes max_json_depth, or when anything
// but spaces, tabs, line feeds and carriage returns follows the value.
// Integers keep their exact value: positive ones are unsigned, negative ones signed, and
// anything with a fraction or an exponent is a floating-point number.
Result<Json> parse_json(std::string_view text);

// Compact JSON (no whitespace), keys in the order they were added. Text that is not valid UTF-8
// is written with U+FFFD in place of the bad bytes rather than failing.
std::string write_json(OrderedJson const& value);

// Reads the fields of one JSON object by the core's rules: keys match exactly, unknown keys are
// skipped, a missing optional key and null both mean absent, a missing required key or null in
// its place fails with Serialization.
class JsonFields {
public:
    // Fails unless `value` is an object. `record` names the record in messages.
    static Result<JsonFields> of(Json const& value, std::string_view record);

    // Null when the key is missing or null.
    Json const* optional(std::string_view key) const;
    Result<Json const*> required(std::string_view key) const;

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<int64_t> int64(std::string_view key) const;
    Result<std::optional<int64_t>> optional_int64(std::string_view key) const;
    Result<uint64_t> uint64(std::string_view key) const;
    Result<std::optional<uint64_t>> optional_uint64(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;

    Json const& object() const { return *m_object; }
    std::string_view record() const { return m_record; }

    // A Serialization error naming this record and the key.
    CoreError error(std::string_view key, std::string_view problem) const;

private:
    JsonFields(Json const& object, std::string_view record)
        : m_object(&object)
        , m_record(record)
    {
    }

    Json const* m_object;
    std::string m_record;
};

// Typed reads of single values; `what` names the value in messages.
Result<std::string> json_string(Json const& value, std::string_view what);
Result<int64_t> json_int64(Json const& value, std::string_view what);
Result<uint64_t> json_uint64(Json const& value, std::string_view what);
Result<bool> json_bool(Json const& value, std::string_view what);

// "null", "a string", "an integer", ... for messages.
std::string_view json_type_name(Json const& value);

}
