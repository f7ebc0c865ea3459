/*
 * Runs blocking work on one process-wide pool of detached threads, built on first use. The pool
 * starts with max(8, usable cores) workers. `spawn` queues a task and adds one more worker while
 * queued tasks outnumber idle workers, up to 256. Each worker waits on the condition variable,
 * takes the front task, runs it without the lock, then counts itself idle again.
 */
#include "framework/runtime.hpp"
#include "util/cores.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velnor::framework::runtime {
namespace {

constexpr std::size_t MIN_WORKERS = 8;
constexpr std::size_t MAX_WORKERS = 256;

class Pool {
public:
    Pool() {
        std::size_t n = std::max<std::size_t>(MIN_WORKERS, util::usable_cores());
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) start_worker();
    }

    void spawn(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // A new worker counts as idle from the moment it is started. With 8 idle workers and one
        // queued task, no thread is added. With all 8 busy (`idle_` is 0), the first queued task
        // starts a ninth.
        if (idle_ < queue_.size() && workers_ < MAX_WORKERS) start_worker();
        ready_.notify_one();
    }

    std::size_t workers() {
        std::lock_guard lock(mutex_);
        return workers_;
    }

private:
    // Called with mutex_ held.
    void start_worker() {
        ++workers_;
        ++idle_;
        std::thread([this] { work(); }).detach();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The predicate guards against spurious wakeups; a woken worker that finds the queue
            // already emptied waits again.
            ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what it holds (a call's arguments) is freed before the lock is taken again
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t workers_ = 0;
    // Counts workers not running a task, including ones started but not yet waiting. Like every
    // field here, it is guarded by `mutex_`.
    std::size_t idle_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: workers may still run when the process exits
    return *p;
}

}  // namespace

void spawn(std::function<void()> task) { pool().spawn(std::move(task)); }

std::size_t worker_count() { return pool().workers(); }

}  // namespace velnor::framework::runtime
