#pragma once

// The web client's files as the generated context holds them: read by path when the context is
// built (the window icon), and answered to the window's requests with the page's security
// policy. Implementations are read-only and may be used from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/context/embedded_file_table.h"
#include "desktop/platform/host/web_answer.h"

namespace drive {

class WebFiles {
public:
    virtual ~WebFiles() = default;

    // The bytes of the file at `path` ("/brand/mark.png"); none when there is no such file or it
    // cannot be read.
    virtual std::optional<std::string> file(std::string_view path) const = 0;

    // The answer to a request of the window for `path` (as the request names it, "/sync",
    // "/assets/a.js"). A page carries `policy` as its Content-Security-Policy; no answer carries
    // a wildcard Access-Control-Allow-Origin.
    virtual WebAnswer answer(std::string_view path, std::string_view policy) const = 0;
};

// Until the web client is built into the program: one page for every path, and no other file.
std::shared_ptr<WebFiles const> placeholder_web_files();

// The files of `table` (which must outlive the result), answered as our origin answers them
// (answer_request): routes get the entry page, pages and scripts carry the policy with the
// table's script hashes. A table that cannot even answer with its entry page gives status 500.
std::shared_ptr<WebFiles const> embedded_table_web_files(EmbeddedFileTable const& table);

}
