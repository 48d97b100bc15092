/*
 * Runs answer_request against a table made from a fixture folder of web files and compares the
 * answers with the same files read straight from disk. Expected hashes are computed from the files
 * with libsodium, so a mistake in the table's own hashing shows up as a difference. Tests that
 * damage an entry build their own table with build_web_table; the others that need one read the
 * table of fixture_web_files and leave it unchanged.
 */
#include "desktop/context/answer_request.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "desktop/context/fixture_web_files.h"
#include "desktop/context/web_folder.h"
#include "desktop/context/web_table_builder.h"

namespace drive {
namespace {

constexpr std::string_view policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
                                    "object-src 'none'; frame-ancestors 'none'";

std::vector<uint8_t> fixture_bytes(std::string_view path)
{
    // The leading '/' is cut because joining an absolute path with the / operator would replace
    // the folder instead of extending it. A file that cannot be opened fails the test and gives
    // empty bytes.
    std::ifstream stream(fixture_web_folder() / std::filesystem::path(path.substr(1)), std::ios::binary);
    EXPECT_TRUE(stream) << path;
    return { std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>() };
}

// The hash source of `text` as a browser computes it, written here without the table's code.
std::string expected_hash(std::string_view text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(text.data()), text.size());
    // A SHA-256 digest is 32 bytes, which makes 44 characters of padded base64 and a closing zero:
    // 45 of the 64 places.
    char base64[64];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

std::vector<std::string_view> script_sources(std::string_view csp)
{
    size_t start = csp.find("script-src ");
    EXPECT_NE(start, std::string_view::npos) << csp;
    if (start == std::string_view::npos)
        return {};
    // When "script-src" is the last directive, find gives npos; the difference is still far larger
    // than the text, so substr takes the rest.
    auto directive = csp.substr(start, csp.find(';', start) - start);
    // The views point into `csp`, so the caller must keep that text alive. A doubled space in the
    // written policy would show up here as an empty source and fail the comparison.
    std::vector<std::string_view> sources;
    size_t at = 0;
    while (at < directive.size()) {
        size_t space = directive.find(' ', at);
        if (space == std::string_view::npos)
            space = directive.size();
        sources.push_back(directive.substr(at, space - at));
        at = space + 1;
    }
    sources.erase(sources.begin());  // the name
    return sources;
}

// Every script file of the fixture: a hash of each belongs in every policy the table sends.
std::vector<std::string> global_hashes()
{
    std::vector<std::string> hashes;
    for (auto path : { "/assets/index-Fx1a2b3c.js", "/assets/shared-Sh4d5e6f.js", "/assets/worker-Wk4d5e6f.mjs",
             "/assets/disguised-Dg1b2c3d.js" }) {
        auto bytes = fixture_bytes(path);
        hashes.push_back(expected_hash({ reinterpret_cast<char const*>(bytes.data()), bytes.size() }));
    }
    return hashes;
}

std::string theme_script()
{
    // A script's hash covers every character between its tags, so the line breaks and the
    // indentation here must match the page exactly.
    return "\n      document.documentElement.dataset.fixture = \"theme\";\n    ";
}

// `answered_by` is both the expected path and the fixture file whose bytes the body must equal.
// `policy` tells only whether the answer carries a policy; the next test checks its text.
struct ServingCase {
    std::string request;
    std::string_view answered_by;
    std::string_view content_type;
    bool policy;
};

// The request paths a window, a typing user or a hostile page may send, and what answers each.
TEST(AnswerRequest, AnswersEachPathFromTheFileItNamesOrTheEntryPage)
{
    // Three traces: "/about/" becomes "/about", which is not found, and "/about.html" answers.
    // "/docs" fails as "/docs" and "/docs.html" and ends at "/docs/index.html". "/about.html%00"
    // decodes to a key with a zero byte at its end, which std::string keeps, so it differs from
    // "/about.html" and the entry page answers.
    ServingCase const cases[] = {
        { "/", "/index.html", "text/html", true },
        { "", "/index.html", "text/html", true },
        { "index.html", "/index.html", "text/html", true },
        { "/index.html", "/index.html", "text/html", true },
        { "/sync", "/index.html", "text/html", true },
        { "/sync/choose/", "/index.html", "text/html", true },
        { "/INDEX.HTML", "/index.html", "text/html", true },
        { "/assets/missing.js", "/index.html", "text/html", true },
        { "/about", "/about.html", "text/html", true },
        { "/about/", "/about.html", "text/html", true },
        { "/docs", "/docs/index.html", "text/html", true },
        { "/docs/", "/docs/index.html", "text/html", true },
        { "/assets/index-Fx1a2b3c.js", "/assets/index-Fx1a2b3c.js", "text/javascript", true },
        { "/assets/worker-Wk4d5e6f.mjs", "/assets/worker-Wk4d5e6f.mjs", "text/javascript", true },
        { "/assets/index-St7g8h9i.css", "/assets/index-St7g8h9i.css", "text/css", false },
        { "/assets/core-Wa1b2c3d.wasm", "/assets/core-Wa1b2c3d.wasm", "application/wasm", false },
        { "/assets/cursor-Sv1b2c3d.svg", "/assets/cursor-Sv1b2c3d.svg", "image/svg+xml", false },
        { "/assets/face-Fo1b2c3d.woff2", "/assets/face-Fo1b2c3d.woff2", "font/woff2", false },
        { "/assets/face-Fo5b6c7d.woff", "/assets/face-Fo5b6c7d.woff", "font/woff", false },
        { "/assets/face-Tt1b2c3d.ttf", "/assets/face-Tt1b2c3d.ttf", "font/ttf", false },
        { "/brand/mark.png", "/brand/mark.png", "image/png", false },
        // What the leading bytes say comes before the name.
        { "/assets/disguised-Dg1b2c3d.js", "/assets/disguised-Dg1b2c3d.js", "image/png", true },
        { "/assets/data.json", "/assets/data.json", "application/json", false },
        { "/assets/notes.txt", "/assets/notes.txt", "text/plain", false },
        { "/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", false },
        { "/assets/blob.bin", "/assets/blob.bin", "application/octet-stream", false },
        { "/assets/LICENSE", "/assets/LICENSE", "application/octet-stream", false },
        // An unknown extension is labelled a page, so it gets a page's policy too.
        { "/assets/legacy.xyz", "/assets/legacy.xyz", "text/html", true },
        { "//assets///index-Fx1a2b3c.js", "/assets/index-Fx1a2b3c.js", "text/javascript", true },
        { "/./assets/./index-Fx1a2b3c.js", "/assets/index-Fx1a2b3c.js", "text/javascript", true },
        { "/assets/with%20space.txt", "/assets/with space.txt", "text/plain", false },
        { "/docs/%D8%AF%D9%84%D9%8A%D9%84.txt", "/docs/دليل.txt", "text/plain", false },
        { "/assets/what%3F.txt", "/assets/what?.txt", "text/plain", false },
        { "%2Fabout.html", "/about.html", "text/html", true },
        { "/assets%2Findex-Fx1a2b3c.js", "/assets/index-Fx1a2b3c.js", "text/javascript", true },
        // No way out of the table, and nothing a malformed or hostile path could name.
        { "/assets/../about.html", "/index.html", "text/html", true },
        { "/assets/%2e%2e/about.html", "/index.html", "text/html", true },
        { "/about.html%00", "/index.html", "text/html", true },
        { "/about%00.html", "/index.html", "text/html", true },
        { "/%zz", "/index.html", "text/html", true },
        { "/assets/notes.txt%", "/index.html", "text/html", true },
        { "/assets/notes.txt?x=1", "/index.html", "text/html", true },
        { "/" + std::string(10'000, 'a'), "/index.html", "text/html", true },
    };
    auto const& table = fixture_web_files();
    for (auto const& c : cases) {
        // Cut to 80 characters so that the path of 10,001 does not flood a failure message.
        SCOPED_TRACE(std::string(c.request.substr(0, 80)));
        auto answer = answer_request(table, policy, c.request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->path, c.answered_by);
        EXPECT_EQ(answer->content_type, c.content_type);
        EXPECT_EQ(answer->content_security_policy.has_value(), c.policy);
        EXPECT_EQ(answer->body, fixture_bytes(c.answered_by));
    }
}

// The entry page's policy is the configured one with one hash per script file of the table and
// the hash of its inline script, each hash recomputed here from the files themselves.
TEST(AnswerRequest, APagesPolicyCarriesEveryScriptHashAndItsOwn)
{
    auto const& table = fixture_web_files();
    struct PageCase {
        std::string_view request;
        std::vector<std::string> own;
    };
    // `own` holds the hashes of the page's inline scripts. "/some/route" expects those of the
    // entry page, because the hashes are looked up by the path that answered and not by the one
    // requested.
    PageCase const cases[] = {
        { "/", { expected_hash(theme_script()) } },
        { "/some/route", { expected_hash(theme_script()) } },
        { "/docs/", { expected_hash("window.docs = true;") } },
        { "/about", {} },
        { "/assets/worker-Wk4d5e6f.mjs", {} },
        { "/assets/legacy.xyz", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto answer = answer_request(table, policy, c.request);
        ASSERT_TRUE(answer && answer->content_security_policy);
        auto const& csp = *answer->content_security_policy;
        auto sources = script_sources(csp);
        auto global = global_hashes();
        // The vectors are compared in order, so the sequence is tested too: the configured
        // sources, then the script files' hashes sorted as text, then the page's own.
        std::sort(global.begin(), global.end());
        std::vector<std::string> wanted { "'self'", "'wasm-unsafe-eval'" };
        wanted.insert(wanted.end(), global.begin(), global.end());
        wanted.insert(wanted.end(), c.own.begin(), c.own.end());
        EXPECT_EQ(std::vector<std::string>(sources.begin(), sources.end()), wanted);
        // The other directives pass through as configured.
        EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-")) << csp;
        EXPECT_TRUE(csp.ends_with("; style-src 'self' 'unsafe-inline'; object-src 'none'; frame-ancestors 'none'")) << csp;
    }
}

// A file whose stored bytes do not decode falls through the lookup order like a missing one.
TEST(AnswerRequest, AnEntryThatDoesNotDecodeIsAnsweredWithTheEntryPage)
{
    auto files = read_web_folder(fixture_web_folder());
    ASSERT_TRUE(files.has_value());
    auto built = build_web_table(*files, 5);
    ASSERT_TRUE(built.has_value());
    // replace_stored changes this table in place, so the test must not use the shared fixture
    // table that others read.
    auto& table = **built;
    auto script = table.table().find("/assets/index-Fx1a2b3c.js");
    ASSERT_TRUE(script);
    // Copied before the first replacement, so each damage below starts from the intact bytes and
    // not from the damage before it.
    std::vector<uint8_t> good(script->stored.begin(), script->stored.end());

    std::vector<std::pair<std::string, std::vector<uint8_t>>> damages;
    damages.push_back({ "empty", {} });
    damages.push_back({ "cut short", { good.begin(), good.end() - 1 } });
    auto flipped = good;
    // XOR with a nonzero value changes the byte whatever it was, so this case cannot equal the
    // good bytes.
    flipped[flipped.size() / 2] ^= 0x55;
    damages.push_back({ "a flipped byte", flipped });
    auto longer = good;
    longer.push_back(0x42);
    damages.push_back({ "a byte after the stream", longer });
    for (auto const& [name, bytes] : damages) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(table.replace_stored("/assets/index-Fx1a2b3c.js", bytes));
        // Any damage that still decodes is checked for inequality alone; the entry page is
        // expected just when decoding fails.
        auto decoded = table.table().get("/assets/index-Fx1a2b3c.js");
        if (decoded) {
            // A flipped byte may still decode; then it must not pass for the stored file.
            EXPECT_NE(*decoded, fixture_bytes("/assets/index-Fx1a2b3c.js"));
            continue;
        }
        // The key is found but gives no body, so the lookup goes on with ".html" and then
        // "/index.html" added to the script's path, and ends at the entry page.
        auto answer = answer_request(table.table(), policy, "/assets/index-Fx1a2b3c.js");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->path, "/index.html");
        EXPECT_EQ(answer->content_type, "text/html");
        EXPECT_EQ(answer->body, fixture_bytes("/index.html"));
    }
}

// Without an entry page that decodes there is nothing to answer with: the host sends an error.
TEST(AnswerRequest, NoAnswerWhenEvenTheEntryPageCannotBeRead)
{
    auto files = read_web_folder(fixture_web_folder());
    ASSERT_TRUE(files.has_value());
    auto built = build_web_table(*files, 5);
    ASSERT_TRUE(built.has_value());
    // Only this entry is spoiled: paths that fall through to it get nothing, while a page with a
    // file of its own is unaffected.
    ASSERT_TRUE((*built)->replace_stored("/index.html", { 1, 2, 3 }));
    // "/" asks for "/index.html" at once; the other two reach it as their last lookup.
    for (auto request : { "/", "/sync", "/assets/missing.js" })
        EXPECT_FALSE(answer_request((*built)->table(), policy, request).has_value()) << request;
    // Other files are still served.
    EXPECT_TRUE(answer_request((*built)->table(), policy, "/about").has_value());
}

TEST(AnswerRequest, PolicyWithScriptHashes)
{
    struct Case {
        std::string_view policy;
        std::vector<std::string_view> hashes;
        std::string_view expected;
    };
    // Cutting "  script-src   'self' ;; img-src\tdata:  ; " at each ';' gives four pieces, two of
    // them blank. Blank pieces are dropped, and a run of spaces or a tab becomes one space.
    // "Script-Src" matches but is written back as it came, while "script-src-elem" differs in
    // length and gets no hash.
    Case const cases[] = {
        { "default-src 'self'; script-src 'self'", { "'sha256-a'", "'sha256-b'" },
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'" },
        { "script-src 'self' 'wasm-unsafe-eval'; img-src data:", { "'sha256-a'" },
            "script-src 'self' 'wasm-unsafe-eval' 'sha256-a'; img-src data:" },
        { "  script-src   'self' ;; img-src\tdata:  ; ", { "'sha256-a'" }, "script-src 'self' 'sha256-a'; img-src data:" },
        { "Script-Src 'self'", { "'sha256-a'" }, "Script-Src 'self' 'sha256-a'" },
        { "script-src", { "'sha256-a'" }, "script-src 'sha256-a'" },
        // A browser obeys the first of two.
        { "script-src 'self'; script-src 'none'", { "'sha256-a'" }, "script-src 'self' 'sha256-a'; script-src 'none'" },
        // Adding a "script-src" would take away what "default-src" allows scripts.
        { "default-src 'self'", { "'sha256-a'" }, "default-src 'self'" },
        { "script-src-elem 'self'", { "'sha256-a'" }, "script-src-elem 'self'" },
        { "default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'" },
        { "", { "'sha256-a'" }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(policy_with_script_hashes(c.policy, c.hashes), c.expected);
    }
}

// The table is read by any number of requests at once, each decoding into its own buffers.
TEST(AnswerRequest, ManyThreadsAnswerAtOnce)
{
    auto const& table = fixture_web_files();
    std::vector<std::string_view> requests { "/", "/assets/index-Fx1a2b3c.js", "/brand/mark.png", "/docs/", "/nowhere" };
    std::vector<std::vector<uint8_t>> expected;
    // Answered on one thread first, to give the others a fixed result to compare with. The answer
    // is dereferenced unchecked, so each request listed must have one.
    for (auto request : requests)
        expected.push_back(answer_request(table, policy, request)->body);
    std::vector<std::jthread> threads;
    std::atomic<int> wrong { 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // With t from 0 to 3 and five requests, the four threads have different paths in
                // the same round, and 50 rounds bring each thread to each path ten times.
                size_t which = static_cast<size_t>(t + round) % requests.size();
                auto answer = answer_request(table, policy, requests[which]);
                if (!answer || answer->body != expected[which])
                    ++wrong;
            }
        });
    }
    // Destroying a jthread joins it. This must come before `wrong` is read, and before the scope
    // ends: `wrong` is declared after `threads` and would be destroyed while they still ran.
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);
}

}
}
