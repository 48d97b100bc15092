/*
 * Turns JSON text into a DOM under stricter rules than the library's own, and gives typed access
 * to the result with errors in place of exceptions. parse_json hands a builder to the library's
 * SAX parser, which calls it for each value, key and container edge; a callback returning false
 * stops the parse, and the first message recorded becomes the error. The json_* readers check a
 * value's kind before extracting it. JsonFields looks up a key in one object, settles missing and
 * null there, and passes what remains to those readers.
 */
#include "core/util/json.h"

#include <limits>
#include <set>
#include <vector>

namespace drive {

namespace {

// Builds a DOM from nlohmann's SAX events (its parser is iterative), refusing duplicate keys and
// excess depth as the events arrive, so hostile input never reaches recursive code.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, string_t const&) { return put(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(size_t)
    {
        if (!enter())
            return false;
        // One key set per open object, so {"a":{"a":1}} passes while a repeat within the same
        // braces fails. Arrays add none, which is why end_array must not pop one.
        m_keys.emplace_back();
        return open(Json::object());
    }
    bool key(string_t& key)
    {
        if (!m_keys.back().insert(key).second)
            return fail_with("duplicate key \"" + key + "\"");
        m_pending_key = std::move(key);
        return true;
    }
    bool end_object()
    {
        m_keys.pop_back();
        return close();
    }
    bool start_array(size_t)
    {
        if (!enter())
            return false;
        return open(Json::array());
    }
    bool end_array() { return close(); }

    bool parse_error(size_t position, std::string const&, nlohmann::detail::exception const& exception)
    {
        if (m_error.empty()) {
            m_error = exception.what();
            // nlohmann's message already names the position; keep a short form of it.
            auto colon = m_error.find("parse error");
            if (colon != std::string::npos)
                m_error = m_error.substr(colon);
            (void)position;
        }
        return false;
    }

    Json take() { return std::move(m_root); }
    std::string const& error() const { return m_error; }

private:
    bool fail_with(std::string message)
    {
        if (m_error.empty())
            m_error = std::move(message);
        return false;
    }

    bool enter()
    {
        // Tested before the container is added: with 126 open the 127th is let in, with 127 open
        // the 128th is refused.
        if (m_stack.size() >= max_json_depth)
            return fail_with("nesting deeper than " + std::to_string(max_json_depth) + " levels");
        return true;
    }

    // Stores the value in the innermost open container, or as the root, and returns its address
    // for open() to push. Those addresses stay good because only the innermost container grows:
    // when its array reallocates, the children that move are already closed, and no closed child
    // is on the stack.
    Json* place(Json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // key() has refused repeats by now, so this creates a new slot and never overwrites an
        // earlier value.
        auto& slot = parent[m_pending_key];
        slot = std::move(value);
        return &slot;
    }

    bool put(Json value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        m_stack.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    Json m_root;
    // Open containers from the root inwards, as pointers into m_root's tree; the builder must stay
    // where it is while any are open.
    std::vector<Json*> m_stack;
    std::vector<std::set<std::string>> m_keys;
    std::string m_pending_key;
    std::string m_error;
};

}

Result<Json> parse_json(std::string_view text)
{
    StrictBuilder builder;
    // strict=true makes the parser demand end of input after the value; nlohmann skips only
    // JSON whitespace (space, tab, line feed, carriage return) there.
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok)
        return fail(CoreError::serialization(builder.error().empty() ? "invalid JSON" : builder.error()));
    return builder.take();
}

std::string write_json(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string_view json_type_name(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    case Json::value_t::number_float:
        return "a floating-point number";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "an unsupported value";
    }
}

// Gives, for example, "invalid type for `n` in Thing: a string, expected an integer".
static CoreError wrong_type(Json const& value, std::string_view what, std::string_view expected)
{
    return CoreError::serialization(
        "invalid type for " + std::string(what) + ": " + std::string(json_type_name(value)) + ", expected " + std::string(expected));
}

Result<std::string> json_string(Json const& value, std::string_view what)
{
    if (!value.is_string())
        return fail(wrong_type(value, what, "a string"));
    return value.get_ref<std::string const&>();
}

