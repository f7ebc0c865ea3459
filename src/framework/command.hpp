#pragma once
// One command of the registry as data: its name, thread, argument keys and types, and its handler.
// `command<&handler>(name, thread, keys)` derives the argument types from the handler's signature, so the
// table states each command once and the reading code is the same for all of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "framework/app_handle.hpp"
#include "framework/args.hpp"
#include "framework/ipc.hpp"
#include "util/json_writer.hpp"
#include "watcher/watcher_state.hpp"

namespace velnor::framework {

enum class Thread { Task, Main };

struct ArgSpec {
    std::string key;
    std::string type;  // "text", "u32", "list of i64", "optional text", or "app"/"state" when injected
};

// What the framework supplies beside the JSON arguments.
struct CommandContext {
    AppHandle* app = nullptr;
    watcher::WatcherState* state = nullptr;
};

struct CommandSpec;
using Invoker = CommandResult (*)(const CommandSpec&, const InvokeBody&, const CommandContext&);

struct CommandSpec {
    std::string name;
    Thread thread = Thread::Task;
    std::vector<ArgSpec> args;
    Invoker invoke = nullptr;    // reads the arguments, then runs the handler
    Invoker describe = nullptr;  // reads the arguments only and answers them as text (tests)
};

// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {

template <class P>
struct Slot {
    using type = std::decay_t<P>;
    static std::string type_name() { return args::TypeName<type>::get(); }
};
template <>
struct Slot<AppHandle&> {
    using type = AppHandle*;
    static std::string type_name() { return "app"; }
};
template <>
struct Slot<watcher::WatcherState&> {
    using type = watcher::WatcherState*;
    static std::string type_name() { return "state"; }
};

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
    using slots = std::tuple<typename Slot<P>::type...>;
    static constexpr std::size_t arity = sizeof...(P);
    static std::vector<std::string> type_names() { return {Slot<P>::type_name()...}; }
};

// Reads one argument into `out`; on failure fills `error` with the whole invalid-args text.
template <class T>
bool read_slot(const CommandSpec& spec, std::size_t index, const InvokeBody& body, const CommandContext& ctx,
               T& out, std::string& error) {
    const std::string& key = spec.args[index].key;
    if constexpr (std::is_same_v<T, AppHandle*>) {
        out = ctx.app;
        if (!out) { error = invalid_args(key, spec.name, "no application handle"); return false; }
        return true;
    } else if constexpr (std::is_same_v<T, watcher::WatcherState*>) {
        out = ctx.state;
        if (!out) {
            error = "state not managed for field `" + key + "` on command `" + spec.name +
                    "`. You must call `.manage()` before using this command";
            return false;
        }
        return true;
    } else {
        std::string reason;
        if (body.kind == InvokeBody::Kind::Raw) {
            reason = "command " + spec.name + " expected a value for key " + key + " but the IPC call used a bytes payload";
        } else {
            const nlohmann::json* v = nullptr;
            if (body.json.is_object()) {
                auto it = body.json.find(key);
                if (it != body.json.end()) v = &*it;
            }
            if (!v) {
                if (auto text = body.long_string(key)) {
                    if (args::read_long_string(*text, out, reason)) return true;
                    error = invalid_args(key, spec.name, reason);
                    return false;
                }
                if constexpr (args::is_optional<T>) {
                    out.reset();
                    return true;
                }
                reason = "command " + spec.name + " missing required key " + key;
            } else if (args::Reader<T>::read(*v, out, reason)) {
                return true;
            }
        }
        error = invalid_args(key, spec.name, reason);
        return false;
    }
}

template <class Tuple, std::size_t... I>
bool read_all(const CommandSpec& spec, const InvokeBody& body, const CommandContext& ctx, Tuple& slots,
              std::string& error, std::index_sequence<I...>) {
    return (read_slot(spec, I, body, ctx, std::get<I>(slots), error) && ...);
}

template <class T>
decltype(auto) pass(T& slot) {
    if constexpr (std::is_pointer_v<T>) return (*slot);
    else return std::move(slot);
}

// Describing read arguments (tests): strings quoted, floats marked, none for an absent optional.
inline void describe_value(std::string& out, std::string_view v) { json::append_string(out, v); }
inline void describe_value(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void describe_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
inline void describe_value(std::string& out, std::int32_t v) { out += std::to_string(v); }
inline void describe_value(std::string& out, std::int64_t v) { out += std::to_string(v); }
inline void describe_value(std::string& out, float v) { out += "f32 "; json::append_f32(out, v); }
inline void describe_value(std::string& out, AppHandle*) { out += "app"; }
inline void describe_value(std::string& out, watcher::WatcherState*) { out += "state"; }
template <class T>
void describe_value(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        describe_value(out, v[i]);
    }
    out += ']';
}
template <class T>
void describe_value(std::string& out, const std::optional<T>& v) {
    if (v) describe_value(out, *v);
    else out += "none";
}

template <auto Fn>
CommandResult invoke(const CommandSpec& spec, const InvokeBody& body, const CommandContext& ctx) {
    using S = Signature<decltype(Fn)>;
    typename S::slots slots{};
    std::string error;
    if (!read_all(spec, body, ctx, slots, error, std::make_index_sequence<S::arity>{})) return CommandResult::error(error);
    return std::apply([](auto&... s) { return Fn(pass(s)...); }, slots);
}

template <auto Fn>
CommandResult describe(const CommandSpec& spec, const InvokeBody& body, const CommandContext& ctx) {
    using S = Signature<decltype(Fn)>;
    typename S::slots slots{};
    std::string error;
    if (!read_all(spec, body, ctx, slots, error, std::make_index_sequence<S::arity>{})) return CommandResult::error(error);
    std::string out;
    std::apply(
        [&out](auto&... s) {
            bool first = true;
            ((out += first ? "" : ", ", first = false, describe_value(out, s)), ...);
        },
        slots);
    return CommandResult::value(out);
}

[[noreturn]] void bad_spec(std::string_view name, std::size_t keys, std::size_t arity);

}  // namespace detail

// One registry entry; `keys` name the handler's parameters in order ("app" and "state" for the injected ones).
template <auto Fn>
CommandSpec command(std::string name, Thread thread, std::vector<std::string> keys) {
    using S = detail::Signature<decltype(Fn)>;
    if (keys.size() != S::arity) detail::bad_spec(name, keys.size(), S::arity);
    auto types = S::type_names();
    CommandSpec spec{std::move(name), thread, {}, &detail::invoke<Fn>, &detail::describe<Fn>};
    for (std::size_t i = 0; i < keys.size(); ++i) spec.args.push_back(ArgSpec{std::move(keys[i]), std::move(types[i])});
    return spec;
}

}  // namespace velnor::framework
