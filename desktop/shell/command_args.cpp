/*
 * Turns the JSON body of one web-client call into typed values or error texts. The constructor
 * parses the body once and keeps either the object or the reason there is none. The typed readers
 * then go through find(), which tells an unreadable body, an absent value and a present value
 * apart. required() makes absence an error, while the optional readers make it an empty optional.
 * Nothing changes after construction, so keys may be read in any order and more than once.
 */
#include "desktop/shell/command_args.h"

namespace drive {

// Kept outside the class so that required(), record() and the state lookups can build the same
// text without the private invalid(). A drop_read call without its id gives: invalid args `id` for
// command `drop_read`: missing required key id.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string unregistered_state_text(std::string_view command, std::string_view key)
{
    return invalid_argument_text(command, key, "the state is not registered yet");
}

// Reports no failure itself. Each early return sets m_body_problem and leaves m_arguments empty,
// and the last line does the opposite, so exactly one of the two is filled. The readers rely on
// that when they quote m_body_problem.
CommandArgs::CommandArgs(HostCall const& call)
    : m_command(call.name)
{
    if (call.body_kind == HostCall::BodyKind::Raw) {
        m_body_problem = "the call carries raw bytes, not JSON arguments";
        return;
    }
    // An empty body counts as {}, so a command without parameters can be called with no body, and
    // a required key is then reported as missing rather than as bad JSON.
    auto parsed = parse_json(call.body.empty() ? std::string_view("{}") : std::string_view(call.body));
    if (!parsed) {
        m_body_problem = "the arguments are not JSON";
        return;
    }
    if (!parsed->is_object()) {
        m_body_problem = "the arguments are not an object";
        return;
    }
    // Stored only after the object check, because find() looks up by key without testing the type
    // again.
    m_arguments = std::move(*parsed);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view why) const
{
    return invalid_argument_text(m_command, key, why);
}

std::string CommandArgs::wrong_type(std::string_view key, Json const& value, std::string_view expected) const
{
    return invalid(key, "invalid type: " + std::string(json_type_name(value)) + ", expected " + std::string(expected));
}

// Has three outcomes: an error when there is no object, a null pointer as a successful "absent",
// and a pointer to the value. The pointer leads into m_arguments, so it must not outlive this
// CommandArgs; the typed readers copy the value out before returning.
ArgResult<Json const*> CommandArgs::find(std::string_view key) const
{
    if (!m_arguments)
        return std::unexpected(invalid(key, m_body_problem));
    auto found = m_arguments->find(std::string(key));
    // The end test must come first, since the end iterator can't be dereferenced for is_null().
    if (found == m_arguments->end() || found->is_null())
        return nullptr;
    return &*found;
}

ArgResult<Json const*> CommandArgs::object(std::string_view first_key) const
{
    // The body problem isn't tied to a key, but the error text needs one, so the caller passes the
    // key it would have read first.
    if (!m_arguments)
        return std::unexpected(invalid(first_key, m_body_problem));
    return &*m_arguments;
}

namespace {

// The required value under `key`.
template<typename Self>
ArgResult<Json const*> required(Self const& self, std::string_view key, ArgResult<Json const*> found)
{
    if (!found)
        return found;
    // The outer value is present here but the pointer inside it may be null. That covers a JSON
    // null too, so {"id": null} is reported as a missing key and not as a wrong type.
    if (!*found)
        return std::unexpected(invalid_argument_text(self.command(), key, "missing required key " + std::string(key)));
    return found;
}

}

// An empty string is a valid value here; only absence and other types are errors.
ArgResult<std::string> CommandArgs::text(std::string_view key) const
{
    auto value = required(*this, key, find(key));
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(wrong_type(key, **value, "a string"));
    return (*value)->get<std::string>();
}

// Nothing is converted: 1 and "true" are both rejected as wrong types.
ArgResult<bool> CommandArgs::boolean(std::string_view key) const
{
    auto value = required(*this, key, find(key));
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(wrong_type(key, **value, "a boolean"));
    return (*value)->get<bool>();
}

// Only absence gives the empty optional. A value of the wrong type is still an error, so a
// caller's mistake isn't taken for an omitted key.
ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<std::string>();
    if (!(*value)->is_string())
        return std::unexpected(wrong_type(key, **value, "a string"));
    return (*value)->get<std::string>();
}

ArgResult<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<bool>();
    if (!(*value)->is_boolean())
        return std::unexpected(wrong_type(key, **value, "a boolean"));
    return (*value)->get<bool>();
}