Result<int64_t> json_int64(Json const& value, std::string_view what)
{
    // is_number_integer() is also true for unsigned values, so the second test is what singles out
    // the signed kind.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        auto unsigned_value = value.get<uint64_t>();
        // The bound must be checked before the cast: 9223372036854775808 is one past the largest
        // int64_t and would turn negative.
        if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return fail(CoreError::serialization("integer out of range for " + std::string(what) + ": " + std::to_string(unsigned_value)));
        return static_cast<int64_t>(unsigned_value);
    }
    return fail(wrong_type(value, what, "an integer"));
}

Result<uint64_t> json_uint64(Json const& value, std::string_view what)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    // What is left here is the signed kind, which the parser uses for numbers written with a minus
    // sign. It is reported as a range error, as -1 is an integer but not one this type can hold.
    if (value.is_number_integer())
        return fail(CoreError::serialization("integer out of range for " + std::string(what) + ": " + std::to_string(value.get<int64_t>())));
    return fail(wrong_type(value, what, "an unsigned integer"));
}

Result<bool> json_bool(Json const& value, std::string_view what)
{
    if (!value.is_boolean())
        return fail(wrong_type(value, what, "a boolean"));
    return value.get<bool>();
}

Result<JsonFields> JsonFields::of(Json const& value, std::string_view record)
{
    if (!value.is_object())
        return fail(wrong_type(value, record, "an object"));
    // Keeps a pointer to `value`, not a copy, so the Json must outlive the returned JsonFields;
    // the record name is copied.
    return JsonFields(value, record);
}

CoreError JsonFields::error(std::string_view key, std::string_view problem) const
{
    return CoreError::serialization(std::string(problem) + " `" + std::string(key) + "` in " + m_record);
}

Json const* JsonFields::optional(std::string_view key) const
{
    auto it = m_object->find(key);
    if (it == m_object->end() || it->is_null())
        return nullptr;
    return &*it;
}

Result<Json const*> JsonFields::required(std::string_view key) const
{
    auto it = m_object->find(key);
    if (it == m_object->end())
        return fail(error(key, "missing field"));
    if (it->is_null())
        return fail(error(key, "null for required field"));
    return &*it;
}

namespace {
// Builds the `what` for the typed readers, so that a wrong type names the field and record just as
// error() does for a missing one.
std::string field_name(JsonFields const& fields, std::string_view key)
{
    return "`" + std::string(key) + "` in " + std::string(fields.record());
}
}

Result<std::string> JsonFields::string(std::string_view key) const
{
    // TRY leaves this function with the error when the key is missing or null, so the dereference
    // only sees a real value.
    return json_string(*TRY(required(key)), field_name(*this, key));
}

Result<std::optional<std::string>> JsonFields::optional_string(std::string_view key) const
{
    auto const* value = optional(key);
    if (!value)
        return std::optional<std::string>();
    // A present value of the wrong type is an error here, not an absent one. TRY unwraps the
    // string and the return wraps it again as a filled optional.
    return TRY(json_string(*value, field_name(*this, key)));
}

Result<int64_t> JsonFields::int64(std::string_view key) const
{
    return json_int64(*TRY(required(key)), field_name(*this, key));
}

Result<std::optional<int64_t>> JsonFields::optional_int64(std::string_view key) const
{
    auto const* value = optional(key);
    if (!value)
        return std::optional<int64_t>();
    return TRY(json_int64(*value, field_name(*this, key)));
}

Result<uint64_t> JsonFields::uint64(std::string_view key) const
{
    return json_uint64(*TRY(required(key)), field_name(*this, key));
}

Result<std::optional<uint64_t>> JsonFields::optional_uint64(std::string_view key) const
{
    auto const* value = optional(key);
    if (!value)
        return std::optional<uint64_t>();
    // Range errors pass through as well: an optional field holding -1 fails instead of reading as
    // absent.
    return TRY(json_uint64(*value, field_name(*this, key)));
}

Result<bool> JsonFields::boolean(std::string_view key) const
{
    return json_bool(*TRY(required(key)), field_name(*this, key));
}

Result<std::optional<bool>> JsonFields::optional_boolean(std::string_view key) const
{
    auto const* value = optional(key);
    if (!value)
        return std::optional<bool>();
    return TRY(json_bool(*value, field_name(*this, key)));
}

}
