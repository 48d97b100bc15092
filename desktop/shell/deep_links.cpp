/*
 * Turns link texts from the command line or a later launch into checked checkout returns and keeps
 * them until the page asks. Both sources end in receive_deep_links, which stores the links in the
 * host's DeepLinks, shows the window and emits an event without data; the page then fetches them
 * through deep_link_take. The DeepLinks object must be among the host's states before
 * setup_deep_links runs, because links that arrive without it are dropped silently.
 */
#include "desktop/shell/deep_links.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "core/util/json.h"
#include "desktop/shell/label_text.h"
#include "desktop/sync/text.h"
#include "desktop/shell/main_window.h"

namespace drive {

namespace {

constexpr std::string_view prefix = "tarvik-drive://";
// Counted in bytes. A full link with "canceled=1" and no spare slashes or separators takes 129, so
// the limit leaves ample room.
constexpr size_t max_link_bytes = 512;

// Compares ranges directly, so the locale has no say and a negative char is simply not a digit.
bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The hyphenated form of a UUID, not checked further; letters lowered.
std::optional<std::string> identifier(std::string_view value)
{
    if (value.size() != 36)
        return std::nullopt;
    std::string lowered(value);
    for (size_t i = 0; i < lowered.size(); ++i) {
        char& c = lowered[i];
        // The hyphens stand after 8, 12, 16 and 20 digits, which leaves 12 digits for the last
        // group.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        if (!is_hex_digit(c))
            return std::nullopt;
        // Lowering gives two spellings of one identifier the same text, which the duplicate check
        // in DeepLinks::accept relies on.
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

DeepLinkError refusal(DeepLinkError::Reason reason, std::string_view key = {})
{
    return DeepLinkError { reason, std::string(key) };
}

// A quoted key in the form a debugger prints strings: quotes, backslashes and every control
// character escaped.
std::string escaped_key(std::string_view key)
{
    std::string text = "\"";
    // Converted before the scan, since the C1 check below reads 0xC2 as the first byte of a
    // two-byte character.
    std::string clean = lossy_utf8(key);
    size_t at = 0;
    while (at < clean.size()) {
        unsigned char c = static_cast<unsigned char>(clean[at]);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
            text += buffer;
        } else if (c == 0xC2 && at + 1 < clean.size() && static_cast<unsigned char>(clean[at + 1]) <= 0x9F) {
            // U+0080..U+009F: the C1 controls, which some terminals obey as well.
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(clean[at + 1]));
            text += buffer;
            // Together with the step at the end of the loop this skips both bytes; otherwise the
            // second would be copied into the text on its own.
            ++at;
        } else {
            text += static_cast<char>(c);
        }
        ++at;
    }
    text += '"';
    return text;
}

}

std::string DeepLinkError::to_string() const
{
    switch (reason) {
    case Reason::TooLong:
        return "TooLong";
    case Reason::Scheme:
        return "Scheme";
    case Reason::Target:
        return "Target";
    case Reason::Parameter:
        return "Parameter(" + escaped_key(key) + ")";
    case Reason::Missing:
        return "Missing(" + escaped_key(key) + ")";
    }
    return "Scheme";
}

// The order of the checks decides which error a link with several faults gets: length, scheme,
// target, then the query's pieces from left to right, and missing keys last.
// "billing?organization=x" is therefore a Parameter error, although "checkout" is missing too.
std::variant<DeepLink, DeepLinkError> parse_deep_link(std::string_view text)
{
    using Reason = DeepLinkError::Reason;
    if (text.size() > max_link_bytes)
        return refusal(Reason::TooLong);
    if (!text.starts_with(prefix))
        return refusal(Reason::Scheme);
    std::string_view rest = text.substr(prefix.size());
    std::string_view target = rest;
    std::string_view query;
    // Only the first "?" splits; a later one stays in the query as part of a key or value.
    if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
        target = rest.substr(0, mark);
        query = rest.substr(mark + 1);
    }
    while (target.ends_with('/'))
        target.remove_suffix(1);
    if (target != "billing")
        return refusal(Reason::Target);

