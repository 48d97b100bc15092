#include "core/planner/conflict_name.h"

#include <cstdio>

#include "core/util/time.h"

namespace drive {

namespace {

constexpr size_t max_name_bytes = 255;
constexpr size_t max_device_bytes = 64;

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The device name goes into a file name on this and other devices: nothing in it may split the
// name into path parts or make it unusable elsewhere.
std::string sanitized_device_name(std::string_view device)
{
    std::string out;
    out.reserve(device.size());
    for (char c : device) {
        auto byte = static_cast<unsigned char>(c);
        bool refused = byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?'
            || c == '"' || c == '<' || c == '>' || c == '|';
        out.push_back(refused ? '_' : c);
    }
    return std::string(cut_utf8(out, max_device_bytes));
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}

ConflictNameContext conflict_name_context_at(std::string_view device_name, int64_t now_ms)
{
    int64_t days = (now_ms < 0 ? 0 : now_ms) / 86'400'000;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    return ConflictNameContext { std::string(device_name), text };
}

ConflictNameContext conflict_name_context(std::string_view device_name)
{
    return conflict_name_context_at(device_name, now_ms());
}

std::string conflict_name(std::string_view name, ConflictNameContext const& context)
{
    std::string suffix = " (conflicted copy, ";
    suffix += sanitized_device_name(context.device_name);
    suffix += ", ";
    suffix += context.date;
    suffix += ")";

    size_t dot = name.rfind('.');
    bool split = dot != std::string_view::npos && dot != 0;
    std::string_view stem = split ? name.substr(0, dot) : name;
    std::string_view extension = split ? name.substr(dot) : std::string_view {};
    if (suffix.size() + extension.size() > max_name_bytes) {
        // An extension this long is not one: cut the whole name instead.
        stem = name;
        extension = {};
    }
    size_t room = max_name_bytes > suffix.size() + extension.size() ? max_name_bytes - suffix.size() - extension.size() : 0;
    std::string result(cut_utf8(stem, room));
    result += suffix;
    result += extension;
    return std::string(cut_utf8(result, max_name_bytes));
}

}
