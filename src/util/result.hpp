#pragma once
// Result<T>: a value or an AppError. Internal operations return it; nothing throws across modules.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"

namespace velnor {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const AppError& error() const { return std::get<1>(v_); }
    AppError&& take_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AppError error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const AppError& error() const { return *e_; }
    AppError&& take_error() { return std::move(*e_); }

private:
    std::optional<AppError> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace velnor

// Propagates a failed Result from the enclosing function.
#define VELNOR_TRY(expr)                                  \
    do {                                                  \
        auto velnor_try_r_ = (expr);                      \
        if (!velnor_try_r_) return velnor_try_r_.take_error(); \
    } while (0)
