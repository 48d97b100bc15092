// The built web client as the program embeds it: the table made from desktop/web by npm, Vite
// and embed_web_files, checked against the files the build wrote and the packages it used.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sodium.h>

#include "desktop/context/answer_request.h"
#include "desktop/context/embedded_file_table.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

fs::path const dist_folder = DRIVE_WEB_DIST_DIR;
fs::path const web_source = DRIVE_WEB_SOURCE_DIR;

// What the configuration gives the window, near enough: the answers only add to "script-src".
constexpr std::string_view policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
                                    "img-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; frame-ancestors 'none'";

std::string text_of(std::vector<uint8_t> const& bytes) { return { bytes.begin(), bytes.end() }; }

std::vector<uint8_t> read_file(fs::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    EXPECT_TRUE(stream) << path;
    return { std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>() };
}

std::string decoded_text(std::string_view path)
{
    auto bytes = embedded_web_files().get(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? text_of(*bytes) : std::string();
}

// Computed here with libsodium, not with the generator's code.
std::string sha256_source(std::string_view text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(text.data()), text.size());
    char base64[64];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

std::vector<std::string> table_paths()
{
    std::vector<std::string> paths;
    for (auto const& entry : embedded_web_files().iter())
        paths.emplace_back(entry.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The text between the entry page's theme script tags, found without the generator's parser.
std::string theme_script(std::string const& page)
{
    size_t start = page.find("<script>");
    EXPECT_NE(start, std::string::npos);
    start += 8;
    return page.substr(start, page.find("</script>", start) - start);
}

std::vector<std::string> expected_script_hashes()
{
    std::vector<std::string> hashes;
    for (auto const& path : table_paths()) {
        if (is_script(path))
            hashes.push_back(sha256_source(decoded_text(path)));
    }
    std::sort(hashes.begin(), hashes.end());
    hashes.push_back(sha256_source(theme_script(decoded_text("/index.html"))));
    return hashes;
}

// Every tag of `page` whose name is `name`, as its text from "<" to ">".
std::vector<std::string> tags(std::string const& page, std::string_view name)
{
    std::vector<std::string> found;
    std::string opening = "<" + std::string(name);
    for (size_t at = page.find(opening); at != std::string::npos; at = page.find(opening, at + 1)) {
        char after = page[at + opening.size()];
        if (after != ' ' && after != '>')
            continue;
        found.push_back(page.substr(at, page.find('>', at) - at + 1));
    }
    return found;
}

std::string attribute(std::string const& tag, std::string_view name)
{
    std::string key = " " + std::string(name) + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    return tag.substr(at, tag.find('"', at) - at);
}

bool has_attribute(std::string const& tag, std::string_view name)
{
    std::string key = " " + std::string(name);
    size_t at = tag.find(key);
    return at != std::string::npos && std::string_view(" =>").find(tag[at + key.size()]) != std::string_view::npos;
}

// Names under "/assets/" that `text` refers to.
std::set<std::string> asset_references(std::string const& text)
{
    std::set<std::string> names;
    for (size_t at = text.find("/assets/"); at != std::string::npos; at = text.find("/assets/", at + 1)) {
        size_t end = at + 8;
        while (end < text.size() && std::string_view("\"') \t\n?#,;").find(text[end]) == std::string_view::npos)
            ++end;
        names.insert(text.substr(at, end - at));
    }
    return names;
}

TEST(WebClient, HoldsEveryBuiltFileExactlyOnce)
{
    std::map<std::string, fs::path> built;
    for (auto const& entry : fs::recursive_directory_iterator(dist_folder)) {
        if (entry.is_regular_file())
            built["/" + entry.path().lexically_relative(dist_folder).generic_string()] = entry.path();
    }
    ASSERT_FALSE(built.empty());
    std::map<std::string, int> held;
    for (auto const& entry : embedded_web_files().iter())
        held[std::string(entry.path)] += 1;
    for (auto const& [path, count] : held) {
        EXPECT_EQ(count, 1) << path;
        EXPECT_TRUE(built.contains(path)) << path << " is not a built file";
    }
    for (auto const& [path, file] : built) {
        ASSERT_TRUE(held.contains(path)) << path << " is missing";
        EXPECT_EQ(embedded_web_files().get(path), read_file(file)) << path;
    }
}

TEST(WebClient, ScriptHashesAreThoseOfItsFiles)
{
    auto const& table = embedded_web_files();
    auto hashes = table.script_hashes("/index.html");
    EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected_script_hashes());
    size_t scripts = std::count_if(table.iter().begin(), table.iter().end(), [](auto const& entry) { return is_script(entry.path); });
    EXPECT_EQ(table.script_hashes("/assets/nothing.js").size(), scripts);
    for (auto hash : hashes)
        EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(WebClient, EveryAssetThePageAndItsStyleSheetsNameIsInTheTable)
{
    auto const& table = embedded_web_files();
    std::vector<std::string> referrers { "/index.html" };
    for (auto const& path : table_paths()) {
        if (path.ends_with(".css"))
            referrers.push_back(path);
    }
    ASSERT_GT(referrers.size(), 1u);
    for (auto const& referrer : referrers) {
        auto names = asset_references(decoded_text(referrer));
        EXPECT_FALSE(names.empty()) << referrer;
        for (auto const& name : names)
            EXPECT_TRUE(table.find(name).has_value()) << referrer << " names " << name;
    }
}

// IBM Plex Sans Arabic in five weights and three subsets, each as WOFF2 and WOFF; DM Sans in two
// subsets and Manrope in five, variable, as WOFF2. Each name ends in an eight-character tag.
TEST(WebClient, HoldsTheThirtySevenFontFiles)
{
    std::multiset<std::string> expected;
    for (int weight = 300; weight <= 700; weight += 100) {
        for (auto subset : { "arabic", "latin", "latin-ext" }) {
            for (auto format : { "woff2", "woff" })
                expected.insert("ibm-plex-sans-arabic-" + std::string(subset) + "-" + std::to_string(weight) + "-normal." + format);
        }
    }
    for (auto subset : { "latin", "latin-ext" })
        expected.insert("dm-sans-" + std::string(subset) + "-wght-normal.woff2");
    for (auto subset : { "cyrillic", "greek", "vietnamese", "latin", "latin-ext" })
        expected.insert("manrope-" + std::string(subset) + "-wght-normal.woff2");
    ASSERT_EQ(expected.size(), 37u);

    std::multiset<std::string> found;
    for (auto const& path : table_paths()) {
        if (!path.starts_with("/assets/") || !(path.ends_with(".woff2") || path.ends_with(".woff")))
            continue;
        // The tag's characters include "-", so it is the eight before the extension.
        size_t dot = path.rfind('.');
        ASSERT_GT(dot, 18u) << path;
        size_t dash = dot - 9;
        ASSERT_EQ(path[dash], '-') << path;
        found.insert(path.substr(8, dash - 8) + path.substr(dot));
        auto answer = answer_request(embedded_web_files(), policy, path);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->content_type, path.ends_with(".woff2") ? "font/woff2" : "font/woff") << path;
    }
    EXPECT_EQ(found, expected);
}

TEST(WebClient, TheEntryPage)
{
    auto const& table = embedded_web_files();
    std::string page = decoded_text("/index.html");
    EXPECT_NE(page.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"UTF-8\" />"), std::string::npos);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />"), std::string::npos);
    EXPECT_NE(page.find("<title>Tarvik Drive</title>"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/png\" href=\"/brand/mark.png\" />"), std::string::npos);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);

    // The theme script comes before every other script and style sheet, so it runs before the
    // first paint, and reads the stored theme inside a guard.
    auto scripts = tags(page, "script");
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], "<script>");
    size_t theme = page.find("<script>");
    size_t first_link = page.find("<link rel=\"modulepreload\"");
    size_t style = page.find("<link rel=\"stylesheet\"");
    size_t module = page.find("<script type=\"module\"");
    EXPECT_LT(theme, std::min({ first_link, style, module }));
    auto theme_text = theme_script(page);
    for (auto part : { "try", "\"drive.theme\"", "\"dark\"", "\"system\"", "(prefers-color-scheme: dark)", "colorScheme" })
        EXPECT_NE(theme_text.find(part), std::string::npos) << part;

    // One module script, the main module.
    auto const& main = scripts[1];
    EXPECT_EQ(attribute(main, "type"), "module");
    EXPECT_TRUE(has_attribute(main, "crossorigin"));
    std::string main_path = attribute(main, "src");
    ASSERT_TRUE(main_path.starts_with("/assets/index-")) << main;
    ASSERT_TRUE(table.find(main_path).has_value());

    // One style sheet; the preloads are exactly the modules the main module imports, so none is
    // fetched late and nothing is fetched for nothing.
    std::vector<std::string> sheets;
    std::set<std::string> preloads;
    for (auto const& link : tags(page, "link")) {
        auto rel = attribute(link, "rel");
        if (rel == "stylesheet")
            sheets.push_back(attribute(link, "href"));
        if (rel != "modulepreload")
            continue;
        EXPECT_TRUE(has_attribute(link, "crossorigin")) << link;
        preloads.insert(attribute(link, "href"));
    }
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_TRUE(table.find(sheets[0]).has_value()) << sheets[0];
    std::set<std::string> imports;
    std::string main_text = decoded_text(main_path);
    for (size_t at = main_text.find("from\"./"); at != std::string::npos; at = main_text.find("from\"./", at + 1)) {
        size_t start = at + 7;
        imports.insert("/assets/" + main_text.substr(start, main_text.find('"', start) - start));
    }
    EXPECT_FALSE(imports.empty());
    EXPECT_EQ(preloads, imports);
    for (auto const& preload : preloads)
        EXPECT_TRUE(table.find(preload).has_value()) << preload;
}

