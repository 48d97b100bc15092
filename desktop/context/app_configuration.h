#pragma once

// What the host needs to know about the application before any window exists, fixed when the
// program is built: its identity, its one window, the page's security policy, the bundle's icon
// list, the settings of the deep-link and update facilities, and where the web client is built
// and served from during development. Nothing in it changes while the program runs.

#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"
#include "desktop/context/build_settings.h"
#include "desktop/updater/semantic_version.h"

namespace drive {

struct AppIdentity {
    std::string product_name; // also the window title and the package's name
    std::string version_text;
    SemanticVersion version;
    std::string identifier;
};

// Sizes are logical pixels. Settings not listed keep the host's defaults.
struct WindowConfiguration {
    std::string label;
    std::string page; // a path in the application's own origin
    std::string title;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    bool visible = true; // at creation; the shell shows the window itself
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool centered = false;
    bool file_drops = true;
    bool zoom_hot_keys = false;
};

// Settings of the facilities that do not run with their own defaults, each one JSON object
// under the facility's identifier. Objects keep their keys in byte order.
struct PluginSettings {
    Json deep_link; // "deep-link"
    Json updater;   // "updater"

    // {"deep-link": …, "updater": …} as compact JSON.
    std::string text() const;
};

struct AppConfiguration {
    AppIdentity identity;
    std::vector<WindowConfiguration> windows; // exactly one, "main"
    // The page's Content-Security-Policy, before the host appends the script hashes of a page.
    std::string security_policy;
    std::string development_url; // the development server, parsed and written back
    std::string web_files_folder; // the built web files, relative to the native folder
    std::vector<std::string> bundle_icons;
    PluginSettings plugins;
    // The office-document host, the one origin the page may frame; also in the policy.
    std::string office_origin;
    // The block gateway host; forms post to it (archives).
    std::string gateway_origin;
};

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view url_scheme_name = "tarvik-drive";

// The policy's fourteen directives in order, each its name and its sources separated by single
// spaces, joined by "; ". Fails when one of the hosts is not an http(s) origin.
Result<std::string> security_policy_text(BuildSettings const& settings);

// "deep-link": the application's one URL scheme; "updater": insecure transport left to the
// program's own address rule, the update public key and the passive install mode.
PluginSettings plugin_settings(std::string_view update_key);

// The configuration of this program, built from `settings`. Fails when a host or the development
// address does not parse.
Result<AppConfiguration> app_configuration(BuildSettings const& settings);

}
