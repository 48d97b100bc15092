#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"
#include "desktop/updater/channel.h"

namespace drive {

// The program's own reading of an update manifest: what is offered and on which terms.
struct Offer {
    std::string version;
    std::string notes;            // empty when the manifest has none
    bool required = false;        // install as soon as it is downloaded
    bool rollback = false;        // replaces a faulty release: installed only when older
    std::optional<Channel> channel;
};

// Why an offer is not installed. name() gives the text form, which is also the failure message
// of a check whose own address is refused.
enum class OfferRejection : uint8_t {
    Insecure,     // an address is not acceptable
    BadVersion,   // a version text is not a semantic version
    NotNewer,     // the offer does not move the version in the allowed direction
    WrongChannel, // a beta release offered to a client on the stable channel
};

std::string_view rejection_name(OfferRejection rejection);

// Reads an Offer from the manifest. Missing keys take their defaults; a present key of the
// wrong type (a null "notes", a "required" of 1) or a "channel" other than "stable", "beta" or
// null fails with the reader's Serialization error for the first mismatch.
Result<Offer> read_offer(Json const& manifest);

// The parts of an absolute URL the address rule looks at; scheme and host in lower case, an
// IPv6 host in brackets as written in a URL.
struct ParsedUrl {
    std::string scheme;
    std::string host;
};

// None when `text` is not an absolute URL with a scheme.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// https to anywhere; plain http only to "localhost", "127.0.0.1", "[::1]" or "::1", any port;
// everything else (other schemes, http without a host) is refused.
bool is_allowed_download_url(ParsedUrl const& url);
bool is_allowed_download_url(std::string_view url);

// The check address: `api_base` without its trailing slashes, then "/v1/desktop/update", then
// the form-encoded query platform, version, channel, install in this order. Insecure when the
// result is not an absolute URL or is refused by is_allowed_download_url.
std::expected<std::string, OfferRejection> update_check_url(std::string_view api_base, std::string_view platform,
    std::string_view version, Channel channel, std::string_view install_id);

// None when the offer is to be installed. The first rule that applies decides: a refused
// package address (Insecure), either version not parsing (BadVersion), a beta offer to a stable
// client (WrongChannel), then the version order: an equal version is NotNewer; a newer one is
// taken unless it is a rollback; an older one only as a rollback. The signature does not bind
// the version, so a rollback offer may install any older signed build.
std::optional<OfferRejection> should_install_offer(std::string_view running_version, Offer const& offer,
    std::string_view package_url, Channel channel);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX".
std::string form_encode(std::string_view text);

}
