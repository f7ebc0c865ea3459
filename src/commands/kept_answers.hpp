#pragma once
// Answers kept for one generation of the store's records: a value made for a key is answered again until
// the next commit that changes records (or any commit of another connection to the file), and callers asking for
// a key whose value is being made wait for it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/record_list.hpp"
#include "util/result.hpp"

namespace velnor::commands {

template <class T>
class KeptAnswers {
public:
    // A value with the generation of the store it was read from (none when that is not known).
    struct Made {
        T value;
        std::optional<database::queries::Generation> seen;
    };
    struct Answer {
        std::shared_ptr<const T> value;
        std::optional<database::queries::Generation> seen;
    };

    // The kept value of `key`, or the one `make` makes now (on views of the store taken after this call). A
    // value read from the store as it stood when it was asked for is kept.
    Result<Answer> get(const std::string& key, const std::function<Result<Made>()>& make) {
        const auto as_of = database::queries::commit_generation();
        const auto outside = database::queries::outside_commits();
        if (!as_of || !outside) return made(make, nullptr);
        std::shared_future<Result<Answer>> waiting;
        std::shared_ptr<std::promise<Result<Answer>>> promise;
        {
            std::lock_guard lock(mutex_);
            if (generation_ != as_of->record_commits || outside_ != *outside || answers_.size() >= MAX_KEYS) {
                answers_.clear();
                generation_ = as_of->record_commits;
                outside_ = *outside;
            }
            auto it = answers_.find(key);
            if (it != answers_.end()) {
                waiting = it->second;
            } else {
                promise = std::make_shared<std::promise<Result<Answer>>>();
                answers_.emplace(key, promise->get_future().share());
            }
        }
        if (!promise) return waiting.get();
        auto r = made(make, promise.get());
        if (!r || !r->seen || r->seen->record_commits != as_of->record_commits) {
            std::lock_guard lock(mutex_);
            if (generation_ == as_of->record_commits && outside_ == *outside) answers_.erase(key);
        }
        return r;
    }

private:
    static constexpr std::size_t MAX_KEYS = 32;

    Result<Answer> made(const std::function<Result<Made>()>& make, std::promise<Result<Answer>>* promise) {
        try {
            Result<Answer> r = [&]() -> Result<Answer> {
                auto m = make();
                if (!m) return std::unexpected(std::move(m).error());
                return Answer{std::make_shared<const T>(std::move(m->value)), m->seen};
            }();
            if (promise) promise->set_value(r);
            return r;
        } catch (...) {
            if (promise) promise->set_exception(std::current_exception());
            throw;
        }
    }

    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::uint64_t outside_ = 0;
    std::map<std::string, std::shared_future<Result<Answer>>> answers_;
};

}  // namespace velnor::commands
