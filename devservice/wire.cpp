/*
 * Turns the service's results into what goes over the wire: problem answers, JSON replies,
 * timestamps and node records, and reads integers back out of query strings. The refusals build on
 * each other: wait_problem() fills a body and hands it to problem_body(), which derives the
 * Retry-After header from it, so header and body cannot disagree on whether to wait. The functions
 * keep no state between calls.
 */
#include "devservice/wire.h"

#include "core/api/problem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace drive::dev {

Reply::Reply(CoreError const& error)
    : Reply(problem(500, "internal_server_error", error.to_string()))
{
}

Reply problem(int status, std::string_view code, std::string_view detail, std::optional<OrderedJson> current)
{
    OrderedJson body = OrderedJson::object();
    body["code"] = std::string(code.empty() ? default_problem_code(uint16_t(status)) : code);
    body["detail"] = std::string(detail);
    if (current)
        body["current"] = std::move(*current);
    return Reply(status, write_json(body));
}

Reply problem_body(int status, OrderedJson body)
{
    Reply reply(status, write_json(body));
    if (auto it = body.find("retryAfter"); it != body.end() && it->is_number()) {
        // A fraction is rounded up so the client never comes back early: 0.2 is sent as 1 and 2.5
        // as 3. The upper bound keeps the cast to int64_t in range. Zero, negative or huge values
        // stay in the body but get no header.
        auto seconds = it->get<double>();
        if (seconds > 0 && seconds < 1e9)
            reply.headers.emplace_back("Retry-After", std::to_string(int64_t(std::ceil(seconds))));
    }
    return reply;
}

Reply wait_problem(int status, std::string_view code, std::string_view detail, int64_t retry_after_seconds)
{
    OrderedJson body = OrderedJson::object();
    body["code"] = std::string(code);
    body["detail"] = std::string(detail);
    body["retryAfter"] = std::max<int64_t>(1, retry_after_seconds);
    return problem_body(status, std::move(body));
}

Reply json_reply(int status, OrderedJson const& value) { return Reply(status, write_json(value)); }

// The media type is emptied as well, since the default would announce JSON for a body that has
// none.
Reply empty_reply(int status) { return Reply(status, "", ""); }

std::string format_timestamp(int64_t milliseconds)
{
    constexpr int64_t day_ms = 86400000;
    int64_t days = milliseconds / day_ms;
    int64_t rest = milliseconds % day_ms;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives day 0 and
    // rest -1, which becomes day -1 and 86399999, that is 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += day_ms;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian), after H. Hinnant's algorithm.
    int64_t z = days + 719468;
    // An era is 400 years, or 146097 days; the subtraction makes the division round down for
    // negative z. Day 0 gives z 719468, era 4, day_of_era 135080 and year_of_era 369, so year
    // starts as 1969.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t day_of_era = z - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t year = year_of_era + era * 400;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Years are counted from March here, which puts the leap day last. Day 0 has day_of_year 306,
    // so shifted_month is 10, day is 1 and month is January; the year then moves on to 1970.
    int64_t shifted_month = (5 * day_of_year + 2) / 153;
    int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    if (month <= 2)
        ++year;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", (long long)year,
        (long long)month, (long long)day, (long long)(rest / 3600000), (long long)(rest / 60000 % 60),
        (long long)(rest / 1000 % 60), (long long)(rest % 1000));
    return text;
}

OrderedJson node_json(NodeRow const& node)
{
    OrderedJson json = OrderedJson::object();
    json["id"] = node.id.to_string();
    json["parentId"] = optional_uuid_json(node.parent_id);
    json["kind"] = std::string(node_kind_text(node.kind));
    json["name"] = node.name;
    json["version"] = node.version;
    // The revision fields of the row mean nothing without an id, so a node without one sends null,
    // and the key is present either way.
    if (node.revision_id) {
        OrderedJson revision = OrderedJson::object();
        revision["id"] = node.revision_id->to_string();
        revision["size"] = node.size;
        revision["contentHash"] = node.content_hash;
        revision["mimeType"] = node.mime_type;
        revision["createdAt"] = format_timestamp(node.revision_created_at);
        json["revision"] = std::move(revision);
    } else {
        json["revision"] = nullptr;
    }
    json["trashedAt"] = node.trashed_at ? OrderedJson(format_timestamp(*node.trashed_at)) : OrderedJson(nullptr);
    json["updatedAt"] = format_timestamp(node.updated_at);
    return json;
}

std::optional<int64_t> parse_int64(std::string_view text)
{
    if (text.empty() || text == "-")
        return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" parses as 12 but leaves end
    // short of the text. A leading "+" or space and a value out of range are refused as well.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}
