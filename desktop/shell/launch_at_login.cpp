/*
 * Switches launch at login on by default at a first start and applies the user's own choice later,
 * both through LaunchControl, with one flag in the preferences telling whether the default is
 * already settled.
 */
#include "desktop/shell/launch_at_login.h"

#include <iostream>

namespace drive {

std::string launch_error_text(CoreError const& error)
{
    return error.message().empty() ? error.to_string() : error.message();
}

void apply_launch_at_login(LaunchControl& control, Preferences& preferences, std::function<void(std::string const&)> warn)
{
    if (!warn)
        warn = [](std::string const& line) { std::cerr << line << '\n'; };
    if (!preferences_snapshot(preferences).launch_at_login_defaulted) {
        if (auto set = control.set_enabled(true); !set) {
            warn("launch at login: " + launch_error_text(set.error()));
            // The flag stays unset, so the next start tries again.
            return;
        }
        preferences_set_launch_defaulted(preferences);
    }
    if (auto enabled = control.is_enabled(); !enabled)
        warn("launch at login: " + launch_error_text(enabled.error()));
}

Result<bool> set_launch_at_login(LaunchControl& control, Preferences& preferences, bool enabled)
{
    TRY(control.set_enabled(enabled));
    // Recorded for false as well, or the next start would switch it back on.
    preferences_set_launch_defaulted(preferences);
    return control.is_enabled();
}

}
