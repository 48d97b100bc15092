/*
 * Turns an update manifest into an Offer, builds the address of the update check and decides
 * whether an offer may be installed. The check address and the package address pass through the
 * same libcurl parser and the same scheme and host rule, so a change to that rule affects both.
 * The functions keep no state between calls. The install decision looks at address, versions,
 * channel and rollback flag, and does not check the package signature.
 */
#include "desktop/updater/offer.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "desktop/updater/semantic_version.h"

namespace drive {

namespace {

// Lets unique_ptr free the URL handle on every return path; libcurl handles must go back through
// curl_url_cleanup, not delete.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Changes ASCII letters alone, whatever the locale: 'A' is 65 and 65 + 32 is 'a'. Other bytes pass
// through as they are.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr)
        return std::nullopt;
    // libcurl allocated the text, so it is freed with curl_free. Taking ownership before the copy
    // frees it even if building the string throws.
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
}

// An absent key means false, but a key that is present goes to json_bool whatever its value, so
// null is not treated as absent.
Result<bool> optional_flag(Json const& manifest, char const* key)
{
    auto it = manifest.find(key);
    if (it == manifest.end())
        return false;
    return json_bool(*it, std::string("`") + key + "` in offer");
}

}

std::string_view rejection_name(OfferRejection rejection)
{
    switch (rejection) {
    case OfferRejection::Insecure:
        return "Insecure";
    case OfferRejection::BadVersion:
        return "BadVersion";
    case OfferRejection::NotNewer:
        return "NotNewer";
    case OfferRejection::WrongChannel:
        return "WrongChannel";
    }
    return "Insecure";
}

Result<Offer> read_offer(Json const& manifest)
{
    auto fields = TRY(JsonFields::of(manifest, "offer"));
    Offer offer;
    offer.version = TRY(fields.string("version"));
    if (auto it = manifest.find("notes"); it != manifest.end())
        offer.notes = TRY(json_string(*it, "`notes` in offer"));
    offer.required = TRY(optional_flag(manifest, "required"));
    offer.rollback = TRY(optional_flag(manifest, "rollback"));
    // A null channel counts as no channel, unlike a null `notes`, which is handed to the string
    // reader.
    if (auto it = manifest.find("channel"); it != manifest.end() && !it->is_null()) {
        auto text = TRY(json_string(*it, "`channel` in offer"));
        // Without the check below, an unknown name would look like an offer without a channel, and
        // should_install_offer lets those through to stable clients.
        offer.channel = parse_channel(text);
        if (!offer.channel)
            return fail(CoreError::serialization("unknown variant `" + text + "` for `channel` in offer, expected `stable` or `beta`"));
    }
    return offer;
}

std::optional<ParsedUrl> parse_absolute_url(std::string_view text)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return std::nullopt;
    std::string owned(text);
    // c_str() would end at an embedded NUL, so libcurl would judge a shorter address than the one
    // the caller holds.
    if (owned.find('\0') != std::string::npos)
        return std::nullopt;
    // The flag lets schemes libcurl has no support for parse as well, leaving the verdict to
    // is_allowed_download_url. No default scheme is requested, so text without one fails here.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme)
        return std::nullopt;
    return ParsedUrl { lower(*scheme), lower(url_part(url.get(), CURLUPART_HOST).value_or("")) };
}

bool is_allowed_download_url(ParsedUrl const& url)
{
    if (url.scheme == "https")
        return true;
    if (url.scheme != "http")
        return false;
    return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "[::1]" || url.host == "::1";
}

bool is_allowed_download_url(std::string_view url)
{
    auto parsed = parse_absolute_url(url);
    return parsed && is_allowed_download_url(*parsed);
}

std::string form_encode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    // The bytes must be unsigned: a negative char would give a negative index into `digits`. For
    // '+' (43), 43 >> 4 is 2 and 43 & 15 is 11, which gives "%2B".
    for (unsigned char c : text) {
        bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-'
            || c == '.' || c == '_';
        if (keep) {
            encoded += char(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

std::expected<std::string, OfferRejection> update_check_url(std::string_view api_base, std::string_view platform,
    std::string_view version, Channel channel, std::string_view install_id)
{
    while (api_base.ends_with('/'))
        api_base.remove_suffix(1);
    std::string url = std::string(api_base) + "/v1/desktop/update";
    // Checked before the query is added. The query values are form-encoded, so they cannot alter
    // the scheme or host approved here.
    auto parsed = parse_absolute_url(url);
    if (!parsed || !is_allowed_download_url(*parsed))
        return std::unexpected(OfferRejection::Insecure);
    url += "?platform=" + form_encode(platform);
    url += "&version=" + form_encode(version);
    url += "&channel=" + form_encode(channel_name(channel));
    url += "&install=" + form_encode(install_id);
    return url;
}

std::optional<OfferRejection> should_install_offer(std::string_view running_version, Offer const& offer,
    std::string_view package_url, Channel channel)
{
    if (!is_allowed_download_url(package_url))
        return OfferRejection::Insecure;
    auto running = parse_semantic_version(running_version);
    if (!running)
        return OfferRejection::BadVersion;
    auto offered = parse_semantic_version(offer.version);
    if (!offered)
        return OfferRejection::BadVersion;
    // An offer that names no channel passes, and a beta client takes stable offers too.
    if (channel == Channel::Stable && offer.channel == Channel::Beta)
        return OfferRejection::WrongChannel;
    auto order = compare_versions(*offered, *running);
    if (order == 0)
        return OfferRejection::NotNewer;
    bool newer = order > 0;
    // Equal versions have already returned, so "not newer" means older here. With 1.2.3 running,
    // 1.2.4 as a rollback (true == true) and 1.2.2 without the flag (false == false) are refused;
    // 1.2.2 as a rollback goes through.
    if (newer == offer.rollback)
        return OfferRejection::NotNewer;
    return std::nullopt;
}

}
