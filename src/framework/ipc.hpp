#pragma once
// One call from the page: what the host delivers (name, arguments, window) and how it is answered.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/memory.hpp"
#include "util/outcome.hpp"

namespace velnor::framework {

class AppHandle;
class StateManager;

// The arguments of a call: one JSON value, or raw bytes with the other arguments as a JSON object.
struct InvokeBody {
    enum class Kind { Json, Raw };
    // First, so destroyed last: a large body gives its memory back once the rest of it is gone.
    std::shared_ptr<void> give_back;
    Kind kind = Kind::Json;
    nlohmann::json json = nlohmann::json::object();  // the arguments (Json), or the side arguments (Raw)
    // The raw payload (Raw); for a body read by from_json_text, the body itself, holding its long strings.
    std::string bytes;
    // Arguments of from_json_text that are long strings: kept out of `json`, unescaped in place in `bytes`.
    struct LongString {
        std::string key;
        std::size_t at = 0, size = 0;
    };
    std::vector<LongString> long_strings;

    static InvokeBody from_json(nlohmann::json v) { return InvokeBody{nullptr, Kind::Json, std::move(v), {}, {}}; }
    static InvokeBody from_bytes(std::string b, nlohmann::json args = nlohmann::json::object()) {
        auto give_back = util::give_back_after(b.size());
        return InvokeBody{std::move(give_back), Kind::Raw, std::move(args), std::move(b), {}};
    }

    // Strings at least this long are not copied into `json`.
    static constexpr std::size_t LONG_STRING = 64 * 1024;
    // A JSON text of arguments, taken over whole: an object's members go into `json`, but for string members of
    // LONG_STRING bytes or more, which stay in the text (a restore document of a million records is one
    // such string of over a gigabyte), checked for valid UTF-8 as the others are. An empty text is no
    // arguments; anything but one object is refused before it is read further, and nesting is limited as
    // the JSON reader limits it. Fails with the reader's text of the first error.
    static Outcome<InvokeBody> from_json_text(std::string text);
    // The same read whole into `json`, for the services, which read their arguments from the tree alone.
    static Outcome<InvokeBody> tree_from_json_text(std::string text);

    // The long string argument `key`, valid while the body lives; none when it is not one.
    std::optional<std::string_view> long_string(std::string_view key) const {
        for (auto it = long_strings.rbegin(); it != long_strings.rend(); ++it) {
            if (it->key == key) return std::string_view(bytes).substr(it->at, it->size);
        }
        return std::nullopt;
    }
};

// The answer of a call: a JSON value, raw bytes (file contents), or one error text.
struct Reply {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    std::string body;  // JSON text, the bytes, or the error text

    static Reply json(std::string text) { return Reply{Kind::Json, std::move(text)}; }
    static Reply bytes(std::string data) { return Reply{Kind::Bytes, std::move(data)}; }
    static Reply error(std::string text) { return Reply{Kind::Error, std::move(text)}; }
};

// Answers one call exactly once; later answers are dropped. Copies share the one answer.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(Reply)> send)
        : state_(std::make_shared<State>(std::move(send))) {}

    void operator()(Reply reply) const {
        if (!state_ || state_->answered.exchange(true)) return;
        state_->send(std::move(reply));
    }
    bool answered() const { return state_ && state_->answered.load(); }

private:
    struct State {
        explicit State(std::function<void(Reply)> s) : send(std::move(s)) {}
        std::function<void(Reply)> send;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state_;
};

// Side arguments sent beside raw bytes: one JSON object, read with the same rules and limits as a body.
Outcome<nlohmann::json> read_arguments_object(std::string_view text);

// What the host delivers for one call.
struct CommandRequest {
    std::string name;          // as sent
    InvokeBody body;
    std::string window = "main";
    AppHandle* app = nullptr;      // events
    StateManager* states = nullptr;  // the managed state
    Responder reply;
};

// The error text of a call whose name no handler claims.
std::string command_not_found(std::string_view name);

}  // namespace velnor::framework
