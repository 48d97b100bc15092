/*
 * Maps three refusals of uploaded content to short kind names; status and code must both match, so
 * "file_infected" with a 422 gives nullopt.
 */
#include "core/api/upload_rejection.h"

#include "core/api/problem_codes.h"

namespace drive {

std::optional<std::string_view> upload_rejection_kind(CoreError const& error)
{
    if (error.has_status(403) && error.has_code(problem_code::file_infected))
        return "infected";
    if (error.has_status(422) && error.has_code(problem_code::file_type_too_large))
        return "too_large";
    if (error.has_status(422) && error.has_code(problem_code::file_type_blocked))
        return "not_allowed";
    return std::nullopt;
}

}
