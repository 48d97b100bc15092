#include "desktop/context/build_settings.h"

#include <glib.h>

#include "desktop/platform/glib_handles.h"
#include "desktop/updater/built_in_update_key.h"

namespace drive {

BuildSettings built_in_build_settings()
{
    return BuildSettings { DRIVE_WEB_API_URL, DRIVE_WEB_GATEWAY_URL, DRIVE_WEB_OFFICE_URL, std::string(built_in_update_key()) };
}

Result<std::string> web_origin(std::string_view url)
{
    auto invalid = [url](std::string_view why) { return fail(CoreError::invalid_value("not a web host (" + std::string(why) + "): " + std::string(url))); };
    std::string text(url);
    if (text.find('\0') != std::string::npos)
        return invalid("a NUL");
    GError* raw = nullptr;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw);
    GErrorHandle error(raw);
    if (parsed == nullptr)
        return invalid(error ? error->message : "unreadable");
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(parsed, g_uri_unref);
    GCharHandle scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1));
    std::string_view scheme_text = scheme.get();
    if (scheme_text != "http" && scheme_text != "https")
        return invalid("not http or https");
    char const* host = g_uri_get_host(uri.get());
    if (host == nullptr || host[0] == '\0')
        return invalid("no host");
    if (g_uri_get_userinfo(uri.get()) != nullptr)
        return invalid("user information");
    std::string_view path = g_uri_get_path(uri.get());
    if (!path.empty() && path != "/")
        return invalid("a path");
    if (g_uri_get_query(uri.get()) != nullptr || g_uri_get_fragment(uri.get()) != nullptr)
        return invalid("a query or fragment");
    GCharHandle lower_host(g_ascii_strdown(host, -1));
    std::string_view host_text = lower_host.get();
    // A host name or an IP literal, nothing else: a space or ";" would end the policy's source.
    bool ipv6 = host_text.find(':') != std::string_view::npos;
    for (char c : host_text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || (ipv6 ? c == ':' : c == '-');
        if (!allowed)
            return invalid("not a host name");
    }
    std::string origin = std::string(scheme_text) + "://";
    // An IPv6 literal comes back without its brackets.
    if (ipv6)
        origin += "[" + std::string(host_text) + "]";
    else
        origin += host_text;
    if (int port = g_uri_get_port(uri.get()); port != -1)
        origin += ":" + std::to_string(port);
    return origin;
}

}
