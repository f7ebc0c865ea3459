#pragma once
// Work on a list whose slow part may run side by side while its effects must happen one after another:
// `prepare` runs for the items on up to `workers` threads; `finish` runs on the calling thread strictly in
// list order, for runs of consecutive prepared items: whenever the next unfinished item is prepared, it
// gets that item with every later one that is prepared by then (at most `max_run` in all). The outcome is
// the same as preparing and finishing the items one after another.
#include "util/cores.hpp"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace velnor::commands {

// One worker per core, never more than there are items (at least one).
inline std::size_t workers_for(std::size_t items) {
    const std::size_t cores = util::usable_cores();
    return std::max<std::size_t>(1, std::min(cores, items));
}

// prepare(i) -> P on the workers; finish(first, std::span<P> run) on the caller for the items first,
// first + 1, ... With one worker every run is one item, prepared just before it is finished. An exception
// of either is rethrown here at the item where it arose, after the workers have stopped and every
// earlier item has been finished.
template <class P, class Prepare, class Finish>
void in_order(std::size_t count, std::size_t workers, std::size_t max_run, Prepare prepare, Finish finish) {
    if (workers <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            P one[1] = {prepare(i)};
            finish(i, std::span<P>(one));
        }
        return;
    }
    max_run = std::max<std::size_t>(1, max_run);
    struct Slot {
        std::optional<P> value;
        std::exception_ptr error;
        bool ready = false;
    };
    std::vector<Slot> slots(count);
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    auto work = [&] {
        while (!stop) {
            const std::size_t i = next++;
            if (i >= count) return;
            Slot made;
            try {
                made.value.emplace(prepare(i));
            } catch (...) {
                made.error = std::current_exception();
            }
            made.ready = true;
            {
                std::lock_guard lock(mutex);
                slots[i] = std::move(made);
            }
            done.notify_all();
        }
    };
    std::vector<std::thread> threads;
    struct Join {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        ~Join() {
            stop = true;
            for (auto& t : threads) t.join();
        }
    } join{threads, stop};
    for (std::size_t w = 0; w < std::min(workers, count); ++w) threads.emplace_back(work);

    std::vector<P> run;
    for (std::size_t first = 0; first < count;) {
        std::exception_ptr error;
        run.clear();
        {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return slots[first].ready; });
            for (std::size_t i = first; i < count && run.size() < max_run && slots[i].ready; ++i) {
                if (slots[i].error) {
                    if (run.empty()) error = slots[i].error;
                    break;
                }
                run.push_back(std::move(*slots[i].value));
                slots[i].value.reset();
            }
        }
        if (error) std::rethrow_exception(error);
        finish(first, std::span<P>(run));
        first += run.size();
    }
}

}  // namespace velnor::commands