TEST(WebClient, BrandImages)
{
    struct Case {
        std::string_view path;
        uint32_t width;
        uint32_t height;
    };
    Case const cases[] = {
        { "/brand/mark.png", 256, 256 },
        { "/brand/mark-dark.png", 256, 256 },
        { "/brand/logo.png", 501, 128 },
        { "/brand/logo-dark.png", 501, 128 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = answer_request(embedded_web_files(), policy, c.path);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->path, c.path);
        EXPECT_EQ(answer->content_type, "image/png");
        EXPECT_FALSE(answer->content_security_policy.has_value());
        auto const& png = answer->body;
        ASSERT_GE(png.size(), 24u);
        ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
        auto big_endian = [&](size_t at) {
            return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | uint32_t(png[at + 3]);
        };
        EXPECT_EQ(big_endian(16), c.width);
        EXPECT_EQ(big_endian(20), c.height);
    }
}

// The renderer's character maps, standard fonts, decoders and colour profile are those of the
// pdfjs-dist release installed, whole, and nothing else sits in the renderer's folder.
TEST(WebClient, ThePdfRenderersResourcesAreThoseOfItsRelease)
{
    auto release = web_source / "node_modules" / "pdfjs-dist";
    std::set<std::string> expected;
    for (auto folder : { "cmaps", "standard_fonts", "wasm", "iccs" }) {
        size_t count = 0;
        for (auto const& entry : fs::directory_iterator(release / folder)) {
            std::string path = "/pdfjs/" + std::string(folder) + "/" + entry.path().filename().string();
            expected.insert(path);
            EXPECT_EQ(embedded_web_files().get(path), read_file(entry.path())) << path;
            ++count;
        }
        EXPECT_GT(count, 0u) << folder;
    }
    std::set<std::string> held;
    for (auto const& path : table_paths()) {
        if (path.starts_with("/pdfjs/"))
            held.insert(path);
    }
    EXPECT_EQ(held, expected);
}

