/*
 * Fills the host's record step by step, where an error ends the call at once and hands back no
 * partial record. The icon is the exception: a missing or undecodable one goes to warn and the
 * build goes on.
 */
#include "desktop/context/generated_context.h"

#include <cstdio>

namespace drive {

Result<GeneratedContext> generate_context(std::shared_ptr<WebFiles const> files, ContextSettings const& settings)
{
    auto warn = settings.warn ? settings.warn : [](std::string const& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // The icon step reads through this pointer, so null has to be refused first.
    if (!files)
        return fail(CoreError::invalid_value("no web files"));
    GeneratedContext context;
    // 1 to 6.
    context.configuration = TRY(app_configuration(settings.build));
    // 7.
    context.files = std::move(files);
    // 8: there is no icon resource on this platform; the page's own brand mark serves.
    if (auto bytes = context.files->file(window_icon_path); !bytes) {
        warn("tarvik-drive: the window icon could not be loaded: no file " + std::string(window_icon_path));
    } else if (auto icon = decode_window_icon(*bytes); !icon) {
        warn("tarvik-drive: the window icon could not be loaded: " + icon.error().to_string());
    } else {
        context.default_window_icon = std::move(*icon);
    }
    // 9.
    auto const& identity = context.configuration.identity;
    // The text comes from the configuration stored above, so this step must stay after
    // app_configuration.
    auto version = parse_semantic_version(identity.version_text);
    if (!version)
        return fail(CoreError::invalid_value("the package version does not parse: " + identity.version_text));
    context.package = PackageIdentity { identity.product_name, *version, "", "", "rezor-uvurude" };
    // 10.
    context.access = TRY(host_access_tables());
    // 11.
    return context;
}

}
