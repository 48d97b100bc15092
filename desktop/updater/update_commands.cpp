/*
 * Adapts the four commands and the update-required hook to calls on Updater. Status is read and
 * answered directly, while check and install only start background work and return. A channel
 * change passes through the argument reader first, so the updater is reached only with a parsed
 * channel.
 */
#include "desktop/updater/update_commands.h"

namespace drive {

std::string update_status_command(Updater& updater) { return updater.status().to_json(); }

void update_check_command(Updater& updater) { updater.check_in_background(); }

void update_install_command(Updater& updater) { updater.install_in_background(); }

Result<Channel> update_set_channel_args(Json const& arguments)
{
    auto invalid = [](std::string const& why) {
        return CoreError::invalid_value("invalid args `channel` for command `update_set_channel`: " + why);
    };
    if (!arguments.is_object())
        return fail(invalid("the arguments are not an object"));
    auto it = arguments.find("channel");
    // Must precede the string test, or an explicit null would be reported as a wrong type instead
    // of a missing key.
    if (it == arguments.end() || it->is_null())
        return fail(invalid("missing required key channel"));
    if (!it->is_string())
        return fail(invalid("expected \"stable\" or \"beta\", found " + std::string(json_type_name(*it))));
    auto channel = parse_channel(it->get<std::string>());
    if (!channel)
        return fail(invalid("unknown variant `" + it->get<std::string>() + "`, expected `stable` or `beta`"));
    return *channel;
}

Result<void> update_set_channel_command(Updater& updater, Json const& arguments)
{
    auto channel = TRY(update_set_channel_args(arguments));
    updater.set_channel(channel);
    return {};
}

std::function<void()> update_required_hook(std::weak_ptr<Updater> updater)
{
    return [updater = std::move(updater)] {
        // The locked pointer keeps the updater alive until the call returns.
        if (auto alive = updater.lock())
            alive->check_in_background();
    };
}

}
