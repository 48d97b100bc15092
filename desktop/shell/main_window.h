#pragma once

#include <string_view>

#include "desktop/platform/host/app_host.h"

namespace drive {

// Brings the window "main" forward: restores it if minimised, shows it, focuses it. Each request
// is made even when an earlier one failed; failures are ignored, and so is a missing window.
void show_main_window(AppHost& host);

// show_main_window, then "app://navigate" with {"route": route}; a failed send is ignored.
void navigate(AppHost& host, std::string_view route);

}