    std::optional<std::string> organization;
    std::optional<std::string> checkout;
    bool canceled = false;
    bool canceled_seen = false;
    while (true) {
        // For the last piece `end` is npos and substr takes all that remains. An empty query
        // yields one empty piece, which is skipped, so a bare "billing" ends as
        // Missing("organization").
        size_t end = query.find('&');
        std::string_view piece = query.substr(0, end);
        if (!piece.empty()) {
            std::string_view key = piece;
            std::string_view value;
            // A piece without "=" is a key with an empty value, so "canceled" alone is refused
            // below.
            if (size_t equals = piece.find('='); equals != std::string_view::npos) {
                key = piece.substr(0, equals);
                value = piece.substr(equals + 1);
            }
            if (key == "organization" || key == "checkout") {
                auto& slot = key == "organization" ? organization : checkout;
                auto id = identifier(value);
                // A filled slot means the key came before; a repeat is refused even with the same
                // value.
                if (slot || !id)
                    return refusal(Reason::Parameter, key);
                slot = std::move(id);
            } else if (key == "canceled") {
                if (canceled_seen || value != "1")
                    return refusal(Reason::Parameter, key);
                canceled_seen = true;
                canceled = true;
            } else {
                return refusal(Reason::Parameter, key);
            }
        }
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    if (!organization)
        return refusal(Reason::Missing, "organization");
    if (!checkout)
        return refusal(Reason::Missing, "checkout");
    return DeepLink { std::move(*organization), std::move(*checkout), canceled };
}

std::string deep_link_json(DeepLink const& link)
{
    OrderedJson json = OrderedJson::object();
    json["kind"] = "checkoutReturn";
    json["organizationId"] = link.organization_id;
    json["checkoutId"] = link.checkout_id;
    json["canceled"] = link.canceled;
    return write_json(json);
}

DeepLinks::DeepLinks(std::function<void(std::string const& line)> warn)
    : m_warn(std::move(warn))
{
    // Calling an empty std::function throws, so the default is put in here once and accept need
    // not test for it.
    if (!m_warn)
        m_warn = [](std::string const& line) { std::cerr << line << '\n'; };
}

// `m_warn` runs while the lock is held, so it must not call back into this object: the mutex is
// not recursive. The result counts links appended before the trim, so nine new ones return 9
// although eight stay.
size_t DeepLinks::accept(std::vector<std::string> const& links)
{
    std::lock_guard lock(m_lock);
    size_t accepted = 0;
    for (auto const& text : links) {
        auto parsed = parse_deep_link(text);
        if (auto const* error = std::get_if<DeepLinkError>(&parsed)) {
            m_warn("deep link ignored: " + error->to_string());
            continue;
        }
        auto& link = std::get<DeepLink>(parsed);
        // All three fields count: the same checkout with "canceled=1" is a different link.
        if (std::find(m_waiting.begin(), m_waiting.end(), link) != m_waiting.end())
            continue;
        m_waiting.push_back(std::move(link));
        ++accepted;
    }
    // Trimmed once after the whole batch, from the front, where the oldest are: with 11 waiting
    // the first three go.
    if (m_waiting.size() > max_waiting)
        m_waiting.erase(m_waiting.begin(), m_waiting.end() - max_waiting);
    return accepted;
}

std::vector<DeepLink> DeepLinks::take()
{
    std::lock_guard lock(m_lock);
    return std::exchange(m_waiting, {});
}

Result<void> setup_deep_links(AppHost& host)
{
    TRY(host.register_url_scheme());
    // Installed before the start links are fetched, so that a launch arriving in between finds a
    // listener. It holds `host` by reference, so the host must outlive it.
    host.set_link_listener([&host](std::vector<std::string> const& links) { receive_deep_links(host, links); });
    auto links = TRY(host.start_links());
    if (!links.empty())
        receive_deep_links(host, links);
    return {};
}

void receive_deep_links(AppHost& host, std::vector<std::string> const& links)
{
    auto waiting = host.states().find<DeepLinks>();
    if (!waiting)
        return;
    // Refused or already waiting links do not bring the window forward.
    if (waiting->accept(links) == 0)
        return;
    show_main_window(host);
    // Sent after the links are stored, so a page that answers it with deep_link_take finds them.
    host.emit("deep-link://received", "null");
}

// Taking empties the list, so a caller that loses this text loses the links. With nothing waiting,
// or no DeepLinks, it is "[]".
std::string deep_link_take(AppHost& host)
{
    std::string json = "[";
    if (auto waiting = host.states().find<DeepLinks>()) {
        bool first = true;
        for (auto const& link : waiting->take()) {
            if (!first)
                json += ',';
            first = false;
            json += deep_link_json(link);
        }
    }
    json += ']';
    return json;
}

}
