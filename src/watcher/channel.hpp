#pragma once
// An unbounded multi-producer queue with one receiving end. The channel closes for the receiver when
// every Sender is gone and the queue is drained; a send fails once the Receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velnor::watcher {

template <class T>
class Channel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender(const Sender& other) : shared_(other.shared_) { attach(); }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(const Sender& other) {
            if (this != &other) {
                detach();
                shared_ = other.shared_;
                attach();
            }
            return *this;
        }
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                detach();
                shared_ = std::move(other.shared_);
            }
            return *this;
        }
        ~Sender() { detach(); }

        // False when the receiver is gone; the item is then dropped.
        bool send(T item) const {
            {
                std::lock_guard lock(shared_->mutex);
                if (!shared_->receiver_alive) return false;
                shared_->queue.push_back(std::move(item));
            }
            shared_->ready.notify_one();
            return true;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) { attach(); }
        void attach() {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
        void detach() {
            if (!shared_) return;
            {
                std::lock_guard lock(shared_->mutex);
                --shared_->senders;
            }
            shared_->ready.notify_all();
            shared_.reset();
        }
        std::shared_ptr<Shared> shared_;
    };

    enum class Status { Item, Empty, Closed };

    struct Received {
        Status status;
        std::optional<T> item;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!shared_) return;
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            shared_->queue.clear();
        }

        // The next item without waiting; Empty when none is queued, Closed when none can come.
        Received try_recv() {
            std::lock_guard lock(shared_->mutex);
            return take_locked();
        }

        // The next item, waiting up to `timeout`; Empty when the time ran out.
        template <class Rep, class Period>
        Received recv_timeout(std::chrono::duration<Rep, Period> timeout) {
            std::unique_lock lock(shared_->mutex);
            shared_->ready.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
            return take_locked();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
        Received take_locked() {
            if (!shared_->queue.empty()) {
                Received r{Status::Item, std::move(shared_->queue.front())};
                shared_->queue.pop_front();
                return r;
            }
            return Received{shared_->senders == 0 ? Status::Closed : Status::Empty, std::nullopt};
        }
        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> make() {
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace velnor::watcher
