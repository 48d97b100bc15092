#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context/embedded_file_table.h"

namespace drive {

// What our origin answers for one request path.
struct OriginAnswer {
    // The table's path that answered: "/index.html" for a route of the web client.
    std::string_view path;
    std::string_view content_type;
    // The page's security policy with the table's script hashes in "script-src". Set for pages
    // (".html"), for scripts (".js", ".mjs": a worker runs under the policy of its own answer, so
    // the chunker and the PDF renderer's worker would otherwise run under none) and for anything
    // else labelled "text/html", which a browser would show as a page.
    std::optional<std::string> content_security_policy;
    std::vector<uint8_t> body;
};

// Answers a request of the window for `path` (the request's path, without query or fragment)
// from `table`, under the security policy `policy` (directives joined by "; "):
// - One trailing "/" is removed, the path is percent-decoded (a malformed escape stays as it
//   is), one leading "/" is removed, and an empty path means "index.html". The key is "/" and
//   the path's components joined by "/" (empty and "." components dropped).
// - The key is looked up, then the key + ".html", the key + "/index.html", and last
//   "/index.html": every path that names no file, or a file whose stored bytes do not decode, is
//   answered with the entry page, whose own code shows the route.
// - The content type: "image/svg+xml" for ".svg"; else what the leading bytes say (WebAssembly,
//   PNG, WOFF2, WOFF, TrueType); else by extension, where an unknown extension is "text/html".
// Nothing only when even "/index.html" cannot be answered; the host then answers with an error.
std::optional<OriginAnswer> answer_request(EmbeddedFileTable const& table, std::string_view policy, std::string_view path);

// `policy` with `hashes` appended to the sources of its "script-src" directive, directives
// written back as "name source source" joined by "; " in their order. Unchanged but for
// spacing when it has no "script-src": adding one would take away what "default-src" allows.
std::string policy_with_script_hashes(std::string_view policy, std::vector<std::string_view> const& hashes);

}
