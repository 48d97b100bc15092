#pragma once

#include <optional>
#include <string_view>

#include "core/util/core_error.h"

namespace drive {

// The refusal of an uploaded file's content, by the exact status and problem code of the
// service's answer: "infected" (403 "file_infected"), "too_large" (422 "file_type_too_large")
// or "not_allowed" (422 "file_type_blocked"); nothing for every other error.
std::optional<std::string_view> upload_rejection_kind(CoreError const& error);

}
