/*
 * Picks the error kind by exact comparison, so a text not listed, such as "open" or "hresult:0x…",
 * becomes Io with its text unchanged.
 */
#include "desktop/cloudfiles/cloud_errors.h"

#include <string>
#include <system_error>

namespace drive {

CoreError cloud_error(std::string_view text)
{
    std::string message(text);
    if (text == "unknown_domain" || text == "path")
        return CoreError::not_found(std::move(message));
    if (text == "unsafe_name")
        return CoreError::invalid_value(std::move(message));
    return CoreError::io(std::make_error_code(std::errc::io_error), std::move(message));
}

}
