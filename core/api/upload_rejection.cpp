#include "core/api/upload_rejection.h"

namespace drive {

std::optional<std::string_view> upload_rejection_kind(CoreError const& error)
{
    auto const* http = error.http_error();
    if (!http)
        return std::nullopt;
    if (http->status == 403 && http->code == "file_infected")
        return "infected";
    if (http->status == 422 && http->code == "file_type_too_large")
        return "too_large";
    if (http->status == 422 && http->code == "file_type_blocked")
        return "not_allowed";
    return std::nullopt;
}

}
