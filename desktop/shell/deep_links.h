#pragma once

// Links of the application's scheme that bring the user back from a checkout made in the
// browser: "tarvik-drive://billing?organization=<id>&checkout=<id>[&canceled=1]". They arrive on
// the first launch's command line or from a later launch, are checked strictly, and wait here
// until the web client takes them.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/platform/host/app_host.h"

namespace drive {

struct DeepLink {
    std::string organization_id; // 36 characters, hexadecimal letters in lower case
    std::string checkout_id;     // the same form
    bool canceled = false;

    friend bool operator==(DeepLink const&, DeepLink const&) = default;
};

// Why a link was refused.
struct DeepLinkError {
    enum class Reason : uint8_t { TooLong, Scheme, Target, Parameter, Missing };
    Reason reason = Reason::Scheme;
    std::string key; // Parameter and Missing: the key as written in the link

    // "TooLong", "Scheme", "Target", or "Parameter(\"key\")" / "Missing(\"key\")". The key is
    // quoted with its quotes, backslashes and control characters escaped, so a link cannot
    // write terminal controls into the log.
    std::string to_string() const;

    friend bool operator==(DeepLinkError const&, DeepLinkError const&) = default;
};

// Checks one link: at most 512 bytes; "tarvik-drive://"; the target "billing" with trailing "/"
// allowed; the query's "organization" and "checkout" (hyphenated UUID texts, stored in lower
// case) once each, "canceled" only as "1" and once; no other key. Nothing is percent-decoded.
std::variant<DeepLink, DeepLinkError> parse_deep_link(std::string_view text);

// {"kind":"checkoutReturn","organizationId":…,"checkoutId":…,"canceled":…}
std::string deep_link_json(DeepLink const& link);

// The accepted links the web client has not taken yet, oldest first, at most 8.
class DeepLinks {
public:
    static constexpr size_t max_waiting = 8;

    // Refusals are reported through `warn`, one line each without its line feed; by default
    // they go to standard error.
    explicit DeepLinks(std::function<void(std::string const& line)> warn = {});

    // Parses each text in order; a refused one is reported as "deep link ignored: <reason>", a
    // link equal to one already waiting is dropped. Appends the others, keeps the newest 8 and
    // returns how many were appended.
    size_t accept(std::vector<std::string> const& links);

    // Empties the list and returns it, oldest first.
    std::vector<DeepLink> take();

private:
    std::function<void(std::string const&)> m_warn;
    std::mutex m_lock;
    std::vector<DeepLink> m_waiting; // guarded by m_lock
};

// Makes this program the handler of the scheme, listens for later links, and takes the links of
// the start command line. The errors are the host's; they end start-up.
Result<void> setup_deep_links(AppHost& host);

// Accepts the links into the host's DeepLinks; when any was new, shows the main window and sends
// "deep-link://received".
void receive_deep_links(AppHost& host, std::vector<std::string> const& links);

// The body of "deep_link_take": the JSON array of the waiting links, which are then gone.
std::string deep_link_take(AppHost& host);

}
