#pragma once

#include <expected>
#include <utility>

#include "core/util/core_error.h"

namespace drive {

// A value or the CoreError that stands in for it. [[nodiscard]]: an error dropped without a look
// is a fault hidden, so ignoring one must be written out as (void).
template<typename T>
class [[nodiscard]] Result : public std::expected<T, CoreError> {
public:
    using std::expected<T, CoreError>::expected;
    Result() = default;
    Result(std::expected<T, CoreError> const& other)
        : std::expected<T, CoreError>(other)
    {
    }
    Result(std::expected<T, CoreError>&& other)
        : std::expected<T, CoreError>(std::move(other))
    {
    }
};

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
