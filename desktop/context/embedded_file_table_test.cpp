#include "desktop/context/embedded_file_table.h"

#include <random>
#include <set>
#include <unordered_set>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "desktop/context/web_table_builder.h"

namespace drive {
namespace {

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

std::vector<uint8_t> brotli(std::vector<uint8_t> const& bytes)
{
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size, out.data()));
    out.resize(size);
    return out;
}

std::unique_ptr<BuiltWebTable> build(std::vector<WebFile> files, int quality = 5)
{
    auto built = build_web_table(std::move(files), quality);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().to_string());
    return built ? std::move(*built) : nullptr;
}

// Sizes around the 4096-byte steps of the decoder, an empty file, and files whose decoded size
// is many times the stored one, so the output buffer must grow from the stored length.
TEST(EmbeddedFileTable, DecodesEveryFileToItsBytes)
{
    struct Case {
        std::string path;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases {
        { "/empty", {} },
        { "/one", { 0x2a } },
        { "/random-4095", random_bytes(4095, 1) },
        { "/random-4096", random_bytes(4096, 2) },
        { "/random-4097", random_bytes(4097, 3) },
        { "/random-100k", random_bytes(100'000, 4) },
        { "/zeros-3m", std::vector<uint8_t>(3 << 20, 0) },
        { "/text.js", bytes_of("export const answer = 42;\n") },
    };
    std::vector<WebFile> files;
    for (auto const& c : cases)
        files.push_back({ c.path, c.bytes });
    auto built = build(files);
    ASSERT_TRUE(built);
    auto table = built->table();
    ASSERT_EQ(table.iter().size(), cases.size());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto decoded = table.get(c.path);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.bytes);
    }
}

// A stored stream that is cut short, damaged or followed by other bytes is no file: `get` gives
// nothing rather than a part of it or bytes that were never stored.
TEST(EmbeddedFileTable, StoredBytesThatAreNotOneWholeStreamDecodeToNothing)
{
    auto original = random_bytes(10'000, 5);
    auto stored = brotli(original);
    ASSERT_EQ(decode_stored_file(stored), original);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    cases.push_back({ "empty", {} });
    for (size_t cut : { size_t(1), size_t(10), stored.size() / 2, stored.size() - 1 })
        cases.push_back({ "cut to " + std::to_string(cut), { stored.begin(), stored.begin() + static_cast<long>(cut) } });
    auto trailing = stored;
    trailing.push_back(0);
    cases.push_back({ "one byte after the stream", trailing });
    auto doubled = stored;
    doubled.insert(doubled.end(), stored.begin(), stored.end());
    cases.push_back({ "the stream twice", doubled });
    cases.push_back({ "not brotli", bytes_of("plain text is not a brotli stream") });
    auto damaged = stored;
    damaged[0] = 0xff;
    cases.push_back({ "a damaged header", damaged });
    for (auto const& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode_stored_file(bytes).has_value());
    }
}

// Every prefix of a stream is cut short, wherever the decoder's 4096-byte input steps fall.
TEST(EmbeddedFileTable, EveryPrefixOfAStreamDecodesToNothing)
{
    auto stored = brotli(random_bytes(9000, 6));
    ASSERT_GT(stored.size(), 8192u);
    for (size_t cut = 0; cut < stored.size(); ++cut)
        ASSERT_FALSE(decode_stored_file({ stored.data(), cut }).has_value()) << cut;
}

// The perfect hash finds every key of a large table in its own slot, and no key that is not in
// it, however close to a present one.
TEST(EmbeddedFileTable, FindsEveryPathAndNoOther)
{
    std::vector<WebFile> files;
    std::mt19937 generator(7);
    std::set<std::string> paths;
    while (paths.size() < 2000) {
        std::string path = "/assets/";
        size_t length = 1 + generator() % 40;
        for (size_t i = 0; i < length; ++i)
            path.push_back("abcdefghijklmnopqrstuvwxyz0123456789-_./"[generator() % 40]);
        paths.insert(path);
    }
    for (auto const& path : paths)
        files.push_back({ path, bytes_of(path) });
    auto built = build(files, 0);
    ASSERT_TRUE(built);
    auto table = built->table();
    std::unordered_set<std::string_view> seen;
    for (auto const& path : paths) {
        auto entry = table.find(path);
        ASSERT_TRUE(entry.has_value()) << path;
        EXPECT_EQ(entry->path, path);
        EXPECT_TRUE(seen.insert(entry->path).second);
        EXPECT_EQ(table.get(path), bytes_of(path));
    }
    for (auto const& path : paths) {
        for (auto const& near : { path + "x", path.substr(0, path.size() - 1), "/" + path, path + std::string(1, '\0'),
                 std::string("/ASSETS/") + path.substr(8) }) {
            if (!paths.contains(near)) {
                ASSERT_FALSE(table.find(near).has_value()) << near;
            }
        }
    }
}

TEST(EmbeddedFileTable, AnEmptyTableHoldsNothing)
{
    auto built = build({});
    ASSERT_TRUE(built);
    auto table = built->table();
    EXPECT_TRUE(table.iter().empty());
    for (auto path : { "", "/", "/index.html" }) {
        EXPECT_FALSE(table.find(path).has_value());
        EXPECT_FALSE(table.get(path).has_value());
    }
    EXPECT_TRUE(table.script_hashes("/index.html").empty());
}

// A page's hashes are the global ones (one per script file, in the byte order of their texts)
// followed by its own; a path that is no page gets the global ones alone.
TEST(EmbeddedFileTable, ScriptHashesAreTheGlobalOnesThenThePagesOwn)
{
    auto built = build({
        { "/index.html", bytes_of("<script>one()</script><p>text</p><script>two()</script>") },
        { "/other.html", bytes_of("<script>three()</script>") },
        { "/a.js", bytes_of("a") },
        { "/b.mjs", bytes_of("b") },
        { "/c.js", bytes_of("a") },
        { "/style.css", bytes_of("p{}") },
        { "/d.json", bytes_of("{}") },
    });
    ASSERT_TRUE(built);
    auto table = built->table();
    auto hash = [](std::string_view text) {
        return script_hash_source({ reinterpret_cast<uint8_t const*>(text.data()), text.size() });
    };
    std::vector<std::string> global { hash("a"), hash("a"), hash("b") };
    std::sort(global.begin(), global.end());
    auto expect = [&](std::string_view page, std::vector<std::string> own) {
        SCOPED_TRACE(page);
        auto wanted = global;
        wanted.insert(wanted.end(), own.begin(), own.end());
        auto got = table.script_hashes(page);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), wanted);
    };
    expect("/index.html", { hash("one()"), hash("two()") });
    expect("/other.html", { hash("three()") });
    expect("/a.js", {});
    expect("/missing.html", {});
}

}
}
