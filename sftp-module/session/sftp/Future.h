// The result of an asynchronous SFTP request: a one-shot future like std::future, completed by the
// client's receiving thread. get() moves the value or the error out of the shared state under its
// lock, so the error object is released in the thread that took it; with std::future its last
// reference could be dropped in the completing thread, inside the uninstrumented C++ run time,
// which ThreadSanitizer reports as a race.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace veldrin::sftp {

namespace detail {

template <class T>
struct FutureState {
    using Value = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    template <class... Args>
    void setValue(Args&&... args) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            if constexpr (std::is_void_v<T>) {
                value = true;
            } else {
                value.emplace(std::forward<Args>(args)...);
            }
            done = true;
        }
        ready.notify_all();
    }

    void setError(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            error = std::move(e);
            done = true;
        }
        ready.notify_all();
    }

    bool isDone() {
        std::lock_guard lock(mutex);
        return done;
    }

    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    Value value{};
    std::exception_ptr error;
};

}  // namespace detail

template <class T>
class Future {
  public:
    Future() = default;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }

    // Waits for the result and takes it: returns the value or throws the request's error. The
    // future is empty afterwards.
    T get() {
        std::shared_ptr<detail::FutureState<T>> state = std::move(state_);
        if (!state) throw std::future_error(std::future_errc::no_state);
        std::unique_lock lock(state->mutex);
        state->ready.wait(lock, [&] { return state->done; });
        if (state->error) {
            std::exception_ptr error = std::move(state->error);
            lock.unlock();
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }

    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->done; });
    }

    template <class Rep, class Period>
    std::future_status wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->ready.wait_for(lock, timeout, [&] { return state_->done; })
                   ? std::future_status::ready
                   : std::future_status::timeout;
    }

  private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace veldrin::sftp
