/*
 * Reduces addresses to origins and decides from them whether a navigation loads, opens in the
 * system's handler or is refused. decide_navigation compares the origin with the configured lists
 * and falls back to opens_outside, which asks the opener's scope. An address without an origin
 * matches no list.
 */
#include "desktop/platform/host/navigation_rules.h"

#include <algorithm>

#include <glib.h>

#include "desktop/platform/glib_handles.h"

namespace drive {

std::optional<std::string> uri_origin(std::string_view uri)
{
    // A blob's address names the origin that made it (once: a blob of a blob has no origin).
    constexpr std::string_view blob = "blob:";
    // Being longer than the prefix also makes it certain that five characters can be read.
    if (uri.size() > blob.size() && g_ascii_strncasecmp(uri.data(), blob.data(), blob.size()) == 0)
        uri = uri.substr(blob.size());
    std::string text(uri);
    // g_uri_parse stops at a zero byte, so the text after it would go unseen.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr)
        return std::nullopt;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> handle(parsed, g_uri_unref);
    char const* host = g_uri_get_host(parsed);
    if (host == nullptr || host[0] == '\0')
        return std::nullopt;
    GCharHandle scheme(g_ascii_strdown(g_uri_get_scheme(parsed), -1));
    GCharHandle lower_host(g_ascii_strdown(host, -1));
    std::string origin = std::string(scheme.get()) + "://";
    std::string_view host_text = lower_host.get();
    // GLib returns an IPv6 host without brackets: ::1 becomes [::1] again, which keeps its colons
    // apart from the port's.
    if (host_text.find(':') != std::string_view::npos)
        origin += "[" + std::string(host_text) + "]";
    else
        origin += host_text;
    // -1 means the address names no port; none is filled in from the scheme.
    if (int port = g_uri_get_port(parsed); port != -1)
        origin += ":" + std::to_string(port);
    return origin;
}

bool in_origin(std::string_view uri, std::string_view origin)
{
    auto found = uri_origin(uri);
    return found && *found == origin;
}

bool opens_outside(NavigationRules const& rules, std::string_view uri)
{
    // Without a scope nothing opens outside.
    if (!rules.opener_scope || uri.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string_view::npos)
        return false;
    return scope_allows(*rules.opener_scope, "url", uri);
}

NavigationVerdict decide_navigation(NavigationRules const& rules, Navigation const& navigation)
{
    auto origin = uri_origin(navigation.uri);
    auto among = [&origin](std::vector<std::string> const& origins) {
        return origin && std::find(origins.begin(), origins.end(), *origin) != origins.end();
    };
    // A new window skips every Load case, so it can only open outside or be refused.
    if (!navigation.new_window) {
        // An empty frame, or a frame's own document, holds nothing from elsewhere.
        if (navigation.uri == "about:blank" || navigation.uri == "about:srcdoc")
            return NavigationVerdict::Load;
        if (origin && *origin == rules.app_origin)
            return NavigationVerdict::Load;
        // Form origins count for form submissions only.
        if (among(rules.frame_origins) || (navigation.form && among(rules.form_origins)))
            return NavigationVerdict::Load;
    }
    if (navigation.user_gesture && opens_outside(rules, navigation.uri))
        return NavigationVerdict::OpenOutside;
    return NavigationVerdict::Refuse;
}

}
