#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "desktop/updater/package_bytes.h"

namespace drive {

// Limits of one update request.
struct FetchLimits {
    // The whole request, body included, redirects included (the manifest). None: no such limit.
    std::optional<std::chrono::milliseconds> total;
    // The transfer is aborted when it moves fewer than `stall_rate` bytes per second, on average,
    // over this long (the package). None: no such rule.
    std::optional<std::chrono::seconds> stall_window;
    uint64_t stall_rate = 1024;
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(60) };
    // A 2xx body larger than this fails the request before more is read.
    uint64_t max_body_bytes = 0;
};

// The final answer of a request. The body is kept only for a 2xx status.
struct FetchAnswer {
    uint16_t status = 0;
    PackageBytes body;
};

// GET over libcurl for self-update: the manifest and the package. Redirects are followed by
// hand, at most 10, and every address on the way must pass is_allowed_download_url; TLS peers
// and names are verified. Fails with Remote: the library's own text for transport errors
// ("Operation too slow...", "Couldn't connect to server"), or a text of ours for a refused
// redirect or an over-long body.
Result<FetchAnswer> fetch_update_resource(std::string const& url, std::string_view accept, std::string const& user_agent,
    FetchLimits const& limits);

// "Not Found" for 404 and so on; empty for codes without a standard reason phrase.
std::string_view canonical_reason(uint16_t status);

}
