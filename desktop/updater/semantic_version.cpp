/*
 * Parses version texts strictly and puts them in a total order. Parsing cuts from the back: build
 * metadata first, then the pre-release, then the three numbers. Comparison runs the other way and
 * stops at the first difference. Unlike the Semantic Versioning precedence rules, build metadata
 * takes part, so 1.2.3+2 is newer than 1.2.3.
 */
#include "desktop/updater/semantic_version.h"

#include <charconv>

namespace drive {

namespace {

bool is_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool is_identifier(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Refuses empty text, signs and leading zeros, though "0" itself is fine. A value beyond 64 bits
// makes from_chars report an error, so it is refused rather than wrapped.
std::optional<uint64_t> parse_number(std::string_view text)
{
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits at the dots and checks every piece. Empty text or "a..b" fails, because an empty piece is
// not an identifier. With `strict_numbers`, "01" is refused while "0" and "0a" pass.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool strict_numbers)
{
    std::vector<std::string> identifiers;
    while (true) {
        auto dot = text.find('.');
        auto identifier = text.substr(0, dot);
        if (!is_identifier(identifier))
            return std::nullopt;
        if (strict_numbers && is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0')
            return std::nullopt;
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos)
            return identifiers;
        text.remove_prefix(dot + 1);
    }
}

// Two digit strings by value, however long.
std::strong_ordering compare_numeric(std::string_view left, std::string_view right)
{
    // Zeros alone strip to an empty text, so "0" and "00" compare equal.
    auto strip = [](std::string_view digits) {
        auto first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    auto a = strip(left);
    auto b = strip(right);
    // Without leading zeros the longer number is the greater: "0010" becomes "10" and beats "9".
    // At equal length, text order is also numeric order, so nothing can overflow.
    if (a.size() != b.size())
        return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(std::vector<std::string> const& left, std::vector<std::string> const& right)
{
    // The sizes are swapped on purpose: for 1.0.0 against 1.0.0-rc.1 this compares 2 with 0,
    // making the release greater. Two empty lists come out equal.
    if (left.empty() || right.empty())
        return right.size() <=> left.size(); // none is greater than some
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool left_numeric = is_digits(left[i]);
        bool right_numeric = is_digits(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (left_numeric && right_numeric)
            order = compare_numeric(left[i], right[i]);
        else if (left_numeric != right_numeric)
            order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = left[i].compare(right[i]) <=> 0;
        if (order != 0)
            return order;
    }
    // When all shared identifiers are equal the longer list wins, so "alpha" is less than
    // "alpha.1".
    return left.size() <=> right.size();
}

// Has no special case for an empty list, so having build metadata ranks above having none, the
// opposite of the pre-release rule.
std::strong_ordering compare_build(std::vector<std::string> const& left, std::vector<std::string> const& right)
{
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool left_numeric = is_digits(left[i]);
        bool right_numeric = is_digits(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (left_numeric && right_numeric) {
            order = compare_numeric(left[i], right[i]);
            // Equal values are told apart by length, so "01" ranks above "1" and differently
            // written numbers do not count as the same build.
            if (order == 0)
                order = left[i].size() <=> right[i].size();
        } else if (left_numeric != right_numeric) {
            order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = left[i].compare(right[i]) <=> 0;
        }
        if (order != 0)
            return order;
    }
    return left.size() <=> right.size();
}

}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    // The plus is looked for before the dash because build metadata may contain hyphens: in
    // "1.2.3+a-b" the dash does not start a pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    // The first dash is the separator; later ones belong to identifiers, as in "1.2.3-0.beta-x".
    if (dash != std::string_view::npos) {
        auto pre_release = parse_identifiers(text.substr(dash + 1), true);
        if (!pre_release)
            return std::nullopt;
        version.pre_release = std::move(*pre_release);
        text = text.substr(0, dash);
    }
    uint64_t* parts[] = { &version.major, &version.minor, &version.patch };
    for (size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number)
            return std::nullopt;
        *parts[i] = *number;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

// The order of these steps is the rule itself: build metadata may decide only when everything
// before it is equal.
std::strong_ordering compare_versions(SemanticVersion const& left, SemanticVersion const& right)
{
    if (auto order = left.major <=> right.major; order != 0)
        return order;
    if (auto order = left.minor <=> right.minor; order != 0)
        return order;
    if (auto order = left.patch <=> right.patch; order != 0)
        return order;
    if (auto order = compare_pre_release(left.pre_release, right.pre_release); order != 0)
        return order;
    return compare_build(left.build, right.build);
}

}
