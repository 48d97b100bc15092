/*
 * Maps failures to HRESULT values and wraps them as CoreError Io values. An errno goes through
 * hresult_from_errno and then hresult_error, which attaches the category and the text. In the
 * other direction hresult_of reads the value back, and as_hresult_error uses it to convert errors
 * that came from elsewhere.
 */
#include "desktop/platform/cloudfiles/cf_result.h"

#include <cerrno>
#include <cstdio>

namespace drive {

namespace {

class HResultCategory final : public std::error_category {
public:
    char const* name() const noexcept override { return "hresult"; }
    std::string message(int value) const override { return hresult_text(static_cast<HResult>(value)); }
};

}

std::error_category const& hresult_category()
{
    // Categories compare by address, so hresult_of recognises its own errors only because every
    // caller gets this one object.
    static HResultCategory const category;
    return category;
}

std::string hresult_text(HResult value)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(value));
    return std::string("hresult:0x") + digits;
}

CoreError hresult_error(HResult value)
{
    // The cast to int makes 0x80070005 negative (-2147024891); hresult_of casts it back to the
    // same 32 bits.
    return CoreError::io(std::error_code(static_cast<int>(value), hresult_category()), hresult_text(value));
}

HResult hresult_from_errno(int error_number)
{
    switch (error_number) {
    case EACCES:
    case EPERM:
        return hresult_access_denied;
    case ENOENT:
        return hresult_file_not_found;
    case EEXIST:
        return hresult_already_exists;
    default:
        return hresult_fail;
    }
}

CoreError hresult_from_errno_error(int error_number)
{
    return hresult_error(hresult_from_errno(error_number));
}

HResult hresult_of(CoreError const& error)
{
    if (!error.is(CoreError::Kind::Io))
        return hresult_fail;
    auto code = error.io_code();
    if (code.category() == hresult_category())
        return static_cast<HResult>(code.value());
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return hresult_from_errno(code.value());
    return hresult_fail;
}

CoreError as_hresult_error(CoreError const& error)
{
    if (error.is(CoreError::Kind::Io) && error.io_code().category() == hresult_category())
        return error;
    return hresult_error(hresult_of(error));
}

}
