#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/api_node.h"
#include "core/api/http.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// The JSON body the service sends with a failing status. Every key may be missing or null.
struct Problem {
    std::optional<std::string> code;
    std::optional<std::string> detail;
    std::optional<ApiNode> current;

    static constexpr std::string_view record_name = "struct Problem";
    static Result<Problem> from_json(Json const& value);
};

// The code of a status whose answer names none: "not_found" for 404 and so on for the statuses
// 400..507 the service uses; "error" for every other status.
std::string_view default_problem_code(uint16_t status);

// The most characters of a service's detail text kept for display.
inline constexpr size_t max_problem_detail_characters = 200;

// Always CoreError::Http. A body that is not a readable Problem counts as one with no keys; an
// empty code is replaced by the status's default code. The detail is made fit for a status line:
// line breaks and tabs become single spaces, other control characters (C0, DEL, C1) are dropped,
// the ends are trimmed, and a text longer than max_problem_detail_characters is cut to that many
// characters, the last of them an ellipsis.
CoreError error_from_response(uint16_t status, std::string_view body);

// The detail text as error_from_response keeps it.
std::string displayable_detail(std::string_view detail);

bool is_success_status(uint16_t status);

// The three problem codes of a 401 that end the session rather than ask for a refresh (exact,
// case-sensitive).
bool is_session_ending_code(std::string_view code);

// The body of a 2xx answer as one strict JSON value; `record` names what was expected in
// messages. A failing status gives error_from_response. Messages never quote the body: a body
// that breaks off inside a string would otherwise leak part of it (a token, say) into the error.
Result<Json> decode_json_value(ApiResponse const& response, std::string_view record);

// decode_json_value read by `read` (Json const& -> Result<T>).
template<typename Read>
auto decode_json(ApiResponse const& response, std::string_view record, Read read) -> decltype(read(std::declval<Json const&>()))
{
    auto value = TRY(decode_json_value(response, record));
    return read(value);
}

// For records with `record_name` and `from_json`.
template<typename Record>
Result<Record> decode_json(ApiResponse const& response)
{
    return decode_json(response, Record::record_name, [](Json const& value) { return Record::from_json(value); });
}

}
