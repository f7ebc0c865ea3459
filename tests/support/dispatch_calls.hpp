#pragma once
// Calls delivered as a host's main loop delivers them: on the calling thread, through the application's
// dispatcher, each answered through a future. For test files only (it checks with gtest).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/registry.hpp"

namespace velnor::testing {

class NullApp : public framework::AppHandle {
public:
    void emit(std::string_view, std::string) override {}
};

inline std::future<framework::Reply> deliver(const std::string& name, nlohmann::json args) {
    static NullApp app;
    auto promise = std::make_shared<std::promise<framework::Reply>>();
    auto answer = promise->get_future();
    framework::CommandRequest request;
    request.app = &app;
    request.name = name;
    request.body = framework::InvokeBody::from_json(std::move(args));
    request.reply = framework::Responder([promise](framework::Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(framework::dispatch_command(request)) << name;
    return answer;
}

// The answer's body, "error: {body}" for an error, or "no answer" when none came within `guard` (only against
// a hang; never a timing assertion).
inline std::string text_of(std::future<framework::Reply>& answer, std::chrono::seconds guard) {
    if (answer.wait_for(guard) != std::future_status::ready) return "no answer";
    framework::Reply r = answer.get();
    return r.kind == framework::Reply::Kind::Error ? "error: " + r.body : r.body;
}

}  // namespace velnor::testing
