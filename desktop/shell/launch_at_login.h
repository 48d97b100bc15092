#pragma once

#include <functional>
#include <string>

#include "core/util/result.h"
#include "desktop/platform/host/app_host.h"
#include "desktop/shell/preferences.h"

namespace drive {

// How the shell drives launch at login. Errors carry the facility's text as their message.
class LaunchControl {
public:
    virtual ~LaunchControl() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<void> set_enabled(bool enabled) = 0;
};

// Launch at login through the host's facility.
class HostLaunchControl final : public LaunchControl {
public:
    explicit HostLaunchControl(AppHost& host)
        : m_host(host)
    {
    }
    Result<bool> is_enabled() override { return m_host.launch_at_login_enabled(); }
    Result<void> set_enabled(bool enabled) override { return m_host.set_launch_at_login(enabled); }

private:
    AppHost& m_host;
};

// The text of a facility error as the user reads it.
std::string launch_error_text(CoreError const& error);

// Once per installation, at the first start where it works, switches launch at login on and
// records that it did; later starts leave the user's choice alone. Failures go to `warn` as
// "launch at login: <error>" (by default standard error) and never stop start-up.
void apply_launch_at_login(LaunchControl& control, Preferences& preferences, std::function<void(std::string const& line)> warn = {});

// The body of "launch_at_login_set": switches it, records that the user chose, and answers the
// state read back. The error's message is the facility's text.
Result<bool> set_launch_at_login(LaunchControl& control, Preferences& preferences, bool enabled);

}
