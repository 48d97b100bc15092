#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/util/result.h"

// Failures of the cloud-files layer are HRESULT values, so that the layers above report them as
// the same short texts on every platform: "hresult:" and the value as "0x" with lowercase hex
// digits and no leading zeros. They travel as CoreError Io values whose error code lives in
// hresult_category() and whose message() is that text.
namespace drive {

using HResult = uint32_t;

inline constexpr HResult hresult_access_denied = 0x80070005;   // EACCES, EPERM
inline constexpr HResult hresult_file_not_found = 0x80070002;  // ENOENT
inline constexpr HResult hresult_already_exists = 0x800700b7;  // EEXIST
inline constexpr HResult hresult_fail = 0x80004005;            // every other failure

std::error_category const& hresult_category();

// "hresult:0x80070005".
std::string hresult_text(HResult value);

// The error for `value`: CoreError Io, code in hresult_category(), message() hresult_text(value).
CoreError hresult_error(HResult value);

// The HRESULT an errno maps to: EACCES and EPERM 0x80070005, ENOENT 0x80070002, EEXIST
// 0x800700b7, anything else 0x80004005.
HResult hresult_from_errno(int error_number);
CoreError hresult_from_errno_error(int error_number);

// The HRESULT an error carries: its own value for an hresult error, the errno mapping for an Io
// error in the generic or system category, 0x80004005 for everything else.
HResult hresult_of(CoreError const& error);

// `error` as an hresult error (unchanged when it already is one).
CoreError as_hresult_error(CoreError const& error);

// A Result whose failure is turned into an hresult error.
template<typename T>
Result<T> as_hresult(Result<T> result)
{
    if (!result)
        return fail(as_hresult_error(result.error()));
    return result;
}

}
