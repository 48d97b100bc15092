#pragma once

#include <expected>
#include <utility>

#include "core/util/core_error.h"

namespace drive {

template<typename T>
using Result = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

namespace detail {
template<typename T>
T release_value(std::expected<T, CoreError>&& result) { return std::move(*result); }
inline void release_value(std::expected<void, CoreError>&&) { }
}

}

// Evaluates a Result; on error returns it from the enclosing function, otherwise yields the value.
// Works for Result<void> too (the expression then has type void).
#define TRY(expression)                                                        \
    ({                                                                         \
        auto _try_result = (expression);                                       \
        if (!_try_result.has_value()) [[unlikely]]                             \
            return std::unexpected(std::move(_try_result).error());            \
        ::drive::detail::release_value(std::move(_try_result));                \
    })
