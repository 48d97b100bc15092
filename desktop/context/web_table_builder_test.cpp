/*
 * Checks the script scanner, the hash text and the refusals of build_web_table, using pages and
 * file lists written out in the tests. Most tests walk a list of cases and name the current one in
 * the failure message. Valid pages go to inline_scripts directly; the refused ones also go through
 * build_web_table, to show that the error stops the whole build.
 */
#include "desktop/context/web_table_builder.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

// Copies the characters without a closing zero, so the bytes are just the visible text.
std::vector<uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

// A page hash must be taken over exactly the characters a browser hashes: everything between
// the end of the opening tag and the closing tag, line breaks and indentation included.
TEST(WebTableBuilder, InlineScriptsOfAPage)
{
    struct Case {
        std::string_view name;
        std::string_view page;
        std::vector<std::string_view> scripts;
    };
    Case const cases[] = {
        { "one script", "<head><script>run()</script></head>", { "run()" } },
        { "line breaks and indentation", "<script>\n      run();\n    </script>", { "\n      run();\n    " } },
        { "attributes", "<script type=\"module\" nonce=abc>m()</script>", { "m()" } },
        { "a script with a source", "<script src=\"/a.js\"></script><script>b()</script>", { "b()" } },
        { "a source in capitals, unquoted", "<SCRIPT SRC=/a.js></SCRIPT>", {} },
        { "a source after a slash", "<script type=\"module\"/src=\"/a.js\"></script>", {} },
        // An unquoted value runs to the next space, so this one names no source.
        { "a slash inside an unquoted value", "<script type=module/src=/a.js>f()</script>", { "f()" } },
        { "data-src is no source", "<script data-src=\"/a.js\">c()</script>", { "c()" } },
        { "a '>' inside a quoted value", "<script data-x=\"a>b\">d()</script>", { "d()" } },
        { "tags in capitals", "<SCRIPT>e()</Script >", { "e()" } },
        { "an empty script", "<script></script>", { "" } },
        { "markup inside a script", "<script>x = '<p>' + \"</scripts>\";</script>", { "x = '<p>' + \"</scripts>\";" } },
        { "a commented-out script", "<!-- <script>no()</script> --><script>yes()</script>", { "yes()" } },
        { "not a script element", "<scripts>no()</scripts><noscript>no()</noscript>", {} },
        { "two scripts", "<script>a()</script><p></p><script>b()</script>", { "a()", "b()" } },
        { "no scripts", "<!doctype html><p>text</p>", {} },
        { "a comment that never ends", "<script>a()</script><!-- <script>", { "a()" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripts = inline_scripts(c.page);
        ASSERT_TRUE(scripts.has_value()) << scripts.error().to_string();
        // Compares the texts and their order. An empty script counts as one script with empty
        // text, which differs from an empty list.
        EXPECT_EQ(*scripts, c.scripts);
    }
}

TEST(WebTableBuilder, AScriptThatNeverEndsIsRefused)
{
    // These fail at three different places: no "</" follows the first script, "</scrip" is too
    // short to hold the tag's name, and the quote in the last one is never closed, so its opening
    // tag has no end.
    for (auto page : { "<script>run()", "<script>run()</scrip", "<script data-x=\"never closes>" }) {
        SCOPED_TRACE(page);
        EXPECT_FALSE(inline_scripts(page).has_value());
        // The scripts are scanned before anything is compressed, so the low quality has no bearing
        // on the refusal.
        EXPECT_FALSE(build_web_table({ { "/index.html", bytes_of(page) } }, 0).has_value());
    }
}

// Known digests (SHA-256 of "" and of "abc"), so the hash source is checked against the
// algorithm rather than against itself.
TEST(WebTableBuilder, ScriptHashSource)
{
    // An empty span is valid input: an empty inline script needs a hash as well.
    EXPECT_EQ(script_hash_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash_source(bytes_of("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // That is 8 characters for "'sha256-", 44 for the base64 text and 1 for the closing quote.
    EXPECT_EQ(script_hash_source(bytes_of("abc")).size(), 53u);
}

TEST(WebTableBuilder, RefusesPathsThatCannotBeRequested)
{
    struct Case {
        std::string_view name;
        std::vector<WebFile> files;
    };
    // In the last case the equal paths aren't neighbours. The build sorts them to "/a.js",
    // "/a.js", "/b.js" before comparing each with the one before it. The empty path fails because
    // it has no leading slash.
    std::vector<Case> const cases {
        { "no leading slash", { { "index.html", bytes_of("x") } } },
        { "empty path", { { "", bytes_of("x") } } },
        { "the same path twice", { { "/a.js", bytes_of("1") }, { "/b.js", bytes_of("2") }, { "/a.js", bytes_of("3") } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(build_web_table(c.files, 0).has_value());
    }
}

}
}
