#pragma once

// The one record the host is built from: the configuration, the web client's files, the package
// identity, the default window icon and the access tables. Built once per process, on a thread of
// its own before the application exists (run_app), and read-only afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/util/result.h"
#include "desktop/context/access_tables.h"
#include "desktop/context/app_configuration.h"
#include "desktop/context/build_settings.h"
#include "desktop/context/web_files.h"
#include "desktop/context/window_icon.h"
#include "desktop/updater/semantic_version.h"

namespace drive {

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct GeneratedContext {
    AppConfiguration configuration;
    std::shared_ptr<WebFiles const> files;
    PackageIdentity package;
    // The window's icon; none when it could not be loaded (the window then has none).
    std::optional<RgbaImage> default_window_icon;
    AccessTables access;
};

// The file the window icon is read from.
inline constexpr std::string_view window_icon_path = "/brand/mark.png";

struct ContextSettings {
    BuildSettings build = built_in_build_settings();
    // One line (without its line feed) for a failure that does not stop the build: the window
    // icon. Standard error when unset.
    std::function<void(std::string const& line)> warn;
};

// Builds the record in order: identity, window, security policy, development server, icon
// list, facility settings, the files, the window icon, the package identity, the access tables.
// Fails when a value does not parse (a host of the build settings, a version): a program built
// so cannot start. An icon that cannot be loaded is only reported.
Result<GeneratedContext> generate_context(std::shared_ptr<WebFiles const> files, ContextSettings const& settings = {});

}