bool is_identifier_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Where `text` uses `word` as a name of its own (not a part of a longer name, a property, or
// the word inside a quoted text such as "'unsafe-eval'") and calls it or passes it on.
std::vector<std::string> uses_of(std::string const& text, std::string_view word)
{
    std::vector<std::string> uses;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        char before = at > 0 ? text[at - 1] : ' ';
        size_t end = at + word.size();
        char after = end < text.size() ? text[end] : ' ';
        if (is_identifier_char(before) || before == '.' || before == '-' || before == '"' || before == '\'' || before == '`')
            continue;
        if (is_identifier_char(after) || after == '-' || after == '"' || after == '\'' || after == '`' || after == ':')
            continue;
        uses.push_back(text.substr(at >= 40 ? at - 40 : 0, 80));
    }
    return uses;
}

// The policy refuses evaluating text as script, so a library that does would fail in the window
// (and one that needs it would need the policy loosened).
TEST(WebClient, NoScriptEvaluatesText)
{
    for (auto const& path : table_paths()) {
        if (!is_script(path))
            continue;
        std::string text = decoded_text(path);
        for (auto word : { "eval", "Function" }) {
            for (auto const& use : uses_of(text, word)) {
                if (std::string_view(word) == "Function" && use.find("Function(") == std::string::npos)
                    continue;
                ADD_FAILURE() << path << " uses " << word << ": ..." << use << "...";
            }
        }
    }
}

// The requests of the window: every route of the web client gets the entry page with the
// policy and every hash it needs; every file of the table is answered by itself.
TEST(WebClient, AnswersTheWindowsRequests)
{
    auto const& table = embedded_web_files();
    auto page = read_file(dist_folder / "index.html");
    for (auto request : { "/", "", "/sync", "/INDEX.HTML", "/assets/missing.js", "/files/personal/some/folder" }) {
        SCOPED_TRACE(request);
        auto answer = answer_request(table, policy, request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->path, "/index.html");
        EXPECT_EQ(answer->content_type, "text/html");
        EXPECT_EQ(answer->body, page);
        ASSERT_TRUE(answer->content_security_policy.has_value());
        auto const& csp = *answer->content_security_policy;
        std::string wanted = "script-src 'self' 'wasm-unsafe-eval'";
        for (auto const& hash : expected_script_hashes())
            wanted += " " + hash;
        EXPECT_NE(csp.find(wanted + ";"), std::string::npos) << csp;
    }
    for (auto const& entry : table.iter()) {
        SCOPED_TRACE(entry.path);
        auto answer = answer_request(table, policy, entry.path);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->path, entry.path);
        std::string_view type = answer->content_type;
        if (is_script(entry.path)) {
            EXPECT_EQ(type, "text/javascript");
            EXPECT_TRUE(answer->content_security_policy.has_value());
        } else if (entry.path.ends_with(".css")) {
            EXPECT_EQ(type, "text/css");
        } else if (entry.path.ends_with(".wasm")) {
            EXPECT_EQ(type, "application/wasm");
        } else if (entry.path.ends_with(".png")) {
            EXPECT_EQ(type, "image/png");
        } else if (entry.path.ends_with(".ttf")) {
            EXPECT_EQ(type, "font/ttf");
        }
    }
}

}
}
