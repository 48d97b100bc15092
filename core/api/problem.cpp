/*
 * Turns a service answer into a JSON value or a CoreError. decode_json_value looks at the status
 * first: outside 2xx the body goes to error_from_response, which takes what it can from a Problem
 * and falls back to a default code for the status. Within 2xx the body must parse as JSON. Text
 * from outside is filtered on both paths, the detail by displayable_detail and the parser's
 * message by without_echo.
 */
#include "core/api/problem.h"

#include <algorithm>
#include <memory>

#include "core/api/problem_codes.h"
#include "core/api/wire.h"

namespace drive {

// One unreadable field fails the whole record: a malformed current node also discards the code and
// detail already read.
Result<Problem> Problem::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    Problem problem;
    problem.code = TRY(fields.optional_string("code"));
    problem.detail = TRY(fields.optional_string("detail"));
    if (auto const* current = fields.optional("current"))
        problem.current = TRY(ApiNode::from_json(*current));
    return problem;
}

std::string_view default_problem_code(uint16_t status)
{
    switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 402: return "payment_required";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 408: return "request_timeout";
    case 409: return "conflict";
    case 410: return "gone";
    case 412: return "precondition_failed";
    case 413: return "payload_too_large";
    case 415: return "unsupported_media_type";
    case 422: return "unprocessable_entity";
    case 423: return "locked";
    case 426: return "upgrade_required";
    case 429: return "too_many_requests";
    case 500: return "internal_server_error";
    case 502: return "bad_gateway";
    case 503: return "service_unavailable";
    case 504: return "gateway_timeout";
    case 507: return "insufficient_storage";
    default: return "error";
    }
}

bool is_success_status(uint16_t status)
{
    return status >= 200 && status <= 299;
}

bool is_session_ending_code(std::string_view code)
{
    return code == problem_code::device_wipe || code == problem_code::device_revoked || code == problem_code::account_suspended;
}

std::string displayable_detail(std::string_view detail)
{
    std::string kept;
    // A UTF-8 character takes at most four bytes, so 800 bytes hold the longest result, and a huge
    // detail does not cause a huge reservation.
    kept.reserve(std::min(detail.size(), max_problem_detail_characters * 4));
    size_t characters = 0;
    bool space_pending = false;
    bool cut = false;
    for (size_t i = 0; i < detail.size();) {
        auto const byte = static_cast<unsigned char>(detail[i]);
        // The lead byte gives the length: 0xc3 starts two bytes, 0xe2 three, 0xf0 four. A stray
        // continuation byte counts as one.
        size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        // Keeps length equal to character.size() when the text ends inside a sequence; the read of
        // character[1] below relies on that.
        length = std::min(length, detail.size() - i);
        std::string_view const character = detail.substr(i, length);
        i += length;
        if (byte == '\n' || byte == '\r' || byte == '\t' || byte == ' ') {
            // The space is owed, not written: a run collapses into one, a leading run is dropped,
            // and a trailing one is never paid out.
            space_pending = !kept.empty();
            continue;
        }
        bool const c0_or_delete = byte < 0x20 || byte == 0x7f;
        // U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f; from 0xa0 on the
        // characters are kept.
        bool const c1 = byte == 0xc2 && length == 2 && static_cast<unsigned char>(character[1]) < 0xa0;
        if (c0_or_delete || c1)
            continue;
        // Counts an owed space together with its character. With 199 kept and a space owed the sum
        // is 201, so the text is cut; without the space it is 200 and fits.
        if (characters + (space_pending ? 1 : 0) + 1 > max_problem_detail_characters) {
            cut = true;
            break;
        }
        if (space_pending) {
            kept += ' ';
            ++characters;
            space_pending = false;
        }
        kept += character;
        ++characters;
    }
    if (cut) {
        // Room for the ellipsis: drop whole characters from the end until it fits.
        while (characters + 1 > max_problem_detail_characters && !kept.empty()) {
            // Steps back over continuation bytes to the lead byte, so that no partial character is
            // left.
            size_t last = kept.size() - 1;
            while (last > 0 && (static_cast<unsigned char>(kept[last]) & 0xc0) == 0x80)
                --last;
            kept.resize(last);
            --characters;
        }
        // Dropping a character can bare the space before it, which would otherwise stand in front
        // of the ellipsis.
        if (!kept.empty() && kept.back() == ' ') {
            kept.pop_back();
            --characters;
        }
        kept += "\xe2\x80\xa6";
    }
    return kept;
}

CoreError error_from_response(uint16_t status, std::string_view body)
{
    Problem problem;
    // Failures to parse or read are dropped on purpose: the status alone still makes a usable
    // error.
    if (auto value = parse_json(body)) {
        if (auto read = Problem::from_json(*value))
            problem = std::move(*read);
    }
    HttpError error;
    error.status = status;
    error.code = problem.code && !problem.code->empty() ? std::move(*problem.code) : std::string(default_problem_code(status));
    error.detail = displayable_detail(problem.detail.value_or(std::string()));
    if (problem.current)
        error.current = std::make_shared<RemoteNode const>(remote_node_from_api(std::move(*problem.current)));
    return CoreError::http(std::move(error));
}

namespace {
// nlohmann ends its syntax messages with "; last read: '<the text read so far>'", which may be
// the start of a secret; keep only what went wrong and where.
std::string without_echo(std::string message)
{
    auto echo = message.find("; last read:");
    if (echo != std::string::npos)
        message.erase(echo);
    return message;
}
}

Result<Json> decode_json_value(ApiResponse const& response, std::string_view record)
{
    // Comes before parsing, so an HTML page sent with a 502 is reported as an HTTP error and not
    // as invalid JSON.
    if (!is_success_status(response.status))
        return fail(error_from_response(response.status, response.body));
    auto value = parse_json(response.body);
    if (!value)
        return fail(CoreError::serialization("invalid JSON for " + std::string(record) + ": " + without_echo(value.error().message())));
    return std::move(*value);
}

}
