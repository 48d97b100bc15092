/*
 * Checks the navigation decisions as a table of addresses and flags, each with its expected
 * verdict, and the origin text the decisions rest on. The rules use reserved test hosts for the
 * frame and form origins, but take the opener's scope from host_access_tables, so the rows that
 * open outside also depend on that table's patterns.
 */
#include "desktop/platform/host/navigation_rules.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

NavigationRules rules()
{
    NavigationRules rules;
    rules.app_origin = "app://localhost";
    rules.frame_origins = { "https://office.example.test" };
    rules.form_origins = { "https://blocks.example.test" };
    auto tables = host_access_tables();
    // at() throws when the table has no "opener" entry, so a missing scope fails the test here
    // instead of turning each OpenOutside row into a Refuse.
    rules.opener_scope = tables->module_scopes.at("opener");
    return rules;
}

TEST(NavigationRules, WhereTheWindowMayGo)
{
    using enum NavigationVerdict;
    struct Case {
        char const* uri;
        bool new_window;
        bool form;
        bool gesture;
        NavigationVerdict verdict;
    };
    Case const cases[] = {
        { "app://localhost/index.html", false, false, false, Load },
        { "app://localhost/sync?x=1#y", false, false, false, Load },
        { "APP://LOCALHOST/index.html", false, false, false, Load },
        { "blob:app://localhost/0b9c2f4e-1111-2222-3333-444455556666", false, false, true, Load },
        { "about:blank", false, false, false, Load },
        { "about:srcdoc", false, false, false, Load },
        { "https://office.example.test/editor?doc=1", false, false, false, Load },
        { "https://blocks.example.test/archive", false, true, false, Load },
        // Another app:// host is another origin.
        { "app://evil/index.html", false, false, true, Refuse },
        { "app://localhost.evil/index.html", false, false, true, Refuse },
        // The gateway only through a form; the office host on another port is another origin.
        { "https://blocks.example.test/archive", false, false, false, Refuse },
        { "https://office.example.test:8443/", false, false, false, Refuse },
        { "http://office.example.test/", false, false, false, Refuse },
        // Everything else stays out; what the user asked for opens outside.
        { "https://example.test/", false, false, false, Refuse },
        { "https://example.test/", false, false, true, OpenOutside },
        { "http://127.0.0.1:8080/", false, false, true, OpenOutside },
        { "mailto:a@example.test", false, false, true, OpenOutside },
        { "tel:+1", false, false, true, OpenOutside },
        { "file:///etc/passwd", false, false, true, Refuse },
        { "javascript:alert(1)", false, false, true, Refuse },
        { "data:text/html,<script>1</script>", false, false, true, Refuse },
        { "blob:https://example.test/0b9c2f4e", false, false, true, Refuse },
        { "blob:blob:app://localhost/x", false, false, true, Refuse },
        { "tarvik-drive://billing", false, false, true, Refuse },
        { "", false, false, true, Refuse },
        // A new window never opens here, even for the app origin.
        { "app://localhost/index.html", true, false, true, Refuse },
        { "https://example.test/", true, false, true, OpenOutside },
        { "https://example.test/", true, false, false, Refuse },
        { "https://office.example.test/", true, false, true, OpenOutside },
        { "file:///home/u/file.txt", true, false, true, Refuse },
    };
    auto const given = rules();
    for (auto const& c : cases) {
        Navigation navigation { c.uri, c.new_window, c.form, c.gesture };
        // The flags are printed with the address because several rows share one address.
        EXPECT_EQ(decide_navigation(given, navigation), c.verdict) << c.uri << (c.new_window ? " new window" : "") << (c.form ? " form" : "")
                                                                   << (c.gesture ? " gesture" : "");
    }
    // Without the opener's scope nothing opens outside.
    auto closed = given;
    // Works on a copy. The same navigation gives OpenOutside in the table, so the missing scope
    // alone makes the difference.
    closed.opener_scope.reset();
    EXPECT_EQ(decide_navigation(closed, Navigation { "https://example.test/", true, false, true }), Refuse);
}

TEST(NavigationRules, Origins)
{
    EXPECT_EQ(uri_origin("app://localhost/index.html"), "app://localhost");
    // Scheme and host are lowered, the path is dropped and the explicit port stays.
    EXPECT_EQ(uri_origin("HTTPS://Example.Test:8443/a"), "https://example.test:8443");
    EXPECT_EQ(uri_origin("http://[::1]:8787/"), "http://[::1]:8787");
    EXPECT_EQ(uri_origin("blob:app://localhost/x"), "app://localhost");
    EXPECT_EQ(uri_origin("about:blank"), std::nullopt);
    EXPECT_EQ(uri_origin(std::string_view("app://localhost\0.evil/", 22)), std::nullopt);
    // A long run of "blob:" costs nothing and names no origin.
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "blob:";
    // One prefix is removed and 99,999 remain, so what is parsed is still a blob address without a
    // host.
    EXPECT_EQ(uri_origin(nested + "app://localhost/"), std::nullopt);
    EXPECT_TRUE(in_origin("app://localhost/", "app://localhost"));
    // A port on one side only makes the origins differ.
    EXPECT_FALSE(in_origin("app://localhost:1/", "app://localhost"));
}

}
}
