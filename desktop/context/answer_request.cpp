/*
 * Turns a request path into a table key, tries up to four keys in turn and builds the answer from
 * the first entry whose stored bytes decode. request_key makes the first key; content_type_of then
 * labels the decoded bytes, and that label together with the entry's path decides whether a policy
 * goes along. policy_with_script_hashes works on the policy text alone and knows nothing of the
 * lookup. No state is kept between calls.
 */
#include "desktop/context/answer_request.h"

#include <array>
#include <utility>

namespace drive {

namespace {

constexpr std::string_view entry_page = "/index.html";

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so "%252F" gives "%2F" and not "/". The test i + 2 < size demands both
// digits: in "a%4" the '%' at index 1 would need index 3, so it is copied as it stands.
std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

// The table key of a request path: "/" and its components, or "/" alone when it has none.
std::string request_key(std::string_view path)
{
    // This happens before decoding, so only a literal slash is removed here; one written as "%2F"
    // becomes an empty component and is dropped by the loop below.
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string_view rest = decoded;
    if (rest.starts_with('/'))
        rest.remove_prefix(1);
    if (rest.empty())
        rest = entry_page.substr(1);
    std::string key;
    key.reserve(rest.size() + 1);
    // "//assets///a.js" has lost one slash by now, and the components of "/assets///a.js" are "",
    // "assets", "", "" and "a.js", which give "/assets/a.js". A ".." is kept like any other name,
    // so nothing climbs a level.
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".")
            continue;
        key.push_back('/');
        key.append(component);
    }
    return key.empty() ? std::string("/") : key;
}

std::string_view sniffed_type(std::span<uint8_t const> bytes)
{
    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    // The two signatures that begin with a zero byte need their length spelled out: read as plain
    // C strings they would be empty, and an empty prefix matches every file.
    static constexpr std::array<Signature, 5> signatures { {
        { std::string_view("\0asm", 4), "application/wasm" },
        { "\x89PNG\r\n\x1a\n", "image/png" },
        { "wOF2", "font/woff2" },
        { "wOFF", "font/woff" },
        { std::string_view("\0\1\0\0", 4), "font/ttf" },
    } };
    std::string_view head(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    for (auto const& signature : signatures) {
        if (head.starts_with(signature.magic))
            return signature.type;
    }
    return {};
}

std::string_view extension_of(std::string_view key)
{
    std::string_view name = key.substr(key.rfind('/') + 1);
    size_t dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

std::string_view content_type_of(std::string_view key, std::span<uint8_t const> bytes)
{
    // ".svg" is absent from both lists below, so without this line such a file would end up as
    // "text/html".
    if (key.ends_with(".svg"))
        return "image/svg+xml";
    if (auto sniffed = sniffed_type(bytes); !sniffed.empty())
        return sniffed;
    // The comparison is exact, so "JS" is unknown. The empty entry catches names such as
    // "LICENSE", ".hidden" and "name.".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> by_extension { {
        { "js", "text/javascript" },
        { "mjs", "text/javascript" },
        { "css", "text/css" },
        { "html", "text/html" },
        { "json", "application/json" },
        { "ico", "image/vnd.microsoft.icon" },
        { "txt", "text/plain" },
        { "bin", "application/octet-stream" },
        { "", "application/octet-stream" },
    } };
    std::string_view extension = extension_of(key);
    for (auto const& [known, type] : by_extension) {
        if (extension == known)
            return type;
    }
    return "text/html";
}

bool carries_policy(std::string_view key, std::string_view content_type)
{
    // The name counts as well as the type: a ".js" file whose bytes begin like a PNG is labelled
    // "image/png" and still gets a policy.
    return key.ends_with(".html") || key.ends_with(".js") || key.ends_with(".mjs") || content_type == "text/html";
}

bool is_policy_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string_view> split_sources(std::string_view directive)
{
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < directive.size()) {
        while (i < directive.size() && is_policy_space(directive[i]))
            ++i;
        size_t start = i;
        while (i < directive.size() && !is_policy_space(directive[i]))
            ++i;
        if (i > start)
            tokens.push_back(directive.substr(start, i - start));
    }
    return tokens;
}

// Only `a` is lowered, so `b` must already be in lower case.
bool names_equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

}

std::string policy_with_script_hashes(std::string_view policy, std::vector<std::string_view> const& hashes)
{
    std::string written;
    size_t room = policy.size();
    for (auto hash : hashes)
        room += hash.size() + 1;
    written.reserve(room);
    bool appended = false;
    size_t start = 0;
    // The bound is <= because the last piece may be empty: for "" or "a;" it starts at size, which
    // substr accepts. `start` moves past the ';' before the check for an empty piece, or ";;"
    // would loop forever.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        auto tokens = split_sources(policy.substr(start, end - start));
        start = end + 1;
        if (tokens.empty())
            continue;
        if (!written.empty())
            written += "; ";
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0)
                written += ' ';
            written += tokens[i];
        }
        // A browser obeys the first "script-src" and ignores any repeat.
        if (!appended && names_equal_ignoring_case(tokens[0], "script-src")) {
            for (auto hash : hashes) {
                written += ' ';
                written += hash;
            }
            appended = true;
        }
    }
    return written;
}

std::optional<OriginAnswer> answer_request(EmbeddedFileTable const& table, std::string_view policy, std::string_view path)
{
    std::string key = request_key(path);
    // With an empty base the third lookup for "/" is "/index.html" and not "//index.html", and the
    // second is skipped.
    std::string_view base = key == "/" ? std::string_view() : std::string_view(key);
    // The next key of the lookup order, made only when the one before gave nothing.
    auto candidate = [&](int step) -> std::string {
        switch (step) {
        case 0:
            return key;
        case 1:
            return base.empty() ? std::string() : std::string(base) + ".html";
        case 2:
            return std::string(base) + std::string(entry_page);
        default:
            return std::string(entry_page);
        }
    };
    for (int step = 0; step < 4; ++step) {
        std::string lookup = candidate(step);
        if (lookup.empty())
            continue;
        auto entry = table.find(lookup);
        if (!entry)
            continue;
        auto body = decode_stored_file(entry->stored);
        if (!body)
            continue;
        OriginAnswer answer;
        // The path is a view that leaves this function, so it comes from the entry and not from
        // `lookup`, which dies with this step of the loop. The type is read from the body before
        // the body is moved out below.
        answer.path = entry->path;
        answer.content_type = content_type_of(entry->path, *body);
        if (carries_policy(entry->path, answer.content_type))
            answer.content_security_policy = policy_with_script_hashes(policy, table.script_hashes(entry->path));
        answer.body = std::move(*body);
        return answer;
    }
    return std::nullopt;
}

}
