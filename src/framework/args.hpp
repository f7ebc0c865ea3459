#pragma once
// Reading typed command arguments from JSON, with the JSON reader's descriptions of a mismatch,
// e.g. "invalid type: floating point `7.0`, expected u32" or "invalid value: integer `-1`, expected u32".
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnor::framework::args {

// How a JSON value is named in a mismatch: "integer `-1`", "floating point `7.0`", "string \"7\"", "null".
std::string unexpected(const nlohmann::json& v);
// "invalid type: {unexpected}, expected {what}"
std::string invalid_type(const nlohmann::json& v, std::string_view expected);
// "invalid value: {unexpected}, expected {what}"
std::string invalid_value(const nlohmann::json& v, std::string_view expected);
// The shortest round-trip form of a double as the JSON reader writes it: "7.0", "1e300", "0.0001".
std::string format_float(double v);

// Reads one value of type T; on a mismatch fills `reason` and returns false.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    static constexpr std::string_view name = "text";
    static bool read(const nlohmann::json& v, std::string& out, std::string& reason) {
        if (!v.is_string()) { reason = invalid_type(v, "a string"); return false; }
        out = v.get_ref<const std::string&>();
        return true;
    }
};

// A view of a JSON string argument, valid while the call's arguments live (for texts too large to copy).
template <>
struct Reader<std::string_view> {
    static constexpr std::string_view name = "text";
    static bool read(const nlohmann::json& v, std::string_view& out, std::string& reason) {
        if (!v.is_string()) { reason = invalid_type(v, "a string"); return false; }
        out = v.get_ref<const std::string&>();
        return true;
    }
};

template <>
struct Reader<bool> {
    static constexpr std::string_view name = "bool";
    static bool read(const nlohmann::json& v, bool& out, std::string& reason) {
        if (!v.is_boolean()) { reason = invalid_type(v, "a boolean"); return false; }
        out = v.get<bool>();
        return true;
    }
};

template <>
struct Reader<float> {
    static constexpr std::string_view name = "f32";
    static bool read(const nlohmann::json& v, float& out, std::string& reason) {
        if (v.is_number_unsigned()) out = static_cast<float>(v.get<std::uint64_t>());
        else if (v.is_number_integer()) out = static_cast<float>(v.get<std::int64_t>());
        else if (v.is_number_float()) out = static_cast<float>(v.get<double>());
        else { reason = invalid_type(v, "f32"); return false; }
        return true;
    }
};

namespace detail {
template <class T>
bool read_integer(const nlohmann::json& v, T& out, std::string& reason, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            reason = invalid_value(v, name);
            return false;
        }
        out = static_cast<T>(u);
        return true;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
                reason = invalid_value(v, name);
                return false;
            }
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
                reason = invalid_value(v, name);
                return false;
            }
        }
        out = static_cast<T>(i);
        return true;
    }
    reason = invalid_type(v, name);
    return false;
}
}  // namespace detail

template <>
struct Reader<std::uint32_t> {
    static constexpr std::string_view name = "u32";
    static bool read(const nlohmann::json& v, std::uint32_t& out, std::string& reason) {
        return detail::read_integer(v, out, reason, "u32");
    }
};

template <>
struct Reader<std::int32_t> {
    static constexpr std::string_view name = "i32";
    static bool read(const nlohmann::json& v, std::int32_t& out, std::string& reason) {
        return detail::read_integer(v, out, reason, "i32");
    }
};

template <>
struct Reader<std::int64_t> {
    static constexpr std::string_view name = "i64";
    static bool read(const nlohmann::json& v, std::int64_t& out, std::string& reason) {
        return detail::read_integer(v, out, reason, "i64");
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static bool read(const nlohmann::json& v, std::vector<T>& out, std::string& reason) {
        if (!v.is_array()) { reason = invalid_type(v, "a sequence"); return false; }
        out.clear();
        out.reserve(v.size());
        for (const auto& item : v) {
            T value{};
            if (!Reader<T>::read(item, value, reason)) return false;
            out.push_back(std::move(value));
        }
        return true;
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static bool read(const nlohmann::json& v, std::optional<T>& out, std::string& reason) {
        if (v.is_null()) { out.reset(); return true; }
        T value{};
        if (!Reader<T>::read(v, value, reason)) return false;
        out = std::move(value);
        return true;
    }
};

// Reads a long string argument (kept out of the JSON tree): a view where one is asked for, a copy for a text;
// any other type reads it as the JSON string it is.
template <class T>
bool read_long_string(std::string_view text, T& out, std::string& reason) {
    if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::optional<std::string_view>>) {
        out = text;
        return true;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
        out = std::string(text);
        return true;
    } else {
        return Reader<T>::read(nlohmann::json(std::string(text)), out, reason);
    }
}

// The registry's name of an argument type: "text", "u32", "list of i64", "optional i32".
template <class T>
struct TypeName {
    static std::string get() { return std::string(Reader<T>::name); }
};
template <class T>
struct TypeName<std::vector<T>> {
    static std::string get() { return "list of " + TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::optional<T>> {
    static std::string get() { return "optional " + TypeName<T>::get(); }
};

// A missing key of an optional argument reads as none; of any other as an error.
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

}  // namespace velnor::framework::args
