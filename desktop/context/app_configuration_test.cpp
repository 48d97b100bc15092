#include "desktop/context/app_configuration.h"

#include <gtest/gtest.h>

#include "desktop/shell/core_state.h"
#include "desktop/updater/built_in_update_key.h"

namespace drive {
namespace {

BuildSettings example_hosts()
{
    return BuildSettings { "https://api.example.test", "https://blocks.example.test/", "https://office.example.test", "" };
}

TEST(SecurityPolicy, FourteenDirectivesInOrderByteForByte)
{
    auto policy = security_policy_text(example_hosts());
    ASSERT_TRUE(policy.has_value()) << policy.error().to_string();
    EXPECT_EQ(*policy,
        "default-src 'self'; "
        "script-src 'self' 'wasm-unsafe-eval'; "
        "style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https://blocks.example.test; "
        "font-src 'self' data:; "
        "connect-src 'self' https://api.example.test https://blocks.example.test ipc: http://ipc.localhost; "
        "media-src 'self' blob: https://blocks.example.test; "
        "worker-src 'self' blob:; "
        "manifest-src 'self'; "
        "frame-src https://office.example.test; "
        "object-src 'none'; "
        "base-uri 'self'; "
        "form-action 'self' https://blocks.example.test https://office.example.test; "
        "frame-ancestors 'none'");
}

TEST(SecurityPolicy, HostsBecomeOriginsAndAnythingElseIsRefused)
{
    struct Case {
        char const* url;
        char const* origin; // null: refused
    };
    Case const cases[] = {
        { "https://api.example.test", "https://api.example.test" },
        { "https://API.Example.TEST/", "https://api.example.test" },
        { "HTTP://127.0.0.1:8787", "http://127.0.0.1:8787" },
        { "http://[::1]:8787/", "http://[::1]:8787" },
        { "https://example.test:443", "https://example.test:443" },
        // A path, a query or credentials would widen or break the policy.
        { "https://example.test/api", nullptr },
        { "https://example.test/?x=1", nullptr },
        { "https://example.test/#top", nullptr },
        { "https://user:secret@example.test", nullptr },
        { "ftp://example.test", nullptr },
        { "javascript:alert(1)", nullptr },
        { "https://", nullptr },
        { "example.test", nullptr },
        { "", nullptr },
        { "https://example.test; script-src *", nullptr },
        { "https://exa mple.test", nullptr },
        { "https://example.test%20x", nullptr },
    };
    for (auto const& c : cases) {
        auto origin = web_origin(c.url);
        if (c.origin == nullptr) {
            EXPECT_FALSE(origin.has_value()) << c.url << " gave " << *origin;
        } else {
            ASSERT_TRUE(origin.has_value()) << c.url << ": " << origin.error().to_string();
            EXPECT_EQ(*origin, c.origin) << c.url;
        }
    }
    // One bad host and there is no policy at all.
    auto settings = example_hosts();
    settings.office_url = "https://office.example.test/editor";
    EXPECT_FALSE(security_policy_text(settings).has_value());
    EXPECT_FALSE(app_configuration(settings).has_value());
}

TEST(PluginSettings, DeepLinkAndUpdaterByteForByteKeysInByteOrder)
{
    std::string key = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEyMzQ1Njc4OUFCQ0RFRgpSV1R2TjJCMFlmRXhhbXBsZUtleUV4YW1wbGVLZXlFeGFtcGxlS2V5RXhhbXBsZUtleUV4YW1wbAo=";
    ASSERT_EQ(key.size(), 152u);
    EXPECT_EQ(plugin_settings(key).text(),
        R"({"deep-link":{"desktop":{"schemes":["tarvik-drive"]}},)"
        R"("updater":{"dangerousInsecureTransportProtocol":true,"pubkey":")"
            + key + R"(","windows":{"installMode":"passive"}}})");
    // The program's own copy carries the key the updater checks with: one value, not two.
    auto configuration = app_configuration(built_in_build_settings());
    ASSERT_TRUE(configuration.has_value()) << configuration.error().to_string();
    EXPECT_EQ(configuration->plugins.updater.at("pubkey"), std::string(built_in_update_key()));
}

TEST(AppConfiguration, IdentityWindowIconsAndDevelopmentServer)
{
    auto configuration = app_configuration(example_hosts());
    ASSERT_TRUE(configuration.has_value()) << configuration.error().to_string();
    auto const& identity = configuration->identity;
    EXPECT_EQ(identity.product_name, "Tarvik Drive");
    EXPECT_EQ(identity.version_text, "0.1.0");
    EXPECT_EQ(identity.version.major, 0u);
    EXPECT_EQ(identity.version.minor, 1u);
    EXPECT_EQ(identity.version.patch, 0u);
    EXPECT_TRUE(identity.version.pre_release.empty());
    EXPECT_EQ(identity.identifier, "com.velmora.drive");
    // "--version" and the device record say the same version.
    EXPECT_EQ(identity.version_text, program_version);

    ASSERT_EQ(configuration->windows.size(), 1u);
    auto const& window = configuration->windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Tarvik Drive");
    EXPECT_EQ(window.width, 1200);
    EXPECT_EQ(window.height, 800);
    EXPECT_EQ(window.min_width, 800);
    EXPECT_EQ(window.min_height, 560);
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable && window.decorations && window.file_drops);
    EXPECT_FALSE(window.centered || window.zoom_hot_keys);

    EXPECT_EQ(configuration->bundle_icons,
        (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" }));
    EXPECT_EQ(configuration->development_url, "http://localhost:1420/");
    EXPECT_EQ(configuration->web_files_folder, "../dist");
    EXPECT_EQ(configuration->office_origin, "https://office.example.test");
    EXPECT_EQ(configuration->gateway_origin, "https://blocks.example.test");
}

}
}
