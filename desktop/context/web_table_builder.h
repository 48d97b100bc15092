#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "desktop/context/embedded_file_table.h"

namespace drive {

// One file of the built web client: its path in our origin ("/assets/index-bucjokOa.js") and its
// bytes.
struct WebFile {
    std::string path;
    std::vector<uint8_t> bytes;
};

// An embedded file table made at run time and owning its bytes: what embed_web_files writes out
// as constant data, and what tests answer requests from. Not movable: the table's views point
// into it.
class BuiltWebTable {
public:
    BuiltWebTable() = default;
    BuiltWebTable(BuiltWebTable const&) = delete;
    BuiltWebTable& operator=(BuiltWebTable const&) = delete;

    EmbeddedFileTable table() const { return EmbeddedFileTable(m_data); }

    // Puts `stored` in place of the stored bytes of the file at `path` (for a test that damages
    // one); false when there is no such file.
    bool replace_stored(std::string_view path, std::vector<uint8_t> stored);

private:
    friend Result<std::unique_ptr<BuiltWebTable>> build_web_table(std::vector<WebFile> files, int quality);

    // Set once by build_web_table and then only read. Each of the views below points into these.
    std::vector<std::string> m_paths;
    std::vector<std::vector<uint8_t>> m_stored;
    std::vector<std::string> m_global_hashes;
    std::vector<std::string> m_page_names;
    std::vector<std::vector<std::string>> m_page_hashes;
    std::vector<uint32_t> m_displacements;

    std::vector<EmbeddedEntry> m_entries;
    std::vector<std::string_view> m_global_hash_views;
    std::vector<std::vector<std::string_view>> m_page_hash_views;
    std::vector<PageScriptHashes> m_pages;
    EmbeddedTableData m_data;
};

// Makes the table of `files`:
// - each file compressed as one brotli stream at `quality` (11, the densest, for the program);
// - a hash ("'sha256-<base64>'") of every file whose path ends in ".js" or ".mjs", over its
//   bytes, the list in the byte order of the hash texts;
// - for every ".html" file, the hashes of its inline scripts, each over the exact characters
//   between the script's tags;
// - a perfect hash over the paths.
// Fails on a path that does not begin with "/", on two files with one path, and on a page whose
// inline script never ends.
Result<std::unique_ptr<BuiltWebTable>> build_web_table(std::vector<WebFile> files, int quality = 11);

// The text between the tags of every inline script (a script element without a "src"
// attribute) of an HTML page, in page order; comments are skipped. Fails on a script that has
// no closing tag.
Result<std::vector<std::string_view>> inline_scripts(std::string_view page);

// The CSP hash source of `bytes`: "'sha256-" + base64 with padding of their SHA-256 + "'".
std::string script_hash_source(std::span<uint8_t const> bytes);

}
