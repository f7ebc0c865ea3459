#pragma once
// Outcome<T>: what a command's own work ends in, its value or the one error text the user sees.
#include <optional>
#include <string>
#include <utility>

namespace velnor::commands {

template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;

    bool ok() const { return value.has_value(); }
    static Outcome success(T v) { return Outcome{std::move(v), {}}; }
    static Outcome failure(std::string text) { return Outcome{std::nullopt, std::move(text)}; }
};

}  // namespace velnor::commands
