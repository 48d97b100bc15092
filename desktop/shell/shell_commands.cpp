/*
 * Each command here runs in the same three steps: pick its arguments out of the JSON object, call
 * the shell function that does the work, and write the result as JSON text. The helpers in the
 * unnamed namespace build the argument errors, and a command returns at the first one, before it
 * has called anything that changes state. The two app commands take no arguments and only report
 * the facts they are given, plus the channel and the launch state.
 */
#include "desktop/shell/shell_commands.h"

#include "desktop/shell/deep_links.h"
#include "desktop/shell/tray.h"
#include "desktop/sync/text.h"

namespace drive {

namespace {

std::string invalid_argument(std::string_view command, std::string_view key, std::string const& why)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + why;
}

// The argument `key`, which must be present and not null.
std::expected<Json const*, std::string> argument(std::string_view command, Json const& arguments, std::string_view key)
{
    // Checked first so that a list or a bare text is reported as such and not as a missing key.
    if (!arguments.is_object())
        return std::unexpected(invalid_argument(command, key, "the arguments are not an object"));
    auto found = arguments.find(std::string(key));
    if (found == arguments.end() || found->is_null())
        return std::unexpected(invalid_argument(command, key, "missing required key " + std::string(key)));
    // Points into `arguments`, so it is good only while the caller's object lives unchanged.
    return &*found;
}

std::expected<std::string, std::string> text_argument(std::string_view command, Json const& arguments, std::string_view key)
{
    auto value = argument(command, arguments, key);
    if (!value)
        return std::unexpected(value.error());
    // `value` holds a pointer: one `*` gives the pointer, the second the JSON value itself.
    if (!(*value)->is_string())
        return std::unexpected(invalid_argument(command, key, "invalid type: " + std::string(json_type_name(**value)) + ", expected a string"));
    return (*value)->get<std::string>();
}

std::string boolean_text(bool value)
{
    // Both words are complete JSON texts, so they can be the reply without write_json.
    return value ? "true" : "false";
}

}

CommandReply tray_set_labels_command(AppHost& host, ShellServices& services, NotificationState& notifications, Json const& arguments)
{
    auto value = argument("tray_set_labels", arguments, "labels");
    if (!value)
        return std::unexpected(value.error());
    // The whole record is read before any of it is applied: one bad label refuses the call and the
    // old labels stay.
    auto labels = read_tray_labels(**value);
    if (!labels)
        return std::unexpected(invalid_argument("tray_set_labels", "labels", labels.error().message()));
    tray_set_labels(host, services, notifications, std::move(*labels));
    return "null";
}

CommandReply notification_show_command(AppHost& host, ShellServices& services, NotificationState& notifications, Json const& arguments)
{
    // The order of reading decides which error is reported: `{}` lacks all three and is refused
    // for `id`.
    auto id = text_argument("notification_show", arguments, "id");
    if (!id)
        return std::unexpected(id.error());
    auto title = text_argument("notification_show", arguments, "title");
    if (!title)
        return std::unexpected(title.error());
    auto body = text_argument("notification_show", arguments, "body");
    if (!body)
        return std::unexpected(body.error());
    // False is an ordinary reply, not a rejection: a second call with the same id answers it.
    return boolean_text(notification_show(host, services, notifications, *id, *title, *body));
}

CommandReply launch_at_login_set_command(LaunchControl& control, Preferences& preferences, Json const& arguments)
{
    auto value = argument("launch_at_login_set", arguments, "enabled");
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(invalid_argument("launch_at_login_set", "enabled", "invalid type: " + std::string(json_type_name(**value)) + ", expected a boolean"));
    // The reply is the state this call gives back, not an echo of the argument.
    auto enabled = set_launch_at_login(control, preferences, (*value)->get<bool>());
    if (!enabled)
        return std::unexpected(launch_error_text(enabled.error()));
    return boolean_text(*enabled);
}

CommandReply deep_link_take_command(AppHost& host)
{
    return deep_link_take(host);
}

CommandReply app_info_command(AppFacts const& facts)
{
    // The keys are written in the order they are assigned, so moving a line changes the reply
    // text.
    OrderedJson json = OrderedJson::object();
    json["coreVersion"] = "0.1.0";
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry: a byte 0xff comes
    // out as U+FFFD.
    json["dataDir"] = lossy_utf8(facts.data_dir.string());
    json["syncFolder"] = lossy_utf8(facts.sync_folder.string());
    return write_json(json);
}

CommandReply app_about_command(AppFacts const& facts, Preferences const& preferences, LaunchControl& control)
{
    auto launch = control.is_enabled();
    OrderedJson json = OrderedJson::object();
    json["version"] = facts.version;
    json["channel"] = std::string(channel_name(preferences_snapshot(preferences).channel));
    json["sessionStorage"] = facts.session_storage;
    // A failed query becomes null and the other fields are still answered. Both branches are
    // spelled as OrderedJson because the conditional needs one common type.
    json["launchAtLogin"] = launch ? OrderedJson(*launch) : OrderedJson(nullptr);
    json["updatesEnabled"] = facts.updates_enabled;
    json["selfUpdating"] = true;
    return write_json(json);
}

}
