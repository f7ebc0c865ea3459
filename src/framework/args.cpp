/*
 * Turns a JSON value that failed to read into the mismatch text the argument readers report.
 * unexpected names the value's kind and, for a scalar, the value itself. invalid_type and
 * invalid_value then wrap that name with the expected one.
 */
#include "framework/args.hpp"

#include "error.hpp"
#include "util/json_writer.hpp"

namespace velnor::framework::args {

std::string format_float(double v) {
    std::string out;
    json::append_f64(out, v);
    return out;
}

std::string unexpected(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        // nlohmann holds non-negative integers as unsigned and negative ones as signed, so both
        // branches give the same "integer" wording, e.g. -1 becomes "integer `-1`".
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
        case nlohmann::json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Any remaining kind, such as binary, is named as bytes.
        default: return "bytes";
    }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
    return "invalid value: " + unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace velnor::framework::args