// Accepts integers that fit int64_t, split by how the parser stored them. Text, booleans and other
// types reach the last line.
ArgResult<std::optional<int64_t>> CommandArgs::optional_int64(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<int64_t>();
    Json const& number = **value;
    // is_number_integer() is true for unsigned numbers as well, so they are excluded here and
    // range-checked below. A value such as -5 returns from this branch.
    if (number.is_number_integer() && !number.is_number_unsigned())
        return number.get<int64_t>();
    if (number.is_number_unsigned()) {
        // The check comes before the cast, which would otherwise wrap to a negative number.
        // 9223372036854775807 passes, and 9223372036854775808 is rejected.
        if (number.get<uint64_t>() > uint64_t(INT64_MAX))
            return std::unexpected(invalid(key, "invalid value: integer `" + number.dump() + "`, expected i64"));
        return int64_t(number.get<uint64_t>());
    }
    // A whole number written with a fraction, such as 3.0, is stored as floating point and is
    // rejected too.
    if (number.is_number_float())
        return std::unexpected(invalid(key, "invalid type: floating point `" + number.dump() + "`, expected i64"));
    return std::unexpected(wrong_type(key, number, "i64"));
}

namespace {

// All or nothing: one item that isn't a string discards the whole list. An empty array gives an
// empty vector, which differs from the nullopt of a failure.
std::optional<std::vector<std::string>> strings_of(Json const& value)
{
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (auto const& item : value) {
        if (!item.is_string())
            return std::nullopt;
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

}

ArgResult<std::vector<std::string>> CommandArgs::texts(std::string_view key) const
{
    auto value = required(*this, key, find(key));
    if (!value)
        return std::unexpected(value.error());
    auto texts = strings_of(**value);
    // The error describes the whole value, so ["a", 1] is reported by the type of the array and
    // not by the type of its second item.
    if (!texts)
        return std::unexpected(wrong_type(key, **value, "a sequence of strings"));
    return std::move(*texts);
}

// Keeps three cases apart for the command: a missing key gives no list, [] gives an empty list,
// and anything but an array of strings is an error.
ArgResult<std::optional<std::vector<std::string>>> CommandArgs::optional_texts(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<std::vector<std::string>>();
    auto texts = strings_of(**value);
    if (!texts)
        return std::unexpected(wrong_type(key, **value, "a sequence of strings"));
    return std::optional<std::vector<std::string>>(std::move(*texts));
}

namespace {

// A record read by its own reader; its error's message follows the command and key.
template<typename T, typename Reader>
ArgResult<T> record(CommandArgs const& args, std::string_view key, ArgResult<Json const*> value, Reader const& reader)
{
    auto found = required(args, key, std::move(value));
    if (!found)
        return std::unexpected(found.error());
    // The reader sees only the value, so its error can't name the command or the key; both are
    // added below.
    auto read = reader(**found);
    if (!read)
        return std::unexpected(invalid_argument_text(args.command(), key, read.error().message()));
    return std::move(*read);
}

}

ArgResult<WebSession> CommandArgs::web_session(std::string_view key) const
{
    return record<WebSession>(*this, key, find(key), [](Json const& value) { return read_web_session(value); });
}

ArgResult<Limits> CommandArgs::limits(std::string_view key) const
{
    return record<Limits>(*this, key, find(key), [](Json const& value) { return limits_from_json(value); });
}

ArgResult<Switches> CommandArgs::switches(std::string_view key) const
{
    return record<Switches>(*this, key, find(key), [](Json const& value) { return switches_from_json(value); });
}

ArgResult<TrayLabels> CommandArgs::tray_labels(std::string_view key) const
{
    return record<TrayLabels>(*this, key, find(key), [](Json const& value) { return read_tray_labels(value); });
}

ArgResult<Channel> CommandArgs::channel(std::string_view key) const
{
    auto value = required(*this, key, find(key));
    if (!value)
        return std::unexpected(value.error());
    // A value that isn't text and a text that names no channel get different errors, though both
    // list the accepted names.
    if (!(*value)->is_string())
        return std::unexpected(wrong_type(key, **value, "`stable` or `beta`"));
    auto channel = parse_channel((*value)->get<std::string>());
    if (!channel)
        return std::unexpected(invalid(key, "unknown variant `" + (*value)->get<std::string>() + "`, expected `stable` or `beta`"));
    return *channel;
}

ArgResult<CacheKind> CommandArgs::cache_kind(std::string_view key) const
{
    auto value = required(*this, key, find(key));
    if (!value)
        return std::unexpected(value.error());
    // Shared by both errors below so that they list the same names. It must be kept in step with
    // what parse_cache_kind accepts.
    constexpr std::string_view expected = "one of `stores`, `unusedStores`, `statistics`, `keptFolders`, `webView`, `downloadedFiles`";
    if (!(*value)->is_string())
        return std::unexpected(wrong_type(key, **value, expected));
    auto kind = parse_cache_kind((*value)->get<std::string>());
    if (!kind)
        return std::unexpected(invalid(key, "unknown variant `" + (*value)->get<std::string>() + "`, expected " + std::string(expected)));
    return *kind;
}

}
