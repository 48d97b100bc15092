/*
 * Runs a table of errors through upload_rejection_kind to check that a kind comes back only for an
 * exact pairing of HTTP status and problem code.
 */
#include <gtest/gtest.h>

#include "core/api/upload_rejection.h"

namespace drive {
namespace {

CoreError http(uint16_t status, std::string code)
{
    return CoreError::http(HttpError { status, std::move(code), "", nullptr });
}

TEST(UploadRejectionKind, ExactStatusAndCode)
{
    struct Case {
        CoreError error;
        std::optional<std::string_view> kind;
    };
    // After the three matches come near misses: a known code under the other status, different
    // letter case, another 403 code, and errors of other kinds that merely carry a known code as
    // their text.
    Case const cases[] = {
        { http(403, "file_infected"), "infected" },
        { http(422, "file_type_too_large"), "too_large" },
        { http(422, "file_type_blocked"), "not_allowed" },
        { http(403, "file_type_blocked"), std::nullopt },
        { http(422, "file_infected"), std::nullopt },
        { http(422, "File_Type_Blocked"), std::nullopt },
        { http(403, "forbidden"), std::nullopt },
        { CoreError::remote("file_infected"), std::nullopt },
        { CoreError::invalid_value("file_type_blocked"), std::nullopt },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(upload_rejection_kind(entry.error), entry.kind) << entry.error.to_string();
}

}
}
