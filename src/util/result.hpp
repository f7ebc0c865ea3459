#pragma once
// Result<T>: a value or an AppError. Internal operations return it; nothing throws across modules.
#include <expected>
#include <utility>

#include "error.hpp"

namespace velnor {

template <class T>
using Result = std::expected<T, AppError>;

}  // namespace velnor

// Propagates a failed Result from the enclosing function.
#define VELNOR_TRY(expr)                                                   \
    do {                                                                   \
        auto velnor_try_r_ = (expr);                                       \
        if (!velnor_try_r_) return std::unexpected(std::move(velnor_try_r_).error()); \
    } while (0)
