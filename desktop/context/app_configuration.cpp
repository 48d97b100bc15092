/*
 * Joins the program's constants and the build settings into one AppConfiguration. The hosts pass
 * through web_origin before they enter the policy or the origin fields, and the first value that
 * does not parse ends the work with an error, so a caller gets a complete configuration or none.
 * security_policy_text and plugin_settings each supply one part and can also be called alone.
 */
#include "desktop/context/app_configuration.h"

#include "desktop/context/app_version.h"

namespace drive {

namespace {

constexpr std::string_view product_name = "Tarvik Drive";
constexpr std::string_view identifier = "com.velmora.drive";
constexpr std::string_view development_address = "http://localhost:1420/";
// The host's local IPC origin; this host carries calls over the web view's message handler, but
// the policy keeps the source so that the page's own rules stay those of every build.
constexpr std::string_view ipc_origin = "http://ipc.localhost";

// A source must hold no space and no ';', since those separate sources and directives in the
// finished policy.
std::string directive(std::string_view name, std::vector<std::string> const& sources)
{
    std::string text(name);
    for (auto const& source : sources)
        text += " " + source;
    return text;
}

}

std::string PluginSettings::text() const
{
    Json all = Json::object();
    all["deep-link"] = deep_link;
    all["updater"] = updater;
    return all.dump();
}

Result<std::string> security_policy_text(BuildSettings const& settings)
{
    std::string api = TRY(web_origin(settings.api_url));
    std::string gateway = TRY(web_origin(settings.gateway_url));
    std::string office = TRY(web_origin(settings.office_url));
    // A source counts only for the directive that lists it: the gateway stands under images,
    // connections, media and forms, the office host under frames and forms, and the API host under
    // connections alone. "default-src" is the fallback for kinds of load that have no directive of
    // their own.
    std::vector<std::string> directives {
        directive("default-src", { "'self'" }),
        directive("script-src", { "'self'", "'wasm-unsafe-eval'" }),
        directive("style-src", { "'self'", "'unsafe-inline'" }),
        directive("img-src", { "'self'", "data:", "blob:", gateway }),
        directive("font-src", { "'self'", "data:" }),
        directive("connect-src", { "'self'", api, gateway, "ipc:", std::string(ipc_origin) }),
        directive("media-src", { "'self'", "blob:", gateway }),
        directive("worker-src", { "'self'", "blob:" }),
        directive("manifest-src", { "'self'" }),
        directive("frame-src", { office }),
        directive("object-src", { "'none'" }),
        directive("base-uri", { "'self'" }),
        directive("form-action", { "'self'", gateway, office }),
        directive("frame-ancestors", { "'none'" }),
    };
    std::string policy;
    for (auto const& text : directives) {
        if (!policy.empty())
            policy += "; ";
        policy += text;
    }
    return policy;
}

PluginSettings plugin_settings(std::string_view update_key)
{
    PluginSettings settings;
    // Gives {"desktop":{"schemes":["tarvik-drive"]}}: the schemes are a list even when there is
    // one.
    settings.deep_link = Json { { "desktop", Json { { "schemes", Json::array({ std::string(url_scheme_name) }) } } } };
    settings.updater = Json {
        { "dangerousInsecureTransportProtocol", true },
        { "pubkey", std::string(update_key) },
        { "windows", Json { { "installMode", "passive" } } },
    };
    return settings;
}

Result<AppConfiguration> app_configuration(BuildSettings const& settings)
{
    AppConfiguration configuration;
    // 1: the identity.
    auto version = parse_semantic_version(app_version_text);
    // The parsed version is dereferenced below, so a text that does not parse has to leave here.
    if (!version)
        return fail(CoreError::invalid_value("the program's version does not parse: " + std::string(app_version_text)));
    configuration.identity = AppIdentity { std::string(product_name), std::string(app_version_text), *version, std::string(identifier) };
    // 2: the window "main".
    WindowConfiguration window;
    window.label = std::string(main_window_label);
    // Written without a leading '/'; request_key turns it into "/index.html" all the same.
    window.page = "index.html";
    window.title = std::string(product_name);
    window.width = 1200;
    window.height = 800;
    window.min_width = 800;
    window.min_height = 560;
    // The struct's default is true, so without this line the window would be visible at creation.
    window.visible = false;
    configuration.windows.push_back(std::move(window));
    // 3: the security policy.
    configuration.security_policy = TRY(security_policy_text(settings));
    // The same call on the same setting as in security_policy_text, so this field matches the
    // source listed under "frame-src".
    configuration.office_origin = TRY(web_origin(settings.office_url));
    configuration.gateway_origin = TRY(web_origin(settings.gateway_url));
    // 4: the development server and the built files.
    auto development = web_origin(development_address);
    // Checked without TRY, so the error can name the address that failed.
    if (!development)
        return fail(CoreError::invalid_value("the development server's address does not parse: " + std::string(development_address)));
    configuration.development_url = *development + "/";
    configuration.web_files_folder = "../dist";
    // 5: the icon list.
    configuration.bundle_icons = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    // 6: the facilities' settings.
    configuration.plugins = plugin_settings(settings.update_key);
    return configuration;
}

}
